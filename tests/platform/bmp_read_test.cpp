// Reading BMP files built field by field: every header form, depth and compression, the row
// order, where the pixel rows are found, and every kind of malformed file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bmp_builder.h"
#include "platform/bmp_file.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "tests/limits_scope.h"

using namespace plat;
using namespace bmptest;

namespace {

std::vector<TRGB> Pixels(const TBitmap& B) {
    std::vector<TRGB> out;
    for (int y = 0; y < B.Height(); ++y)
        for (int x = 0; x < B.Width(); ++x) out.push_back(B.PixelRGB(x, y));
    return out;
}

std::string Show(const std::vector<TRGB>& P) {
    std::string s;
    for (const TRGB& c : P)
        s +=
            "(" + std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B) + ")";
    return s;
}

const std::vector<std::array<std::uint8_t, 3>> kTable4 = {
    {10, 20, 30}, {200, 100, 50}, {0, 255, 0}, {255, 255, 255}};
constexpr TRGB C0{10, 20, 30}, C1{200, 100, 50}, C2{0, 255, 0}, C3{255, 255, 255};

Dib Make(int W, int H, int Bits, Bytes Rows, std::uint32_t Compression = 0,
         std::vector<std::uint32_t> Masks = {}, std::uint32_t HeaderSize = 40) {
    Dib d;
    d.Width = W;
    d.Height = H;
    d.Bits = static_cast<std::uint16_t>(Bits);
    d.Compression = Compression;
    d.Masks = std::move(Masks);
    d.HeaderSize = HeaderSize;
    d.Pixels = std::move(Rows);
    if (Bits <= 8) {
        d.Table = kTable4;
        if (Bits == 1) d.Table.resize(2);
        d.ColorsUsed = static_cast<std::uint32_t>(d.Table.size());
    }
    return d;
}

struct DepthCase {
    const char* Name;
    Dib File;
    TPixelFormat Format;
    std::vector<TRGB> Expected;  // top row first
};

// Pixel words of 16 bits, little-endian.
Bytes Words(std::initializer_list<std::uint16_t> W, std::size_t PadTo) {
    Bytes b;
    for (auto w : W) Put16(b, w);
    b.resize(PadTo, 0);
    return b;
}

std::vector<DepthCase> DepthCases() {
    std::vector<DepthCase> c;
    // 1 bit: top row 1 0 1, bottom 0 0 1; rows stored bottom first, most significant bit first.
    c.push_back(
        {"pal1", Make(3, 2, 1, {0x20, 0, 0, 0, 0xA0, 0, 0, 0}), pf1bit, {C1, C0, C1, C0, C0, C1}});
    c.push_back({"pal4",
                 Make(3, 2, 4, {0x01, 0x20, 0, 0, 0x21, 0x30, 0, 0}),
                 pf4bit,
                 {C2, C1, C3, C0, C1, C2}});
    c.push_back(
        {"pal8", Make(3, 2, 8, {0, 1, 2, 0, 3, 3, 1, 0}), pf8bit, {C3, C3, C1, C0, C1, C2}});
    {
        Dib os2 = Make(3, 2, 8, {0, 1, 2, 0, 3, 3, 1, 0}, 0, {}, 12);
        os2.Table.resize(256, {7, 7, 7});  // an OS/2 1.x table always has 2^bits entries
        c.push_back({"pal8 OS/2 1.x header", os2, pf8bit, {C3, C3, C1, C0, C1, C2}});
    }
    c.push_back({"pal8 OS/2 2.x 16-byte header",
                 Make(3, 2, 8, {0, 1, 2, 0, 3, 3, 1, 0}, 0, {}, 16),
                 pf8bit,
                 {C3, C3, C1, C0, C1, C2}});
    c.push_back({"pal8 OS/2 2.x 64-byte header",
                 Make(3, 2, 8, {0, 1, 2, 0, 3, 3, 1, 0}, 0, {}, 64),
                 pf8bit,
                 {C3, C3, C1, C0, C1, C2}});
    c.push_back({"pal8 v5 header",
                 Make(3, 2, 8, {0, 1, 2, 0, 3, 3, 1, 0}, 0, {}, 124),
                 pf8bit,
                 {C3, C3, C1, C0, C1, C2}});
    c.push_back({"rgb24",
                 Make(2, 2, 24, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}),
                 pf24bit,
                 {{9, 8, 7}, {12, 11, 10}, {3, 2, 1}, {6, 5, 4}}});
    // The fourth byte is not a channel, whatever it holds.
    c.push_back(
        {"rgb32", Make(2, 1, 32, {1, 2, 3, 0xFF, 4, 5, 6, 0x80}), pf32bit, {{3, 2, 1}, {6, 5, 4}}});
    // 5-5-5 with 5-bit values scaled as v * 255 / 31, rounded: 1 -> 8, 16 -> 132.
    c.push_back({"rgb16 default",
                 Make(3, 1, 16, Words({31 << 10 | 1, 16 << 10 | 16 << 5 | 16, 31 << 5}, 8)),
                 pf16bit,
                 {{255, 0, 8}, {132, 132, 132}, {0, 255, 0}}});
    c.push_back({"rgb16 565",
                 Make(3, 1, 16, Words({0xFFE0, 1 << 11 | 1 << 5 | 1, 32 << 5 | 31}, 8), 3,
                      {0xF800, 0x07E0, 0x001F}),
                 pf16bit,
                 {{255, 255, 0}, {8, 4, 8}, {0, 130, 255}}});
    // 2 red, 3 green, 1 blue bit: 1 -> 85, 3 -> 109.
    c.push_back({"rgb16 2-3-1",
                 Make(3, 1, 16, Words({1 << 4 | 3 << 1 | 1, 2 << 4 | 7 << 1, 3 << 4 | 1}, 8), 3,
                      {0x30, 0x0E, 0x01}),
                 pf16bit,
                 {{85, 109, 255}, {170, 255, 0}, {255, 0, 255}}});
    c.push_back({"rgb32 bitfields red low",
                 Make(1, 1, 32, {11, 22, 33, 0}, 3, {0xFF, 0xFF00, 0xFF0000}),
                 pf32bit,
                 {{11, 22, 33}}});
    // 10-bit channels scale down, rounded: 512 -> 128, 1 -> 0; the alpha mask is ignored.
    {
        Bytes px;
        Put32(px, 1023u << 20 | 512u << 10 | 1u);
        c.push_back({"rgb32 10-10-10 v5 header",
                     Make(1, 1, 32, px, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, 124),
                     pf32bit,
                     {{255, 128, 0}}});
        c.push_back({"rgb32 52-byte header",
                     Make(1, 1, 32, px, 3, {0x3FF00000, 0xFFC00, 0x3FF}, 52),
                     pf32bit,
                     {{255, 128, 0}}});
        c.push_back({"rgb32 56-byte header",
                     Make(1, 1, 32, px, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, 56),
                     pf32bit,
                     {{255, 128, 0}}});
        c.push_back({"rgb32 108-byte header",
                     Make(1, 1, 32, px, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0}, 108),
                     pf32bit,
                     {{255, 128, 0}}});
        c.push_back({"rgb32 alpha bit fields",
                     Make(1, 1, 32, px, 6, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}),
                     pf32bit,
                     {{255, 128, 0}}});
    }
    // Masks of a v5 header count only with bit-field compression.
    c.push_back({"rgb16 v5 header, masks unused",
                 Make(1, 1, 16, Words({31 << 10}, 4), 0, {0xF, 0xF0, 0xF00, 0}, 124),
                 pf16bit,
                 {{255, 0, 0}}});
    // RLE8, 4 x 3: bottom a run; middle absolute 2 3 2 (padded) then a run; top a delta, a run,
    // end.
    c.push_back(
        {"rle8",
         Make(4, 3, 8, {4, 1, 0, 0, 0, 3, 2, 3, 2, 0, 1, 1, 0, 0, 0, 2, 2, 0, 2, 3, 0, 1}, 1),
         pf8bit,
         {C0, C0, C3, C3, C2, C3, C2, C1, C1, C1, C1, C1}});
    // RLE4, 5 x 2: bottom a run alternating 1 and 2; top absolute 3 2 1, a run of 3, end.
    c.push_back({"rle4",
                 Make(5, 2, 4, {5, 0x12, 0, 0, 0, 3, 0x32, 0x10, 2, 0x33, 0, 1}, 2),
                 pf4bit,
                 {C3, C2, C1, C3, C3, C1, C2, C1, C2, C1}});
    return c;
}

}  // namespace

// Each depth, compression and header form reads to the right colours, rows in their place.
TEST(BmpRead, EveryDepthCompressionAndHeader) {
    for (const DepthCase& c : DepthCases()) {
        SCOPED_TRACE(c.Name);
        TBitmap b;
        EXPECT_NO_THROW(Load(BmpFile(c.File), b));
        EXPECT_EQ(b.PixelFormat(), c.Format);
        EXPECT_EQ(b.Width(), c.File.Width);
        EXPECT_EQ(b.Height(), c.File.Height);
        EXPECT_EQ(Show(Pixels(b)), Show(c.Expected));
        EXPECT_EQ(b.BitFields().Alpha, 0u);
    }
}

// A top-down file keeps its row order in memory, in every uncompressed depth.
TEST(BmpRead, TopDownKeepsRowOrder) {
    for (const DepthCase& c : DepthCases()) {
        if (c.File.Compression == 1 || c.File.Compression == 2 || c.File.Height < 2 ||
            c.File.HeaderSize == 12)
            continue;
        SCOPED_TRACE(c.Name);
        Dib d = c.File;
        d.Height = -d.Height;
        // Same bytes, so the stored first row is now the top one.
        const int rowLen = static_cast<int>(d.Pixels.size()) / c.File.Height;
        std::vector<TRGB> flipped;
        const std::ptrdiff_t width = c.File.Width;
        for (std::ptrdiff_t y = c.File.Height - 1; y >= 0; --y)
            flipped.insert(flipped.end(), c.Expected.begin() + y * width,
                           c.Expected.begin() + (y + 1) * width);
        TBitmap b;
        EXPECT_NO_THROW(Load(BmpFile(d), b));
        EXPECT_TRUE(b.TopDown());
        EXPECT_EQ(b.RowDistance(), rowLen);
        EXPECT_EQ(Show(Pixels(b)), Show(flipped));
    }
}

// Pixel rows are taken at the file header's offset when it lies past the table and inside the
// file, otherwise right after the table; a short OS/2 table ends where the offset says.
TEST(BmpRead, WhereThePixelRowsAre) {
    const Dib d = Make(3, 2, 8, {0, 1, 2, 0, 3, 3, 1, 0});
    const std::size_t dataAt = 14 + d.Info().size();
    const std::vector<TRGB> want = {C3, C3, C1, C0, C1, C2};
    struct Case {
        const char* Name;
        Bytes File;
    } cases[] = {
        {"gap, offset past it", BmpFile(d, static_cast<std::int64_t>(dataAt + 6), 6)},
        {"offset 0", BmpFile(d, 0)},
        {"offset inside the table", BmpFile(d, static_cast<std::int64_t>(dataAt - 4))},
        {"offset past the end", BmpFile(d, 100000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TBitmap b;
        EXPECT_NO_THROW(Load(c.File, b));
        EXPECT_EQ(Show(Pixels(b)), Show(want));
    }

    Dib os2 = Make(3, 2, 8, {0, 1, 2, 0, 3, 3, 1, 0}, 0, {}, 12);  // 4 entries, not 256
    TBitmap b;
    ASSERT_NO_THROW(Load(BmpFile(os2), b));
    EXPECT_EQ(Show(Pixels(b)), Show(want));
    EXPECT_EQ(GetPaletteEntries(b.GetPalette(), 0, 0, nullptr), 256u);  // padded with black
}

// Pixel data cut short shows what is there; the rest stays 0 (black, or palette entry 0).
TEST(BmpRead, PixelDataCutShortShowsWhatIsThere) {
    Dib d = Make(2, 3, 24, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8});  // the bottom row and 2 bytes more
    TBitmap b;
    ASSERT_NO_THROW(Load(BmpFile(d), b));
    ASSERT_EQ(b.Height(), 3);
    EXPECT_EQ(Show(Pixels(b)),
              Show({{0, 0, 0}, {0, 0, 0}, {0, 8, 7}, {0, 0, 0}, {3, 2, 1}, {6, 5, 4}}));

    Dib rle = Make(4, 2, 8, {4, 3, 0, 0, 2}, 1);  // the second row's run lacks its value byte
    ASSERT_NO_THROW(Load(BmpFile(rle), b));
    EXPECT_EQ(Show(Pixels(b)), Show({C0, C0, C0, C0, C3, C3, C3, C3}));
}

// Run-length runs and moves that pass the row's end are clipped there and decoding goes on; one
// past the last row ends the picture. Writers that encode a row's padding as pixels make such
// runs (the stored ImageMagick and GraphicsMagick files below); every rows-missing count agrees.
TEST(BmpRead, RunLengthPastTheRowIsClipped) {
    const auto rle8 = [](Bytes Data) { return Make(4, 2, 8, std::move(Data), 1); };
    struct Case {
        const char* Name;
        Dib File;
        std::vector<TRGB> Expected;  // top row first
        std::int64_t Missing;
    } cases[] = {
        {"RLE8 run past the row",
         rle8({5, 1, 0, 0, 2, 2, 0, 1}),
         {C2, C2, C0, C0, C1, C1, C1, C1},
         0},
        {"RLE8 runs at the row's end dropped",
         rle8({4, 1, 3, 2, 0, 0, 1, 3, 0, 1}),
         {C3, C0, C0, C0, C1, C1, C1, C1},
         0},
        {"RLE8 absolute past the row",
         rle8({0, 5, 1, 2, 3, 1, 2, 0, 0, 0, 2, 3, 0, 1}),
         {C3, C3, C0, C0, C1, C2, C3, C1},
         0},
        {"RLE8 delta past the row",
         rle8({1, 1, 0, 2, 5, 0, 2, 3, 0, 0, 1, 2, 0, 1}),
         {C2, C0, C0, C0, C1, C0, C0, C0},
         0},
        {"RLE8 delta past the picture ends it",
         rle8({2, 1, 0, 2, 0, 3, 2, 2}),
         {C0, C0, C0, C0, C1, C1, C0, C0},
         0},
        {"RLE8 pixels past the last row end it",
         rle8({0, 0, 0, 0, 1, 1, 0, 1}),
         {C0, C0, C0, C0, C0, C0, C0, C0},
         0},
        {"RLE8 clipped row without its end of line",
         rle8({6, 3}),
         {C0, C0, C0, C0, C3, C3, C3, C3},
         1},
        // 3 x 2 at 4 bits: a run of 4 and an absolute run of 4 (2 bytes), each one pixel long.
        {"RLE4 run past the row",
         Make(3, 2, 4, {4, 0x12, 0, 0, 0, 4, 0x32, 0x13, 0, 1}, 2),
         {C3, C2, C1, C1, C2, C1},
         0},
        {"RLE4 row cut short",
         Make(3, 2, 4, {4, 0x12, 0, 0, 2, 0x33}, 2),
         {C3, C3, C0, C1, C2, C1},
         1},
        // As ImageMagick writes noisy rows: a run of one for each pixel, the padding too, so the
        // data is longer than two bytes a pixel of the picture's own width.
        {"RLE8 runs of one pixel, padding included",
         Make(2, 4, 8, {1, 1, 1, 2, 2, 0, 0, 0, 1, 2, 1, 3, 2, 0, 0, 0, 1,
                        3, 1, 1, 2, 0, 0, 0, 1, 1, 1, 3, 2, 0, 0, 0, 0, 1},
              1),
         {C1, C3, C3, C1, C2, C3, C1, C2},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TBitmap b;
        ASSERT_NO_THROW(Load(BmpFile(c.File), b));
        EXPECT_EQ(Show(Pixels(b)), Show(c.Expected));
        TMemoryStream s;
        Fill(s, BmpFile(c.File));
        s.SetPosition(0);
        const TBMPRowsMissing missing = MissingBMPRows(&s);
        EXPECT_EQ(missing.Missing, c.Missing);
        EXPECT_EQ(missing.Height, b.Height());
        EXPECT_EQ(s.GetPosition(), 0);
    }
}

// ImageMagick's own choice of RLE8 for a noisy gray picture: a run of one a pixel, padding
// included, all of it read; the same pixels as the uncompressed file of the same picture.
TEST(BmpRead, RunLengthOfOnePixelRunsMatchesTheUncompressedFile) {
    const std::string dir = std::string(PICVIEW_SOURCE_DIR) + "/tests/data/rle/";
    TFileStream rle(dir + "im-gray-w31-auto-rle8.bmp", fmOpenRead);
    TFileStream plain(dir + "im-gray-w31-plain.bmp", fmOpenRead);
    EXPECT_EQ(MissingBMPRows(&rle).Missing, 0);
    TBitmap a, b;
    ASSERT_NO_THROW(a.LoadFromStream(&rle));
    ASSERT_NO_THROW(b.LoadFromStream(&plain));
    ASSERT_EQ(a.Width(), 31);
    ASSERT_EQ(a.Height(), 17);
    EXPECT_EQ(Show(Pixels(a)), Show(Pixels(b)));
}

// Files of the writers that encode padding as pixels open as the picture they were made from
// (tests/data/rle/make.sh draws it the same way), with no row missing.
TEST(BmpRead, RunLengthFilesOfImageMagickAndGraphicsMagick) {
    for (const char* writer : {"im", "gm"}) {
        for (const int width : {29, 70, 127, 331, 333}) {
            const std::string name =
                std::string(writer) + "-rle8-w" + std::to_string(width) + ".bmp";
            SCOPED_TRACE(name);
            TFileStream file(std::string(PICVIEW_SOURCE_DIR) + "/tests/data/rle/" + name,
                             fmOpenRead);
            EXPECT_EQ(MissingBMPRows(&file).Missing, 0);
            TBitmap b;
            ASSERT_NO_THROW(b.LoadFromStream(&file));
            ASSERT_EQ(b.Width(), width);
            ASSERT_EQ(b.Height(), 7);
            int wrong = 0;
            for (int y = 0; y < 7; ++y) {
                for (int x = 0; x < width; ++x) {
                    const int i = (x / 5 + 3 * y + x * y / 17) % 40;
                    const TRGB want{static_cast<std::uint8_t>(i * 53 % 256),
                                    static_cast<std::uint8_t>(i * 97 % 256),
                                    static_cast<std::uint8_t>((i * 31 + 40) % 256)};
                    wrong += !(b.PixelRGB(x, y) == want);
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// A stream with no bytes left loads as an empty bitmap.
TEST(BmpRead, ZeroBytesIsAnEmptyBitmap) {
    TBitmap b;
    Load(BmpFile(Make(2, 2, 24, Bytes(16, 9))), b);
    ASSERT_FALSE(b.Empty());
    TMemoryStream s;
    b.LoadFromStream(&s);
    EXPECT_TRUE(b.Empty());

    Fill(s, {1, 2, 3});
    s.SetPosition(3);
    Load(BmpFile(Make(2, 2, 24, Bytes(16, 9))), b);
    b.LoadFromStream(&s);
    EXPECT_TRUE(b.Empty());
}

namespace {

enum class Kind { Invalid, Read, Memory };

struct BadCase {
    const char* Name;
    std::function<Bytes()> File;
    Kind Expected;
};

Bytes Good24() { return BmpFile(Make(2, 2, 24, Bytes(16, 0x55))); }
Bytes With(Bytes B, std::size_t At, std::uint32_t V, int Size = 4) {
    Size == 4 ? Set32(B, At, V) : Set16(B, At, V);
    return B;
}
Bytes Cut(Bytes B, std::size_t N) {
    B.resize(N);
    return B;
}
// File offsets of the 40-byte header's fields.
constexpr std::size_t kHeaderSize = 14, kWidth = 18, kHeight = 22, kPlanes = 26, kBits = 28,
                      kCompression = 30, kColorsUsed = 46;

std::vector<BadCase> BadCases() {
    return {
        {"not BM",
         [] {
             auto b = Good24();
             b[1] = 'A';
             return b;
         },
         Kind::Invalid},
        {"planes 0", [] { return With(Good24(), kPlanes, 0, 2); }, Kind::Invalid},
        {"planes 2", [] { return With(Good24(), kPlanes, 2, 2); }, Kind::Invalid},
        {"header size 66", [] { return With(Good24(), kHeaderSize, 66); }, Kind::Invalid},
        {"header size 0", [] { return With(Good24(), kHeaderSize, 0); }, Kind::Invalid},
        {"header size huge", [] { return With(Good24(), kHeaderSize, 0xFFFFFFF0u); },
         Kind::Invalid},
        {"2 bits", [] { return With(Good24(), kBits, 2, 2); }, Kind::Invalid},
        {"0 bits", [] { return With(Good24(), kBits, 0, 2); }, Kind::Invalid},
        {"64 bits", [] { return With(Good24(), kBits, 64, 2); }, Kind::Invalid},
        {"width 0", [] { return With(Good24(), kWidth, 0); }, Kind::Invalid},
        {"width negative", [] { return With(Good24(), kWidth, 0xFFFFFFFEu); }, Kind::Invalid},
        {"height 0", [] { return With(Good24(), kHeight, 0); }, Kind::Invalid},
        {"height -2^31", [] { return With(Good24(), kHeight, 0x80000000u); }, Kind::Invalid},
        {"unknown compression", [] { return With(Good24(), kCompression, 7); }, Kind::Invalid},
        {"JPEG compression", [] { return With(Good24(), kCompression, 4); }, Kind::Invalid},
        {"bit fields at 24 bits",
         [] {
             return BmpFile(Make(1, 1, 24, Bytes(4), 3, {0xFF, 0xFF00, 0xFF0000}));
         },
         Kind::Invalid},
        {"RLE8 at 4 bits",
         [] {
             return BmpFile(Make(4, 2, 4, {0, 1}, 1));
         },
         Kind::Invalid},
        {"RLE4 at 8 bits",
         [] {
             return BmpFile(Make(4, 2, 8, {0, 1}, 2));
         },
         Kind::Invalid},
        {"RLE top-down",
         [] {
             auto d = Make(4, 2, 8, {0, 1}, 1);
             d.Height = -2;
             return BmpFile(d);
         },
         Kind::Invalid},
        {"zero mask",
         [] {
             return BmpFile(Make(1, 1, 16, Bytes(4), 3, {0x7C00, 0, 0x1F}));
         },
         Kind::Invalid},
        {"overlapping masks",
         [] {
             return BmpFile(Make(1, 1, 16, Bytes(4), 3, {0x7C00, 0x0FE0, 0x1F}));
         },
         Kind::Invalid},
        {"mask with a hole",
         [] {
             return BmpFile(Make(1, 1, 32, Bytes(4), 3, {0xF0F, 0xF000, 0xF0000}));
         },
         Kind::Invalid},
        {"16-bit mask past the pixel",
         [] {
             return BmpFile(Make(1, 1, 16, Bytes(4), 3, {0x1F0000, 0x3E0, 0x1F}));
         },
         Kind::Invalid},
        {"257 colours at 8 bits",
         [] { return With(BmpFile(Make(3, 2, 8, Bytes(8))), kColorsUsed, 257); }, Kind::Invalid},
        {"2^31 colours at 8 bits",
         [] { return With(BmpFile(Make(3, 2, 8, Bytes(8))), kColorsUsed, 0x80000000u); },
         Kind::Invalid},
        {"ends inside the file header", [] { return Cut(Good24(), 9); }, Kind::Read},
        {"ends inside the info header", [] { return Cut(Good24(), 30); }, Kind::Read},
        {"ends inside the masks",
         [] {
             return Cut(BmpFile(Make(1, 1, 16, Bytes(4), 3, {0x7C00, 0x3E0, 0x1F})), 60);
         },
         Kind::Read},
        {"ends inside the colour table", [] { return Cut(BmpFile(Make(3, 2, 8, Bytes(8))), 60); },
         Kind::Read},
        {"implied 256-entry table cut short",
         [] { return With(With(BmpFile(Make(3, 2, 8, Bytes(8))), kColorsUsed, 0), 10, 0); },
         Kind::Read},
        {"table of 2^32-1 entries beside 24 bits",
         [] { return With(Good24(), kColorsUsed, 0xFFFFFFFFu); }, Kind::Read},
        {"100000 x 100000 at 24 bits",
         [] { return With(With(Good24(), kWidth, 100000), kHeight, 100000); }, Kind::Memory},
        {"width x height x bits past 64 bits",
         [] {
             return With(With(With(Good24(), kWidth, 0x7FFFFFFF), kHeight, 0x7FFFFFFF), kBits, 32,
                         2);
         },
         Kind::Memory},
    };
}

}  // namespace

// Malformed files give the error kind and message the open failure table gives, and leave the
// bitmap as it was.
TEST(BmpRead, MalformedFilesAreRefused) {
    for (const BadCase& c : BadCases()) {
        SCOPED_TRACE(c.Name);
        TBitmap b;
        Load(BmpFile(Make(2, 2, 24, Bytes(16, 9))), b);
        const std::uint64_t before = b.ImageId();
        try {
            Load(c.File(), b);
            ADD_FAILURE() << "no error";
        } catch (const EInvalidGraphic& e) {
            EXPECT_EQ(c.Expected, Kind::Invalid);
            EXPECT_EQ(e.Message(), msg::SInvalidBitmap);
        } catch (const EReadError& e) {
            EXPECT_EQ(c.Expected, Kind::Read);
            EXPECT_EQ(e.Message(), msg::SReadError);
        } catch (const EOutOfMemory& e) {
            EXPECT_EQ(c.Expected, Kind::Memory);
            EXPECT_EQ(e.Message(), msg::SOutOfMemory);
        }
        EXPECT_EQ(b.ImageId(), before);
        EXPECT_EQ(b.Width(), 2);
    }
}

// The pixel-memory limit is checked on the size the header claims, before anything is read.
TEST(BmpRead, PixelMemoryLimitApplies) {
    testsupport::LimitsScope limits;
    limits->MaxPixelBytes = 1000;
    TBitmap b;
    EXPECT_THROW(Load(BmpFile(Make(20, 20, 24, {})), b), EOutOfMemory);
    EXPECT_NO_THROW(Load(BmpFile(Make(10, 10, 24, {})), b));
}
