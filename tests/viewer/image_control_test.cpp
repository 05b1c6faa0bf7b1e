// The image control's placement settings: at the top-left by default, in the middle with Center,
// filling the control with Stretch; AutoSize sizes the control to its picture.
#include <gtest/gtest.h>
#include <QPainter>

#include "platform/bitmap.h"
#include "platform/ui/image_control.h"

namespace {

// A 4 x 2 bitmap, red on the left half and blue on the right.
std::unique_ptr<plat::TBitmap> RedBlue() {
    auto b = std::make_unique<plat::TBitmap>();
    b->Allocate(4, 2, plat::pf24bit);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            std::uint8_t* p = b->ScanLine(y) + 3 * std::ptrdiff_t{x};
            p[0] = x < 2 ? 0 : 255;  // blue
            p[2] = x < 2 ? 255 : 0;  // red
        }
    return b;
}

TEST(ImageControl, PlacesThePictureAsStretchAndCenterSay) {
    struct Case {
        const char* Name;
        bool Stretch, Center;
        QPoint Red, Blue, Background;
    };
    const Case cases[] = {
        {"default", false, false, {0, 0}, {3, 1}, {4, 0}},
        {"Center", false, true, {8, 4}, {11, 5}, {0, 0}},
        {"Stretch", true, false, {0, 0}, {19, 9}, {-1, -1}},
        {"Stretch wins over Center", true, true, {9, 0}, {10, 9}, {-1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        plat::ui::TImage image(nullptr);
        image.Widget()->resize(20, 10);
        image.Stretch = c.Stretch;
        image.Center = c.Center;
        image.Picture.SetGraphic(RedBlue());
        QImage out(20, 10, QImage::Format_RGB32);
        out.fill(Qt::green);
        {
            QPainter p(&out);
            image.Paint(p);
        }
        EXPECT_EQ(QColor(out.pixel(c.Red)), QColor(Qt::red));
        EXPECT_EQ(QColor(out.pixel(c.Blue)), QColor(Qt::blue));
        if (c.Background.x() >= 0) {
            EXPECT_EQ(QColor(out.pixel(c.Background)), image.Widget()->palette().window().color());
        }
    }
}

TEST(ImageControl, AutoSizeFollowsThePictureUnlessAlignedToTheClientArea) {
    plat::ui::TImage image(nullptr);
    image.Widget()->resize(20, 10);
    image.Picture.SetGraphic(RedBlue());
    EXPECT_EQ(image.Widget()->size(), QSize(20, 10)) << "off: the control keeps its size";
    image.AutoSize = true;
    image.Picture.SetGraphic(RedBlue());
    EXPECT_EQ(image.Widget()->size(), QSize(4, 2));
}

}  // namespace
