#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "picconv/converter.h"
#include "platform/limits.h"
#include "platform/units.h"

namespace {

int TerminalColumns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        const int n = std::atoi(columns);
        if (n > 0) return n;
    }
    return 80;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // A reader that closes the pipe early (`picconv - -o - | head -c 10`) makes the write fail
    // with EPIPE, reported as the write error with status 1, instead of a death by signal that
    // says nothing; a closed standard error does not end a batch either.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a write past the file-size limit (ulimit -f) fails with EFBIG, the write error of
    // that one file, instead of ending the whole batch with a core dump.
    std::signal(SIGXFSZ, SIG_IGN);
    // Start-up, before any worker exists: after it the registry, the JPEG defaults, the display
    // description and the limits (once Run has applied --max-memory) are only read.
    plat::TUnitSequence units({plat::PlatformUnit, jpegpic::JpegUnit});
    units.Initialize();
    // Read once; --max-memory, read later, overrides it; a value that is no byte count is an error.
    if (const auto unreadable = plat::ApplyLimitsFromEnvironment()) {
        std::cerr << "picconv: " << picconv::BadLimitVariableText(*unreadable) << "\n";
        return 1;
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status =
        picconv::Run(args, std::cout, std::cerr, isatty(STDERR_FILENO) == 1, TerminalColumns());
    // What is still buffered must reach standard output too, or the run did not succeed.
    std::cout.flush();
    return std::cout || status != 0 ? status : 1;
}
