// The canvas: each pixel format drawn through QPainter shows the colours the bitmap holds.
#include <gtest/gtest.h>
#include <QPainter>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/gdi.h"
#include "platform/memory_budget.h"
#include "platform/ui/canvas.h"
#include "tests/limits_scope.h"

namespace {

using plat::TBitmap;

// Fills every byte of the rows with a pattern that gives each pixel a different value.
void Fill(TBitmap& B) {
    for (int y = 0; y < B.Height(); ++y) {
        std::uint8_t* row = B.ScanLine(y);
        for (int i = 0; i < B.RowBytes(); ++i)
            row[i] = static_cast<std::uint8_t>(i * 37 + y * 101 + 11);
    }
}

QImage Paint(const TBitmap& B, plat::ui::ScreenImageCache& Cache, int Scale = 1) {
    QImage out(B.Width() * Scale, B.Height() * Scale, QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter p(&out);
    plat::ui::TQtCanvas canvas(p, Cache);
    canvas.DrawBitmap(plat::Rect(0, 0, B.Width() * Scale, B.Height() * Scale), B);
    p.end();
    return out;
}

TEST(Canvas, EveryFormatAndRowOrderShowsTheBitmapsColours) {
    struct Case {
        plat::TPixelFormat Format;
        bool TopDown;
        plat::TBitFields Fields;
    };
    const plat::TBitFields rgb565{0xF800, 0x07E0, 0x001F, 0};
    const plat::TBitFields rgbx{0x00FF0000, 0x0000FF00, 0x000000FF, 0};
    const Case cases[] = {
        {plat::pf1bit, false, {}},  {plat::pf4bit, false, {}},     {plat::pf8bit, false, {}},
        {plat::pf8bit, true, {}},   {plat::pf24bit, false, {}},    {plat::pf24bit, true, {}},
        {plat::pf16bit, false, {}}, {plat::pf16bit, true, rgb565}, {plat::pf32bit, false, rgbx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(plat::BitsPerPixel(c.Format)) +
                     (c.TopDown ? " top-down" : " bottom-up"));
        TBitmap b;
        b.Allocate(7, 5, c.Format, c.TopDown);
        if (c.Fields.Red) b.SetBitFields(c.Fields);
        Fill(b);
        plat::ui::ScreenImageCache cache;
        for (int scale : {1, 2}) {
            QImage img = Paint(b, cache, scale);
            std::string firstWrong;  // the first pixel drawn in another colour, if any
            for (int y = 0; y < b.Height() && firstWrong.empty(); ++y)
                for (int x = 0; x < b.Width() && firstWrong.empty(); ++x) {
                    plat::TRGB want = b.PixelRGB(x, y);
                    QColor got(img.pixel(x * scale + scale - 1, y * scale));
                    // 16-bit channels widen by rounding, which may differ from the bitmap's by one.
                    const int off = std::abs(got.red() - want.R) + std::abs(got.green() - want.G) +
                                    std::abs(got.blue() - want.B);
                    if (off > (c.Format == plat::pf16bit ? 6 : 0))
                        firstWrong = std::to_string(x) + "," + std::to_string(y);
                }
            EXPECT_EQ(firstWrong, "") << "scale " << scale;
        }
    }
}

TEST(Canvas, AlphaOf32BitBitmapsBlends) {
    TBitmap b;
    b.Allocate(2, 1, plat::pf32bit);
    b.SetBitFields({0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000});
    std::uint8_t* row = b.ScanLine(0);
    const std::uint8_t px[8] = {0, 0, 255, 255, 0, 0, 255, 0};  // opaque red, transparent red
    std::copy(px, px + 8, row);
    plat::ui::ScreenImageCache cache;
    QImage img = Paint(b, cache);
    EXPECT_EQ(QColor(img.pixel(0, 0)), QColor(255, 0, 0));
    EXPECT_EQ(QColor(img.pixel(1, 0)), QColor(255, 255, 255)) << "the white behind shows through";
}

// A converted screen image is charged to the memory budget while the cache keeps it and given
// back when it goes; a wrapped one costs nothing. One that does not fit in what is left is
// refused before it is made, and nothing stays charged.
TEST(Canvas, ConvertedScreenImageIsChargedToTheMemoryBudget) {
    struct Case {
        plat::TPixelFormat Format;
        std::uint64_t Copy;  // bytes of the converted image of 100 x 10 pixels: 1 or 4 a pixel
    };
    const Case cases[] = {{plat::pf1bit, 1000},  {plat::pf4bit, 1000}, {plat::pf8bit, 0},
                          {plat::pf16bit, 4000}, {plat::pf24bit, 0},   {plat::pf32bit, 4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::BitsPerPixel(c.Format));
        TBitmap b, other;
        b.Allocate(100, 10, c.Format);
        other.Allocate(100, 10, c.Format);
        const std::uint64_t before = plat::MemoryInUse();
        {
            plat::ui::ScreenImageCache cache;
            Paint(b, cache);
            EXPECT_EQ(plat::MemoryInUse() - before, c.Copy);
            Paint(other, cache);  // the first image's charge goes with it
            EXPECT_EQ(plat::MemoryInUse() - before, c.Copy);
            cache.Clear();
            EXPECT_EQ(plat::MemoryInUse(), before);
        }
        if (!c.Copy) continue;
        testsupport::LimitsScope limits;
        limits->MaxMemory = plat::MemoryInUse() + c.Copy - 1;
        plat::ui::ScreenImageCache cache;
        EXPECT_THROW(Paint(b, cache), plat::EOutOfMemory);
        EXPECT_FALSE(cache.Holds(b));
        EXPECT_EQ(plat::MemoryInUse(), before);
        limits->MaxMemory = plat::MemoryInUse() + c.Copy;
        EXPECT_NO_THROW(Paint(b, cache)) << "exactly what is left fits";
    }
}

// The screen image is kept while the bitmap is unchanged; changed pixels show at the next paint.
TEST(Canvas, ChangedPixelsAreConvertedAgain) {
    TBitmap b;
    b.Allocate(3, 3, plat::pf24bit);
    plat::ui::ScreenImageCache cache;
    EXPECT_FALSE(cache.Holds(b));
    Paint(b, cache);
    EXPECT_TRUE(cache.Holds(b));
    b.ScanLine(1)[3] = 255;  // pixel (1,1) blue
    EXPECT_FALSE(cache.Holds(b));
    QImage img = Paint(b, cache);
    EXPECT_EQ(QColor(img.pixel(1, 1)), QColor(0, 0, 255));
    // A copy sharing the pixels that then changes shows its own pixels, not the first one's.
    TBitmap copy;
    copy.Assign(&b);
    copy.ScanLine(0)[0] = 255;
    EXPECT_EQ(QColor(Paint(copy, cache).pixel(0, 0)), QColor(0, 0, 255));
    EXPECT_EQ(QColor(Paint(b, cache).pixel(0, 0)), QColor(0, 0, 0));
}

// At 1:1 a bottom-up bitmap is drawn from the rows the paint can show, kept for the repaints that
// lie inside them; offsets, clips, parts kept from an earlier paint and scrolling must still put
// every pixel in its place.
TEST(Canvas, BottomUpAtOneToOneDrawsTheVisiblePartInPlace) {
    for (plat::TPixelFormat format : {plat::pf8bit, plat::pf24bit}) {
        SCOPED_TRACE(plat::BitsPerPixel(format));
        TBitmap b;
        b.Allocate(23, 17, format, false);
        Fill(b);
        plat::ui::ScreenImageCache cache;
        struct Step {
            QPoint At;   // where the bitmap's corner is drawn
            QRect Clip;  // empty: none
        };
        // In turn: a part, the same again, a part inside it, one reaching out of it, all of it
        // shifted, moved the other way, and wholly outside.
        const Step steps[] = {
            {{-5, -3}, {2, 1, 6, 4}}, {{-5, -3}, {2, 1, 6, 4}}, {{-5, -3}, {3, 2, 2, 2}},
            {{-5, -3}, {3, 2, 8, 6}}, {{-5, -3}, {}},           {{4, 6}, {}},
            {{-30, 0}, {}},
        };
        for (const Step& st : steps) {
            SCOPED_TRACE(std::to_string(st.At.x()) + "," + std::to_string(st.At.y()));
            QImage out(12, 10, QImage::Format_RGB32);
            out.fill(Qt::white);
            {
                QPainter p(&out);
                if (!st.Clip.isEmpty()) p.setClipRect(st.Clip);
                plat::ui::TQtCanvas canvas(p, cache);
                canvas.DrawBitmap(
                    plat::Rect(st.At.x(), st.At.y(), st.At.x() + b.Width(), st.At.y() + b.Height()),
                    b);
            }
            std::string firstWrong;  // the first pixel drawn in another colour, if any
            for (int y = 0; y < out.height() && firstWrong.empty(); ++y)
                for (int x = 0; x < out.width() && firstWrong.empty(); ++x) {
                    const int bx = x - st.At.x(), by = y - st.At.y();
                    const bool inside = bx >= 0 && by >= 0 && bx < b.Width() && by < b.Height() &&
                                        (st.Clip.isEmpty() || st.Clip.contains(x, y));
                    QColor want(Qt::white);
                    if (inside) {
                        const plat::TRGB c = b.PixelRGB(bx, by);
                        want = QColor(c.R, c.G, c.B);
                    }
                    if (QColor(out.pixel(x, y)) != want)
                        firstWrong = std::to_string(x) + "," + std::to_string(y);
                }
            EXPECT_EQ(firstWrong, "");
        }
    }
}

}  // namespace
