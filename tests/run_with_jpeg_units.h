// The test mains of the layers that run with the platform and the jpeg unit started, as the
// programs start them.
#pragma once

#include <gtest/gtest.h>

#include "jpeg_picture/jpeg.h"
#include "platform/units.h"

inline int RunTestsWithJpegUnits(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    plat::TUnitSequence units({plat::PlatformUnit, jpegpic::JpegUnit});
    units.Initialize();
    int rc = RUN_ALL_TESTS();
    units.Finalize();
    return rc;
}
