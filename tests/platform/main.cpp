#include <gtest/gtest.h>

#include "platform/units.h"

// Under AddressSanitizer a refused huge allocation must come back as null, as it does without
// it, so that the out-of-memory paths can be tested.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime looks for this name
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    plat::TUnitSequence units({plat::PlatformUnit});
    units.Initialize();
    return RUN_ALL_TESTS();
}
