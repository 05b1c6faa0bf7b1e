#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "picconv/converter.h"
#include "platform/limits.h"
#include "platform/units.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    plat::TUnitSequence units({plat::PlatformUnit, jpegpic::JpegUnit});
    units.Initialize();
    plat::ApplyLimitsFromEnvironment();  // --max-memory, read later, overrides it
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = picconv::Run(args, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
    std::cout.flush();
    return status;
}
