// TJPEGImage's sizes at each scale, the setters, the size-change error, the palette, the display
// defaults and the unit's registration.
#include <gtest/gtest.h>

#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/gdi.h"
#include "platform/picture.h"
#include "tests/jpeg_picture/fixtures.h"

using namespace jpegpic;
using jtest::Bytes;

namespace {

const Bytes& Picture641() {
    static const Bytes data = jtest::MakeJpeg(641, 481);
    return data;
}

// A palette of one gray level (a handle distinct from any other).
plat::HPALETTE MakePalette(std::uint8_t level) {
    plat::LOGPALETTE lp{};
    lp.palVersion = 0x300;
    lp.palNumEntries = 1;
    lp.palPalEntry[0] = {level, level, level, 0};
    return plat::CreatePalette(&lp);
}

}  // namespace

// 641 x 481 at each ratio, read from the header alone (no bitmap is made); back at 1:1 the header
// fields again; after a decode at a scale, the bitmap's size.
TEST(ObjectSettings, ScaledSizesFromTheHeader) {
    auto image = jtest::LoadJpeg(Picture641());
    struct Case {
        TJPEGScaleRatio ratio;
        int w, h;
    } cases[] = {
        {Ratio1to1, 641, 481}, {Ratio1to2, 321, 241}, {Ratio1to4, 161, 121}, {Ratio1to8, 81, 61}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        image->SetScaleRatio(c.ratio);
        EXPECT_EQ(image->Width(), c.w);
        EXPECT_EQ(image->Height(), c.h);
        EXPECT_EQ(image->CachedBitmap(), nullptr);
    }
    image->SetScaleRatio(Ratio1to1);
    EXPECT_EQ(image->Width(), 641);
    EXPECT_TRUE(image->SizeStale());

    image->SetScaleRatio(Ratio1to2);
    plat::TBitmap* bmp = image->EnsureBitmap().get();
    EXPECT_EQ(image->Width(), bmp->Width());
    EXPECT_EQ(image->Height(), 241);
}

// At a reduced scale the header is read again for new data, and a failing read passes its error.
TEST(ObjectSettings, ScaledSizeAfterNewData) {
    TJPEGImage image;
    image.SetScaleRatio(Ratio1to2);
    auto s = jtest::StreamOf(jtest::MakeJpeg(100, 50, {.progressive = true}));
    image.LoadFromStream(s.get());
    image.MultiScan = false;
    EXPECT_EQ(image.Width(), 50);
    EXPECT_TRUE(image.MultiScan);  // the query reads it from the data

    auto z = jtest::StreamOf({});
    image.LoadFromStream(z.get());
    EXPECT_EQ(jtest::JpegErrorCode([&] { image.Width(); }), 41);
    EXPECT_EQ(image.DisplayWidth(), 50);
}

// Width and height changes always raise, also to the current value, and change nothing.
TEST(ObjectSettings, SizeChangeRaises) {
    auto image = jtest::LoadJpeg(jtest::MakeJpeg(30, 20));
    for (int v : {30, 20, 0, 99}) {
        try {
            image->SetWidth(v);
            ADD_FAILURE() << "width " << v;
        } catch (const plat::EInvalidGraphicOperation& e) {
            EXPECT_STREQ(e.what(), "JPEG ｲﾒｰｼﾞのｻｲｽﾞは変更できません");
        }
        EXPECT_THROW(image->SetHeight(v), plat::EInvalidGraphicOperation);
    }
    EXPECT_EQ(image->Width(), 30);
    EXPECT_EQ(image->Height(), 20);
}

// The setters act only on a change: then they drop the bitmap and signal once; gray mode sets
// the palette-modified flag, the scale does not.
TEST(ObjectSettings, SettersSignalOnlyOnAChange) {
    auto image = jtest::LoadJpeg(jtest::MakeJpeg(32, 32));
    jtest::Recorder rec(*image);

    image->EnsureBitmap();  // decoding signals on its own; count from here
    rec.changes = 0;
    image->PaletteModified = false;
    image->SetGrayscaleMode(false);
    image->SetScaleRatio(Ratio1to1);
    EXPECT_EQ(rec.changes, 0);
    EXPECT_NE(image->CachedBitmap(), nullptr);
    EXPECT_FALSE(image->SizeStale());

    image->SetScaleRatio(Ratio1to2);
    EXPECT_EQ(rec.changes, 1);
    EXPECT_EQ(rec.changeSenders.back(), image.get());
    EXPECT_EQ(image->CachedBitmap(), nullptr);
    EXPECT_FALSE(image->PaletteModified);
    EXPECT_TRUE(image->SizeStale());

    image->EnsureBitmap();
    rec.changes = 1;
    image->SetGrayscaleMode(true);
    EXPECT_EQ(rec.changes, 2);
    EXPECT_EQ(image->CachedBitmap(), nullptr);
    EXPECT_TRUE(image->PaletteModified);
    EXPECT_TRUE(image->GrayscaleMode());

    // The plain settings take effect later and signal nothing.
    image->EnsureBitmap();
    rec.changes = 2;
    image->OutputDepth = Depth8;
    image->SpeedMode = FavorSpeed;
    EXPECT_EQ(rec.changes, 2);
    EXPECT_NE(image->CachedBitmap(), nullptr);
}

// New objects copy the defaults.
TEST(ObjectSettings, DefaultsAreCopied) {
    TJPEGDefaults saved = DefaultSettings;
    DefaultSettings = {.EncodeQuality = 55,
                       .GrayscaleMode = true,
                       .SpeedMode = FavorSpeed,
                       .OutputDepth = Depth8,
                       .StagedDisplay = true,
                       .MultiScan = true,
                       .ScaleRatio = Ratio1to4,
                       .BlockSmoothing = false};
    TJPEGImage image;
    DefaultSettings = saved;
    EXPECT_EQ(image.EncodeQuality, 55);
    EXPECT_TRUE(image.GrayscaleMode());
    EXPECT_EQ(image.SpeedMode, FavorSpeed);
    EXPECT_EQ(image.OutputDepth, Depth8);
    EXPECT_TRUE(image.StagedDisplay);
    EXPECT_TRUE(image.MultiScan);
    EXPECT_EQ(image.ScaleRatio(), Ratio1to4);
    EXPECT_FALSE(image.BlockSmoothing);
}

// The palette query: 0 on a deep display and at Depth8; a halftone palette, kept, at Depth24 on
// a display of 8 bits or less; the bitmap's palette once there is a bitmap.
TEST(ObjectSettings, PaletteQuery) {
    const std::size_t live = plat::LivePaletteCount();
    {
        TJPEGImage image;
        image.OutputDepth = Depth24;
        EXPECT_EQ(image.GetPalette(), 0u);
        image.OutputDepth = Depth8;
        {
            jtest::DisplayDepth d(8, 1);
            EXPECT_EQ(image.GetPalette(), 0u);
            image.OutputDepth = Depth24;
            plat::HPALETTE p = image.GetPalette();
            EXPECT_TRUE(plat::IsPalette(p));
            EXPECT_EQ(plat::GetPaletteEntries(p, 0, 0, nullptr), 256u);
            EXPECT_EQ(image.GetPalette(), p);
            EXPECT_EQ(image.WorkPalette(), p);
        }
        auto bmp = jtest::MakeBitmap24(4, 4);
        image.Assign(bmp.get());
        EXPECT_EQ(image.GetPalette(), 0u);  // the 24-bit bitmap has none
    }
    EXPECT_EQ(plat::LivePaletteCount(), live);
}

// A palette change: to the bitmap's own palette nothing happens; to another it drops the bitmap,
// flags and signals; a replaced WorkPalette is deleted; the last one goes with the object.
TEST(ObjectSettings, PaletteChange) {
    const std::size_t live = plat::LivePaletteCount();
    {
        auto image = jtest::LoadJpeg(jtest::MakeJpeg(16, 16));
        image->OutputDepth = Depth8;
        jtest::Recorder rec(*image);
        plat::TBitmap* bmp = image->EnsureBitmap().get();
        plat::HPALETTE own = bmp->GetPalette();
        ASSERT_NE(own, 0u);
        rec.changes = 0;
        image->PaletteModified = false;

        image->SetPalette(own);
        EXPECT_EQ(image->CachedBitmap(), bmp);
        EXPECT_EQ(rec.changes, 0);
        EXPECT_FALSE(image->PaletteModified);

        plat::HPALETTE p1 = MakePalette(10);
        image->SetPalette(p1);
        EXPECT_EQ(image->CachedBitmap(), nullptr);
        EXPECT_EQ(rec.changes, 1);
        EXPECT_TRUE(image->PaletteModified);
        EXPECT_EQ(image->WorkPalette(), p1);
        EXPECT_EQ(image->GetPalette(), p1);

        image->SetPalette(p1);  // the same handle: kept, not deleted
        EXPECT_TRUE(plat::IsPalette(p1));

        plat::HPALETTE p2 = MakePalette(20);
        image->SetPalette(p2);  // no bitmap: stored without a signal, p1 deleted
        EXPECT_EQ(rec.changes, 1);
        EXPECT_FALSE(plat::IsPalette(p1));
        EXPECT_EQ(image->WorkPalette(), p2);
    }
    EXPECT_EQ(plat::LivePaletteCount(), live);
}

// Start-up picks Depth8 for displays of 8 bits or less in all (bits x planes), else Depth24.
TEST(ObjectSettings, DisplayDepthRule) {
    const TJPEGOutputDepth saved = DefaultSettings.OutputDepth;
    struct Case {
        int bits, planes;
        TJPEGOutputDepth depth;
    } cases[] = {{8, 1, Depth8},   {4, 1, Depth8},   {1, 4, Depth8},   {15, 1, Depth24},
                 {16, 1, Depth24}, {24, 1, Depth24}, {32, 1, Depth24}, {1, 1, Depth8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + "x" + std::to_string(c.planes));
        jtest::DisplayDepth d(c.bits, c.planes);
        DefaultSettings.OutputDepth = c.depth == Depth8 ? Depth24 : Depth8;
        ReadDisplayDefaults();
        EXPECT_EQ(DefaultSettings.OutputDepth, c.depth);
    }
    DefaultSettings.OutputDepth = saved;
}

// Registered after start-up for both extensions with one description, gone after the balancing
// shut-down; a second start-up and its shut-down do nothing.
TEST(ObjectSettings, Registration) {
    const plat::TGraphicClass* jpegClass = plat::ClassOf<TJPEGImage>();
    auto registered = [&] {
        int n = 0;
        for (const auto& f : plat::TPicture::FileFormats()) {
            if (f.Class == jpegClass) {
                EXPECT_EQ(f.Description, "JPEG Image File");
                ++n;
            }
        }
        return n;
    };
    EXPECT_EQ(plat::TPicture::FindGraphicClass("jpeg"), jpegClass);
    EXPECT_EQ(plat::TPicture::FindGraphicClass("JPG"), jpegClass);
    EXPECT_EQ(registered(), 2);
    EXPECT_EQ(jpegClass->ClassName(), "TJPEGImage");

    InitializeUnit();
    EXPECT_EQ(registered(), 2);
    FinalizeUnit();
    EXPECT_EQ(registered(), 2);
    FinalizeUnit();
    EXPECT_EQ(plat::TPicture::FindGraphicClass("jpeg"), nullptr);
    EXPECT_EQ(plat::TPicture::FindGraphicClass("jpg"), nullptr);
    EXPECT_EQ(registered(), 0);
    InitializeUnit();  // as main left it
    EXPECT_EQ(registered(), 2);
}

// The picture container makes and loads a TJPEGImage for a .jpg file.
TEST(ObjectSettings, PictureContainerLoadsJpeg) {
    jtest::TempDir dir;
    const std::string path = dir.Write("a.jpg", jtest::MakeJpeg(14, 9));
    plat::TPicture picture;
    picture.LoadFromFile(path);
    ASSERT_NE(dynamic_cast<TJPEGImage*>(picture.Graphic()), nullptr);
    EXPECT_EQ(picture.Width(), 14);
}
