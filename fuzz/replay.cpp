// Prints the outcome line of each input file for one target: `fuzz_replay bmp FILE...`, for
// looking at finds and for writing the expected results of regression inputs.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s bmp|icon|jpeg|roundtrip FILE...\n", argv[0]);
        return 2;
    }
    fuzzharness::StartUp();
    const std::string target = argv[1];
    int faults = 0;
    for (int i = 2; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        const std::vector<unsigned char> d((std::istreambuf_iterator<char>(file)), {});
        const std::string r = target == "bmp"    ? fuzzharness::RunBmp(d.data(), d.size())
                              : target == "icon" ? fuzzharness::RunIcon(d.data(), d.size())
                              : target == "jpeg" ? fuzzharness::RunJpeg(d.data(), d.size())
                                                 : fuzzharness::RunRoundTrip(d.data(), d.size());
        std::printf("%s\t%s\n", argv[i], r.c_str());
        faults += r.rfind("FAULT", 0) == 0;
    }
    return faults ? 1 : 0;
}
