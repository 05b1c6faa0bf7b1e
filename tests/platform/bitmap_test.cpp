// The device-independent bitmap: row addresses, formats and conversions, palettes, sharing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "tests/limits_scope.h"
#include "tests/support/bitmap_canvas.h"

using namespace plat;

namespace {

// The list's order is the index order, so pixel value 1 picks the second colour. The caller owns
// the returned handle, and most tests pass it straight to SetPalette, which takes it over. Nothing
// checks the list's length, so it must fit palPalEntry.
HPALETTE MakePalette(std::initializer_list<TRGB> colours) {
    LOGPALETTE log{};
    log.palVersion = 0x300;
    // palNumEntries is both the write position and the final count, so it must start at zero,
    // which the braces above ensure.
    for (const auto& c : colours) log.palPalEntry[log.palNumEntries++] = {c.R, c.G, c.B, 0};
    return CreatePalette(&log);
}

// Reads one row as colours, swapping the stored blue, green, red. It steps three bytes per pixel
// whatever the format, so callers must have a 24-bit bitmap. The const reference picks the const
// ScanLine, which leaves the image id alone.
std::vector<TRGB> Row24(const TBitmap& b, int y) {
    std::vector<TRGB> out;
    out.reserve(static_cast<std::size_t>(b.Width()));
    const std::uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < b.Width(); ++x, p += 3) out.push_back({p[2], p[1], p[0]});
    return out;
}

}  // namespace

TEST(BitmapTest, CreatedEmpty) {
    TBitmap b;
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.PixelFormat(), pfDevice);
    EXPECT_EQ(b.GetPalette(), 0u);
}

// Rows lie RowDistance apart, row `height` included, bottom row first unless top-down.
TEST(BitmapTest, RowAddressesInBothOrders) {
    for (bool topDown : {false, true}) {
        for (int h : {1, 3}) {
            SCOPED_TRACE(std::string(topDown ? "top-down" : "bottom-up") + ", height " +
                         std::to_string(h));
            TBitmap b;
            b.Allocate(5, h, pf24bit, topDown);
            EXPECT_EQ(b.RowBytes(), 16);  // 15 bytes padded to 4
            // The checks below write 16 bytes into a row, so with any other row size they would
            // run outside it.
            if (b.RowBytes() != 16) continue;
            EXPECT_EQ(b.RowDistance(), topDown ? 16 : -16);
            const TBitmap& c = b;
            const std::uint8_t* row0 = c.ScanLine(0);
            // The loop includes y == h. For a bottom-up bitmap of height 3 that address is row0 -
            // 48, one row below the bottom row.
            for (int y = 0; y <= h; ++y) EXPECT_EQ(c.ScanLine(y), row0 + y * b.RowDistance()) << y;
            // Every row, the one past the end included, is writable memory (ASan checks).
            std::uint8_t* w = b.ScanLine(h);
            std::memset(w, 0xAB, 16);
            EXPECT_THROW(c.ScanLine(h + 1), EInvalidGraphicOperation);
            EXPECT_THROW(c.ScanLine(-1), EInvalidGraphicOperation);
        }
    }
    // The lowest address of a bottom-up bitmap holds its bottom row.
    TBitmap b;
    // Leaving out the last argument gives bottom-up order, so row 1 must have the lower address.
    b.Allocate(1, 2, pf8bit);
    b.ScanLine(1)[0] = 7;
    EXPECT_LT(b.ScanLine(1), b.ScanLine(0));
}

TEST(BitmapTest, DefaultPalettesPerFormat) {
    struct Case {
        TPixelFormat format;
        unsigned entries;
        TRGB last;
    };
    for (const Case& c : {Case{pf1bit, 2, {255, 255, 255}}, Case{pf4bit, 16, {255, 255, 255}},
                          Case{pf8bit, 256, {255, 255, 255}}}) {
        SCOPED_TRACE(BitsPerPixel(c.format));
        TBitmap b;
        // The format is set while the bitmap is still empty, so SetSize creates the pixels in that
        // format and nothing is converted.
        b.SetPixelFormat(c.format);
        b.SetSize(2, 2);
        EXPECT_NE(b.GetPalette(), 0u);
        // With a count of 0 and no buffer, GetPaletteEntries returns the number of entries in the
        // palette.
        EXPECT_EQ(GetPaletteEntries(b.GetPalette(), 0, 0, nullptr), c.entries);
        EXPECT_EQ(b.PixelRGB(1, 1), TRGB{}) << "new pixels are index 0, black";
    }
    TBitmap b;
    b.SetPixelFormat(pf24bit);
    b.SetSize(1, 1);
    EXPECT_EQ(b.GetPalette(), 0u);
}

// Every depth converts to blue, green, red through its palette or channel masks.
TEST(BitmapTest, EveryDepthConvertsTo24Bits) {
    struct Case {
        const char* name;
        TPixelFormat format;
        // Runs on a 2x2 bitmap already allocated in `format`, and may replace its palette or
        // masks. It has to write through ScanLine, because the same function serves both row
        // orders.
        std::function<void(TBitmap&)> fill;  // two pixels in row 0, two in row 1
        std::vector<TRGB> row0, row1;
    };
    const Case cases[] = {
        {"1 bit",
         pf1bit,
         [](TBitmap& b) {
             b.SetPalette(MakePalette({{10, 20, 30}, {200, 100, 50}}));
             // The leftmost pixel is the highest bit: 0x40 is 01000000, so pixel 0 is index 0 and
             // pixel 1 is index 1.
             b.ScanLine(0)[0] = 0x40;  // 0 1
             b.ScanLine(1)[0] = 0x80;  // 1 0
         },
         {{10, 20, 30}, {200, 100, 50}},
         {{200, 100, 50}, {10, 20, 30}}},
        {"4 bit",
         pf4bit,
         [](TBitmap& b) {
             b.SetPalette(MakePalette({{0, 0, 0}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
             // The high nibble is the left pixel, so 0x12 is entry 1 followed by entry 2.
             b.ScanLine(0)[0] = 0x12;
             b.ScanLine(1)[0] = 0x30;
         },
         {{1, 2, 3}, {4, 5, 6}},
         {{7, 8, 9}, {0, 0, 0}}},
        {"8 bit",
         pf8bit,
         [](TBitmap& b) {
             b.SetPalette(MakePalette({{9, 9, 9}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}));
             b.ScanLine(0)[0] = 1, b.ScanLine(0)[1] = 2;
             b.ScanLine(1)[0] = 3, b.ScanLine(1)[1] = 200;  // past the palette's end: black
         },
         {{255, 0, 0}, {0, 255, 0}},
         {{0, 0, 255}, {0, 0, 0}}},
        {"16 bit 5-5-5",
         pf16bit,
         [](TBitmap& b) {
             auto* r0 = b.ScanLine(0);
             // Pixels are little-endian words: 00 7C is 0x7C00, with red in bits 10 to 14. Each
             // 5-bit channel is scaled to 0..255, so 31 becomes 255 and blue 16 becomes 16 * 255 /
             // 31 = 131.6, expected as 132.
             r0[0] = 0x00, r0[1] = 0x7C;  // red 31
             r0[2] = 0x10, r0[3] = 0x00;  // blue 16
             auto* r1 = b.ScanLine(1);
             r1[0] = 0xE0, r1[1] = 0x03;  // green 31
             r1[2] = 0x21, r1[3] = 0x04;  // 1, 1, 1
         },
         {{255, 0, 0}, {0, 0, 132}},
         {{0, 255, 0}, {8, 8, 8}}},
        {"16 bit 5-6-5",
         pf16bit,
         [](TBitmap& b) {
             // Replaces the default 5-5-5 masks, in the order red, green, blue. Green now has six
             // bits, so the word 0x0020 is 1 of 63, which scales to 4; under 5-5-5 the same word
             // would give 8.
             b.SetBitFields({0xF800, 0x07E0, 0x001F, 0});
             auto* r0 = b.ScanLine(0);
             r0[0] = 0x20, r0[1] = 0x00;  // green 1 of 63
             r0[2] = 0xE0, r0[3] = 0x07;  // green 63
             auto* r1 = b.ScanLine(1);
             r1[0] = 0x00, r1[1] = 0xF8;
             r1[2] = 0x1F, r1[3] = 0x00;
         },
         {{0, 4, 0}, {0, 255, 0}},
         {{255, 0, 0}, {0, 0, 255}}},
        {"32 bit x8r8g8b8",
         pf32bit,
         [](TBitmap& b) {
             // The fourth byte of each pixel is 99 in one row and 0 in the other, and must not
             // affect the colour in either.
             const std::uint8_t r0[8] = {1, 2, 3, 99, 4, 5, 6, 99},
                                r1[8] = {7, 8, 9, 0, 10, 11, 12, 0};
             std::memcpy(b.ScanLine(0), r0, 8);
             std::memcpy(b.ScanLine(1), r1, 8);
         },
         {{3, 2, 1}, {6, 5, 4}},
         {{9, 8, 7}, {12, 11, 10}}},
        {"32 bit 10-10-10",
         pf32bit,
         [](TBitmap& b) {
             b.SetBitFields({0x3FF00000, 0x000FFC00, 0x000003FF, 0});
             // Channels wider than 8 bits are scaled down: blue 0x200 is 512 of 1023 and gives
             // 128. In the last pixel blue 1 and green 2 are both under half a step, so the result
             // is black.
             std::uint32_t px[4] = {0x3FF00000u, 0x00000200u, 0x000FFC00u,
                                    0x00000001u | (2u << 10)};
             std::memcpy(b.ScanLine(0), px, 8);
             std::memcpy(b.ScanLine(1), px + 2, 8);
         },
         {{255, 0, 0}, {0, 0, 128}},
         {{0, 255, 0}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        for (bool topDown : {false, true}) {
            TBitmap b;
            b.Allocate(2, 2, c.format, topDown);
            c.fill(b);
            // Checks the single-pixel reader before the conversion, so a failure here points at
            // decoding and not at SetPixelFormat.
            EXPECT_EQ(b.PixelRGB(0, 0), c.row0[0]) << c.name;
            b.SetPixelFormat(pf24bit);
            EXPECT_EQ(b.PixelFormat(), pf24bit) << c.name;
            // Row24 would misread any other format and could run past the row.
            if (b.PixelFormat() != pf24bit) continue;
            EXPECT_EQ(b.TopDown(), topDown);
            EXPECT_EQ(b.GetPalette(), 0u) << c.name;
            EXPECT_EQ(Row24(b, 0), c.row0) << c.name << " top-down " << topDown;
            EXPECT_EQ(Row24(b, 1), c.row1) << c.name << " top-down " << topDown;
        }
    }
}

// The 8-bit path over a width whose rows need padding and many pixels, against PixelRGB.
TEST(BitmapTest, EightBitConversionMatchesPaletteOnOddWidths) {
    // At three bytes per pixel these widths leave 1, 2, 3, 1 and 1 padding bytes per row, so each
    // possible nonzero padding occurs.
    for (int w : {1, 2, 3, 5, 17}) {
        TBitmap b;
        b.Allocate(w, 3, pf8bit);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < w; ++x)
                b.ScanLine(y)[x] = static_cast<std::uint8_t>(x * 37 + y * 101);
        // Must be collected before SetPixelFormat, since afterwards PixelRGB would read the
        // converted pixels and the comparison would prove nothing.
        std::vector<TRGB> expected;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < w; ++x) expected.push_back(b.PixelRGB(x, y));
        b.SetPixelFormat(pf24bit);
        std::vector<TRGB> got;
        for (int y = 0; y < 3; ++y) {
            auto row = Row24(b, y);
            got.insert(got.end(), row.begin(), row.end());
            // Padding bytes stay zero: the last pixel is not written with four bytes.
            for (int i = 3 * w; i < b.RowBytes(); ++i) EXPECT_EQ(b.ScanLine(y)[i], 0) << w;
        }
        EXPECT_EQ(got, expected) << w;
    }
}

// Rows are converted a piece at a time: across the piece boundaries of a long row (and the odd
// pixels at its end) every pixel keeps its colour, into every format and back out of it.
TEST(BitmapTest, LongRowsConvertWithoutSeams) {
    // 12293 pixels: three full runs of 4096 and five left over, which end partway through a byte
    // at both 1 and 4 bits per pixel.
    constexpr int kWidth = 3 * 4096 + 5;
    for (TPixelFormat format : {pf1bit, pf4bit, pf8bit, pf16bit, pf32bit}) {
        SCOPED_TRACE(BitsPerPixel(format));
        // Colours the format holds exactly: entries of its default palette, or black and white
        // channels for the masked formats.
        TBitmap probe;
        probe.Allocate(1, 1, format);
        PALETTEENTRY entries[256];
        // n stays 0 for formats without a palette, and colour() uses that to choose its branch.
        const unsigned n =
            probe.GetPalette() ? GetPaletteEntries(probe.GetPalette(), 0, 256, entries) : 0;
        auto colour = [&](int x) -> TRGB {
            // The x / 4096 term shifts the pattern by one step in each run. Without it every run
            // would start on the same colour, because 4096 * 7 is a multiple of 2, 8, 16 and 256,
            // and a repeated or swapped piece would go unnoticed.
            const unsigned k = static_cast<unsigned>(x * 7 + x / 4096);
            if (n) return {entries[k % n].peRed, entries[k % n].peGreen, entries[k % n].peBlue};
            // The three low bits of k switch red, green and blue fully on or off. 0 and 255
            // survive 5-bit channels exactly, so no rounding can blur the comparison.
            return {std::uint8_t(k & 1 ? 255 : 0), std::uint8_t(k & 2 ? 255 : 0),
                    std::uint8_t(k & 4 ? 255 : 0)};
        };
        TBitmap b;
        b.Allocate(kWidth, 2, pf24bit);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // Adding y offsets the second row by one pixel, so mixed-up rows show as well.
                const TRGB c = colour(x + y);
                std::uint8_t* p = b.ScanLine(y) + 3 * std::ptrdiff_t{x};
                p[0] = c.B, p[1] = c.G, p[2] = c.R;
            }
        b.SetPixelFormat(format);
        TBitmap back;  // from the converted format through the same pieces
        back.Assign(&b);
        // The target has to differ from the source format, or nothing would be converted; hence 16
        // bits when the source is already 32.
        back.SetPixelFormat(format == pf32bit ? pf16bit : pf32bit);
        int wrong = 0;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // The short circuit counts every mismatch but prints only the first four, shared
                // between both checks, so a broken conversion does not flood the log.
                if (b.PixelRGB(x, y) != colour(x + y) && ++wrong < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y;
                if (back.PixelRGB(x, y) != colour(x + y) && ++wrong < 5)
                    ADD_FAILURE() << "back, pixel " << x << "," << y;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(BitmapTest, ConversionToIndexedTakesTheNearestEntry) {
    TBitmap b;
    b.Allocate(3, 1, pf24bit);
    const std::uint8_t px[9] = {/*blue*/ 250, 5,   5,  /*red*/ 10, 10, 240,
                                /*gray*/ 100, 100, 100};
    std::memcpy(b.ScanLine(0), px, 9);
    TBitmap four;
    // Works on a copy, because `b` must stay 24-bit for the 8-bit conversion further down.
    four.Assign(&b);
    four.SetPixelFormat(pf4bit);
    EXPECT_EQ(four.PixelRGB(0, 0), (TRGB{0, 0, 255}));
    EXPECT_EQ(four.PixelRGB(1, 0), (TRGB{255, 0, 0}));
    // Gray 100 is 28 per channel from 128 but 100 from black, so the mid gray entry wins.
    EXPECT_EQ(four.PixelRGB(2, 0), (TRGB{128, 128, 128}));
    TBitmap two;
    two.Allocate(2, 1, pf24bit);
    const std::uint8_t bw[6] = {250, 5, 5, /*light*/ 200, 200, 240};
    std::memcpy(two.ScanLine(0), bw, 6);
    two.SetPixelFormat(pf1bit);
    // The blue pixel is nearer to black: its squared distance is 62550, against 125025 to white.
    // Only the second bit is therefore set.
    EXPECT_EQ(two.ScanLine(0)[0], 0x40);  // black, white
    TBitmap eight;
    eight.Assign(&b);
    eight.SetPixelFormat(pf8bit);
    EXPECT_EQ(GetPaletteEntries(eight.GetPalette(), 0, 0, nullptr), 256u);
    EXPECT_EQ(eight.PixelRGB(1, 0), (TRGB{255, 0, 0}));
    // A palette that fits the wider indexed format is kept: 4 -> 8 bits loses nothing.
    four.SetPixelFormat(pf8bit);
    // 16 entries show that the old palette was carried over; the default 8-bit palette would have
    // 256.
    EXPECT_EQ(GetPaletteEntries(four.GetPalette(), 0, 0, nullptr), 16u);
    EXPECT_EQ(four.PixelRGB(2, 0), (TRGB{128, 128, 128}));
}

// Assignment shares pixels, but a later change on either side never shows on the other.
TEST(BitmapTest, AssignmentDoesNotShareLaterChanges) {
    TBitmap a;
    a.Allocate(4, 2, pf8bit);
    a.SetPalette(MakePalette({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}));
    a.ScanLine(0)[0] = 1;
    TBitmap b;
    b.Assign(&a);
    EXPECT_EQ(b.PixelFormat(), pf8bit);
    EXPECT_NE(b.GetPalette(), a.GetPalette()) << "each holds its own handle";
    EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{1, 1, 1}));
    // Each side is written in turn, since separating the shared pixels must work for the source of
    // an assignment as well as for its copy.
    b.ScanLine(0)[0] = 2;
    EXPECT_EQ(a.PixelRGB(0, 0), (TRGB{1, 1, 1}));
    a.ScanLine(1)[3] = 2;
    EXPECT_EQ(b.PixelRGB(3, 1), (TRGB{0, 0, 0}));
    TBitmap c;
    c.Assign(&a);
    c.SetPixelFormat(pf24bit);  // converting the copy leaves the original
    EXPECT_EQ(a.PixelFormat(), pf8bit);
    EXPECT_EQ(a.PixelRGB(3, 1), (TRGB{2, 2, 2}));
    a.SetSize(1, 1);
    EXPECT_EQ(c.Width(), 4);
    // A 24-bit top-down copy shares the row order.
    TBitmap t;
    t.Allocate(2, 2, pf24bit, true);
    TBitmap u;
    u.Assign(&t);
    u.SetPixelFormat(pf24bit);
    EXPECT_GT(u.RowDistance(), 0);
    c.Assign(nullptr);
    EXPECT_TRUE(c.Empty());
}

TEST(BitmapTest, PaletteOwnership) {
    // The count is compared with this starting value, not with zero, so palettes alive elsewhere
    // do not matter. The inner block makes the destructor run before the final check.
    const std::size_t live = LivePaletteCount();
    {
        TBitmap b;
        b.SetPixelFormat(pf8bit);
        b.SetSize(1, 1);
        HPALETTE halftone = b.GetPalette();
        HPALETTE mine = MakePalette({{1, 2, 3}});
        b.SetPalette(mine);
        EXPECT_FALSE(IsPalette(halftone)) << "the replaced palette is deleted";
        EXPECT_EQ(b.GetPalette(), mine);
        EXPECT_TRUE(b.PaletteModified);
        // Releasing hands the handle back to the caller, so the bitmap no longer deletes it and
        // the test must.
        HPALETTE released = b.ReleasePalette();
        EXPECT_EQ(b.GetPalette(), 0u);
        EXPECT_TRUE(IsPalette(released));
        DeleteObject(released);
        // Gives the destructor a palette to delete; otherwise the final count would say nothing
        // about destruction.
        b.SetPalette(MakePalette({{4, 5, 6}}));
    }
    EXPECT_EQ(LivePaletteCount(), live) << "destruction deletes the palette";
}

TEST(BitmapTest, ResizeKeepsOverlapAndFormat) {
    TBitmap b;
    b.Allocate(3, 2, pf4bit);
    b.ScanLine(0)[0] = 0x9A;
    b.ScanLine(0)[1] = 0xBC;  // third pixel B, then padding nibble C
    b.ScanLine(1)[0] = 0x11;
    HPALETTE palette = b.GetPalette();
    // Pixel 3 now occupies the low nibble of byte 1, where the stray C lay beyond the old width.
    // It has to be cleared to index 0, turning 0xBC into 0xB0.
    b.SetWidth(5);
    EXPECT_EQ(b.PixelFormat(), pf4bit);
    EXPECT_EQ(b.GetPalette(), palette);
    EXPECT_EQ(b.ScanLine(0)[1], 0xB0) << "the old padding nibble does not become a pixel";
    EXPECT_EQ(b.ScanLine(0)[0], 0x9A);
    // In bottom-up order row 0 has the higher address, so keeping the first bytes of the buffer
    // would keep the wrong row. The 0x11 in row 1 would reveal that.
    b.SetHeight(1);
    EXPECT_EQ(b.ScanLine(0)[0], 0x9A) << "the top row stays";
    b.SetSize(0, 0);
    EXPECT_TRUE(b.Empty());
}

// The extra row counts towards the limit: 20x20 at 8 bits needs 420 bytes and passes, while 32
// bits needs 1680 and is refused. The last case needs 2^33 - 4 bytes per row times 2^31 rows, just
// below 2^64.
TEST(BitmapTest, PixelMemoryLimitIsCheckedBeforeAllocating) {
    TBitmap b;
    {
        testsupport::LimitsScope limits;
        limits->MaxPixelBytes = 1000;
        b.Allocate(20, 20, pf8bit);  // 20 * 21 bytes; 32 bits would need 80 * 21
        EXPECT_THROW(b.Allocate(100, 100, pf8bit), EOutOfMemory);
        EXPECT_EQ(b.Width(), 20) << "a refused allocation changes nothing";
        EXPECT_THROW(b.SetPixelFormat(pf32bit), EOutOfMemory);
        EXPECT_EQ(b.PixelFormat(), pf8bit);
    }
    // Sizes whose product overflows 32 bits are computed in 64.
    EXPECT_THROW(b.Allocate(0x7FFFFFFF, 0x7FFFFFFF, pf32bit), EOutOfMemory);
}

TEST(BitmapTest, ImageIdChangesOnEveryMutation) {
    TBitmap a, b;
    EXPECT_NE(a.ImageId(), b.ImageId());
    std::uint64_t id = a.ImageId();
    // Compares with the id seen last and then remembers the new one, so each call covers only the
    // steps since the previous call.
    auto changed = [&] {
        bool c = a.ImageId() != id;
        id = a.ImageId();
        return c;
    };
    a.SetPixelFormat(pf8bit);
    a.SetSize(2, 2);
    EXPECT_TRUE(changed());
    // Asking for a writable row counts as a change even if nothing is written, since the bitmap
    // cannot see later writes through the pointer. The cast below selects the const overload,
    // which keeps the id.
    a.ScanLine(0);
    EXPECT_TRUE(changed());
    static_cast<const TBitmap&>(a).ScanLine(0);
    EXPECT_FALSE(changed());
    a.SetPalette(CreateHalftonePalette(0));
    EXPECT_TRUE(changed());
    a.SetPixelFormat(pf24bit);
    EXPECT_TRUE(changed());
    b.Assign(&a);
    EXPECT_NE(b.ImageId(), a.ImageId());
}

TEST(BitmapTest, ClipboardRoundTripAndDrawing) {
    TBitmap src;
    src.Allocate(2, 1, pf24bit);
    const std::uint8_t px[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(src.ScanLine(0), px, 6);
    std::uint16_t format = 0;
    THandle data = 0;
    // Starts nonzero so that the 0 expected below proves the call stored it.
    HPALETTE palette = 7;
    src.SaveToClipboardFormat(format, data, palette);
    EXPECT_EQ(format, CF_BITMAP);
    EXPECT_EQ(palette, 0u);
    src.ScanLine(0)[0] = 99;  // the clipboard keeps what was saved
    TBitmap dst;
    dst.LoadFromClipboardFormat(format, data, 0);
    EXPECT_EQ(dst.PixelRGB(0, 0), (TRGB{3, 2, 1}));
    // Neither a handle that was not handed out here nor a format other than CF_BITMAP may be
    // accepted.
    EXPECT_THROW(dst.LoadFromClipboardFormat(format, data + 1, 0), EInvalidGraphic);
    EXPECT_THROW(dst.LoadFromClipboardFormat(1, data, 0), EInvalidGraphic);

    // Stretch-drawing 2x1 pixels into a 4x2 rectangle at (1,1) of a 6x4 canvas.
    TBitmap target;
    target.Allocate(6, 4, pf24bit);
    testsupport::TBitmapCanvas canvas(target);
    // The right and bottom edges are exclusive, so columns 1 to 4 and rows 1 to 2 are painted.
    // Each source pixel becomes two columns wide: 1 and 2 show the left one, 3 and 4 the right
    // one. Column 5 and row 0 stay black.
    canvas.StretchDraw(Rect(1, 1, 5, 3), &dst);
    EXPECT_EQ(target.PixelRGB(0, 0), TRGB{});
    EXPECT_EQ(target.PixelRGB(1, 1), (TRGB{3, 2, 1}));
    EXPECT_EQ(target.PixelRGB(2, 2), (TRGB{3, 2, 1}));
    EXPECT_EQ(target.PixelRGB(3, 1), (TRGB{6, 5, 4}));
    EXPECT_EQ(target.PixelRGB(4, 2), (TRGB{6, 5, 4}));
    EXPECT_EQ(target.PixelRGB(5, 2), TRGB{});
    canvas.StretchDraw(Rect(-10, -10, 100, 100), &dst);  // clipped, no stray writes
    EXPECT_EQ(target.PixelRGB(0, 0), (TRGB{3, 2, 1}));
    EXPECT_EQ(target.PixelRGB(5, 3), (TRGB{3, 2, 1}));  // column 15 of 110: still the left pixel
}
