// The viewer's tests run the real form on Qt's offscreen platform, with the units and the
// application object started as the program starts them.
#include <cstdlib>

#include <gtest/gtest.h>
#include <QApplication>

#include "jpeg_picture/jpeg.h"
#include "platform/ui/application.h"
#include "platform/units.h"
#include "viewer/Unit1.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    plat::TUnitSequence units{{plat::PlatformUnit, jpegpic::JpegUnit, viewer::Unit1Unit}};
    units.Initialize();
    plat::ui::Application->Initialize();
    int rc = RUN_ALL_TESTS();
    units.Finalize();
    return rc;
}
