// libFuzzer target: the BMP reader (TBitmap::LoadFromStream).
#include <cstdio>
#include <cstdlib>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzharness::StartUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    const std::string outcome = fuzzharness::RunBmp(Data, Size);
    // Input the reader refuses comes back as ordinary text; only a FAULT line aborts, which makes
    // libFuzzer report and keep the input.
    if (outcome.rfind("FAULT", 0) == 0) {
        std::fprintf(stderr, "%s\n", outcome.c_str());
        std::abort();
    }
    return 0;
}
