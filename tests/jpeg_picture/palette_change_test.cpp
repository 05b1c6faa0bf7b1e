// A palette change and the WorkPalette it replaces.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "jpeg_picture/jpeg.h"
#include "platform/gdi.h"

// A change to no palette (0) while the bitmap has none: the bitmap stays and nothing is
// signalled, but the WorkPalette is replaced (and deleted), so that it does not come back as the
// palette of the picture once the bitmap is dropped.
TEST(PaletteChange, ChangeToNoPaletteReplacesTheWorkPalette) {
    const std::size_t live = plat::LivePaletteCount();
    {
        jpegpic::TJPEGImage image;
        image.OutputDepth = jpegpic::Depth8;
        const plat::HPALETTE held = jtest::FourColourPalette();
        image.SetPalette(held);
        auto bmp = jtest::MakeBitmap24(4, 4);
        image.Assign(bmp.get());
        ASSERT_EQ(image.WorkPalette(), held);
        ASSERT_EQ(image.CachedBitmap()->GetPalette(), 0u);

        jtest::Recorder rec(image);
        plat::TBitmap* kept = image.CachedBitmap();
        image.SetPalette(0);
        EXPECT_EQ(image.CachedBitmap(), kept);
        EXPECT_EQ(rec.changes, 0);
        EXPECT_EQ(image.WorkPalette(), 0u);
        EXPECT_FALSE(plat::IsPalette(held));

        image.SetGrayscaleMode(true);  // drops the bitmap
        EXPECT_EQ(image.GetPalette(), 0u);
    }
    EXPECT_EQ(plat::LivePaletteCount(), live);
}
