// The conversion commands read the shown picture and never change it: not its decoded bitmap,
// its palette, its settings nor its shared data; and what they write is what is shown.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"
#include "platform/gdi.h"
#include "platform/limits.h"
#include "tests/limits_scope.h"
#include "viewer_fixture.h"

namespace viewer_test {
namespace {

// Everything observable of a bitmap: format, size, row order, palette entries and pixel rows.
struct BitmapState {
    plat::TPixelFormat Format;
    int Width, Height;
    plat::HPALETTE Palette;
    std::vector<plat::PALETTEENTRY> Entries;
    std::vector<std::vector<std::uint8_t>> Rows;
    bool operator==(const BitmapState& O) const {
        auto same = [](const plat::PALETTEENTRY& A, const plat::PALETTEENTRY& B) {
            return A.peRed == B.peRed && A.peGreen == B.peGreen && A.peBlue == B.peBlue &&
                   A.peFlags == B.peFlags;
        };
        return Format == O.Format && Width == O.Width && Height == O.Height &&
               Palette == O.Palette && Rows == O.Rows &&
               std::equal(Entries.begin(), Entries.end(), O.Entries.begin(), O.Entries.end(), same);
    }
};

std::size_t RowBytes(const plat::TBitmap& B) {
    const std::size_t bits =
        static_cast<std::size_t>(B.Width()) * plat::BitsPerPixel(B.PixelFormat());
    return (bits + 31) / 32 * 4;
}

BitmapState StateOf(plat::TBitmap& B) {
    BitmapState s{B.PixelFormat(), B.Width(), B.Height(), B.GetPalette(), {}, {}};
    if (s.Palette) {
        s.Entries.resize(256);
        s.Entries.resize(plat::GetPaletteEntries(s.Palette, 0, 256, s.Entries.data()));
    }
    const std::size_t used =
        static_cast<std::size_t>(B.Width() * plat::BitsPerPixel(B.PixelFormat()) + 7) / 8;
    for (int y = 0; y < B.Height(); ++y) {
        const std::uint8_t* row = B.ScanLine(y);
        s.Rows.emplace_back(row, row + used);
    }
    return s;
}

struct JpegState {
    plat::TBitmap* Cached;
    BitmapState Bitmap;
    plat::HPALETTE WorkPalette;
    jpegpic::TJPEGData* Data;
    std::int32_t References;
    std::int64_t ByteCount;
    jpegpic::TJPEGScaleRatio Scale;
    bool Gray;
    jpegpic::TJPEGOutputDepth Depth;
    bool operator==(const JpegState& O) const {
        return Cached == O.Cached && Bitmap == O.Bitmap && WorkPalette == O.WorkPalette &&
               Data == O.Data && References == O.References && ByteCount == O.ByteCount &&
               Scale == O.Scale && Gray == O.Gray && Depth == O.Depth;
    }
};

JpegState StateOf(jpegpic::TJPEGImage& J) {
    return {J.CachedBitmap(),
            J.CachedBitmap() ? StateOf(*J.CachedBitmap()) : BitmapState{},
            J.WorkPalette(),
            J.SharedData(),
            J.SharedData()->RefCount(),
            J.SharedData()->Bytes ? J.SharedData()->Bytes->GetSize() : -1,
            J.ScaleRatio(),
            J.GrayscaleMode(),
            J.OutputDepth};
}

// The top-left pixel of a JPEG file, decoded to RGB by libjpeg.
QColor TopLeftOfJpeg(const std::vector<std::uint8_t>& Bytes) {
    if (Bytes.size() < 4) return {};
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, Bytes.data(), static_cast<unsigned long>(Bytes.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    std::vector<std::uint8_t> row(std::size_t{d.output_width} * 3);
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&d, rows, 1);
    jpeg_abort_decompress(&d);
    jpeg_destroy_decompress(&d);
    return QColor(row[0], row[1], row[2]);
}

// "JPEG→BMP" in each colour mode: the shown picture keeps its decoded bitmap (the same object,
// pixels and palette), its palette handle, settings and data, and the file holds exactly that
// bitmap's rows (bottom row first) and palette.
TEST_F(ViewerTest, JpegToBmpLeavesTheShownPictureAndWritesItsBitmap) {
    struct Case {
        const char* Name;
        jpegpic::TJPEGScaleRatio Scale;
        bool Gray;
        jpegpic::TJPEGOutputDepth Depth;
    };
    WriteQuadrantJpeg(Path("photo.jpg"), 61, 35);
    for (const Case& c : {Case{"colour 1:1", jpegpic::Ratio1to1, false, jpegpic::Depth24},
                          Case{"gray 1:4", jpegpic::Ratio1to4, true, jpegpic::Depth24},
                          Case{"8-bit colour 1:2", jpegpic::Ratio1to2, false, jpegpic::Depth8}}) {
        SCOPED_TRACE(c.Name);
        [&] {  // a failed ASSERT ends this row only, not the table
            Open(Path("photo.jpg"));
            auto* shown = dynamic_cast<jpegpic::TJPEGImage*>(F->Image1->Picture.Graphic());
            ASSERT_NE(shown, nullptr);
            shown->OutputDepth = c.Depth;
            shown->SetScaleRatio(c.Scale);
            shown->SetGrayscaleMode(c.Gray);
            Grab();
            ASSERT_NE(shown->CachedBitmap(), nullptr);
            const JpegState before = StateOf(*shown);
            const std::string menu = MenuState();

            Answer(Path("out.bmp"));
            Choose(F->JPEGBMP1);
            ASSERT_TRUE(errors_.empty()) << errors_.front();
            EXPECT_TRUE(StateOf(*shown) == before) << "the shown picture changed";
            EXPECT_EQ(MenuState(), menu);

            const auto file = ReadAll("out.bmp");
            plat::TBitmap& b = *shown->CachedBitmap();
            const std::size_t offset = b.PixelFormat() == plat::pf8bit ? 1078 : 54;
            ASSERT_EQ(file.size(), offset + RowBytes(b) * static_cast<std::size_t>(b.Height()));
            EXPECT_EQ(plat::Le32(file, 10), offset);
            for (std::size_t i = 0; i < before.Bitmap.Entries.size(); ++i) {
                const auto& e = before.Bitmap.Entries[i];
                const std::uint8_t want[4] = {e.peBlue, e.peGreen, e.peRed, 0};
                ASSERT_EQ(std::memcmp(&file[54 + 4 * i], want, 4), 0) << "colour table entry " << i;
            }
            for (int y = 0; y < b.Height(); ++y) {
                const std::size_t at =
                    offset + RowBytes(b) * static_cast<std::size_t>(b.Height() - 1 - y);
                const auto& row = before.Bitmap.Rows[static_cast<std::size_t>(y)];
                ASSERT_TRUE(std::equal(row.begin(), row.end(),
                                       file.begin() + static_cast<std::ptrdiff_t>(at)))
                    << "row " << y;
            }
        }();
    }
}

// "BMP→JPEG" from an 8-bit bitmap and from a top-down one: the shown bitmap keeps its format,
// palette and pixels (the encoder converts a copy), and the JPEG shows the picture upright.
TEST_F(ViewerTest, BmpToJpegLeavesTheShownBitmap) {
    // 8 bits: left half palette entry 0 (red), right half entry 1 (blue).
    {
        plat::TBitmap b;
        b.Allocate(16, 16, plat::pf8bit);
        plat::LOGPALETTE lp{};
        lp.palVersion = 0x300;
        lp.palNumEntries = 2;
        lp.palPalEntry[0] = {220, 0, 0, 0};
        lp.palPalEntry[1] = {0, 0, 220, 0};
        b.SetPalette(plat::CreatePalette(&lp));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) b.ScanLine(y)[x] = x < 8 ? 0 : 1;
        b.SaveToFile(Path("eight.bmp"));
    }
    // 24 bits stored top row first: top half red, bottom half green.
    {
        std::vector<std::uint8_t> f{'B', 'M', 0, 0,  0, 0, 0, 0,    0,    0,    54,   0, 0, 0,  40,
                                    0,   0,   0, 16, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 1, 0, 24, 0};
        f.resize(54, 0);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                f.insert(f.end(), y < 8 ? std::initializer_list<std::uint8_t>{0, 0, 220}
                                        : std::initializer_list<std::uint8_t>{0, 220, 0});
        const auto size = static_cast<std::uint32_t>(f.size());
        for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        WriteBytes(Path("topdown.bmp"), f);
    }
    for (const char* name : {"eight.bmp", "topdown.bmp"}) {
        SCOPED_TRACE(name);
        [&] {  // a failed ASSERT ends this row only, not the table
            Open(Path(name));
            ASSERT_TRUE(errors_.empty()) << errors_.front();
            auto* shown = dynamic_cast<plat::TBitmap*>(F->Image1->Picture.Graphic());
            ASSERT_NE(shown, nullptr);
            Grab();
            const BitmapState before = StateOf(*shown);
            Answer(Path("out.jpg"));
            Choose(F->BMPJPEG1);
            ASSERT_TRUE(errors_.empty()) << errors_.front();
            EXPECT_TRUE(StateOf(*shown) == before) << "the shown bitmap changed";
            EXPECT_TRUE(Near(TopLeftOfJpeg(ReadAll("out.jpg")), QColor(220, 0, 0)));
        }();
    }
}

// "BMP→JPEG" of a JPEG opened as .JPG, after it was decoded: the shown picture keeps its bitmap
// and its data's reference count returns to what it was once the temporary object is gone.
TEST_F(ViewerTest, BmpToJpegOfAJpegReleasesItsReference) {
    WriteQuadrantJpeg(Path("photo.JPG"), 40, 30);
    Open(Path("photo.JPG"));
    auto* shown = dynamic_cast<jpegpic::TJPEGImage*>(F->Image1->Picture.Graphic());
    ASSERT_NE(shown, nullptr);
    Grab();
    const JpegState before = StateOf(*shown);
    Answer(Path("copy.jpg"));
    Choose(F->BMPJPEG1);
    ASSERT_TRUE(errors_.empty()) << errors_.front();
    EXPECT_TRUE(StateOf(*shown) == before);
    EXPECT_EQ(ReadAll("copy.jpg"), ReadAll("photo.JPG"));
}

// A failed encode onto an existing file (no memory for the 24-bit copy of an 8-bit bitmap): the
// error is shown, the file keeps its content and nothing else is left in the folder.
TEST_F(ViewerTest, FailedEncodeKeepsTheExistingFile) {
    {
        plat::TBitmap b;
        b.Allocate(64, 64, plat::pf8bit);
        b.SaveToFile(Path("pic.bmp"));
    }
    Open(Path("pic.bmp"));
    ASSERT_TRUE(errors_.empty()) << errors_.front();
    const std::vector<std::uint8_t> old{'o', 'l', 'd'};
    WriteBytes(Path("out.jpg"), old);
    {
        testsupport::LimitsScope limits;
        limits->MaxPixelBytes = std::uint64_t{64} * 64 * 2;
        Answer(Path("out.jpg"));
        Choose(F->BMPJPEG1);
    }
    EXPECT_EQ(errors_, std::vector<std::string>{std::string(plat::msg::SOutOfMemory) + "."});
    EXPECT_EQ(ReadAll("out.jpg"), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << "a temporary was left";
    EXPECT_EQ(MenuState(), "1 0 0");
}

}  // namespace
}  // namespace viewer_test
