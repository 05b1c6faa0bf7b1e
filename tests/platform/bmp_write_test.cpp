// Writing BMP files: the exact layout, zero padding, and write-then-read for every depth.
#include <gtest/gtest.h>

#include <random>

#include "bmp_builder.h"
#include "platform/bmp_file.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"
#include "tests/test_inputs.h"

using namespace plat;
using namespace bmptest;

namespace {

Bytes Save(TBitmap& B) {
    TMemoryStream s;
    B.SaveToStream(&s);
    return Contents(s);
}

HPALETTE Palette(std::initializer_list<PALETTEENTRY> Entries) {
    LOGPALETTE lp{};
    lp.palVersion = 0x300;
    lp.palNumEntries = static_cast<std::uint16_t>(Entries.size());
    std::copy(Entries.begin(), Entries.end(), lp.palPalEntry);
    return CreatePalette(&lp);
}

// The 40-byte header the layout fixes, given the fields that vary.
Bytes Header(std::uint32_t FileSize, std::uint32_t Offset, int W, int H, int Bits,
             std::uint32_t ImageSize, std::uint32_t ColorsUsed, std::uint32_t Compression = 0) {
    Bytes b = {'B', 'M'};
    Put32(b, FileSize);
    Put32(b, 0);
    Put32(b, Offset);
    Put32(b, 40);
    Put32(b, static_cast<std::uint32_t>(W));
    Put32(b, static_cast<std::uint32_t>(H));
    Put16(b, 1);
    Put16(b, static_cast<std::uint32_t>(Bits));
    Put32(b, Compression);
    Put32(b, ImageSize);
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, ColorsUsed);
    Put32(b, 0);
    return b;
}

}  // namespace

// 24 bits, width 3: offset 54, colours used 0, rows of 12 bytes (3 of them zero padding),
// bottom row first, nothing after the pixels.
TEST(BmpWrite, Width3At24BitsExactBytes) {
    TBitmap b;
    b.Allocate(3, 2, pf24bit);
    for (int y = 0; y < 2; ++y)
        for (int k = 0; k < 9; ++k) b.ScanLine(y)[k] = static_cast<std::uint8_t>(10 * y + k + 1);
    Bytes want = Header(54 + 24, 54, 3, 2, 24, 24, 0);
    for (int y : {1, 0}) {
        for (int k = 0; k < 9; ++k) want.push_back(static_cast<std::uint8_t>(10 * y + k + 1));
        want.insert(want.end(), 3, 0);
    }
    EXPECT_EQ(Save(b), want);
}

// 8 bits: offset 1078, colours used 256, the palette's entries as blue, green, red, 0 and zero
// entries after them; width 3 gives 4-byte rows, width 4 needs no padding.
TEST(BmpWrite, At8BitsExactBytes) {
    for (int w : {3, 4}) {
        SCOPED_TRACE(w);
        TBitmap b;
        b.Allocate(w, 2, pf8bit);
        b.SetPalette(Palette({{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}}));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < w; ++x) b.ScanLine(y)[x] = static_cast<std::uint8_t>((x + y) % 3);
        Bytes want = Header(1078 + 8, 1078, w, 2, 8, 8, 256);
        const Bytes table = {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0};
        want.insert(want.end(), table.begin(), table.end());
        want.resize(1078, 0);
        for (int y : {1, 0}) {
            for (int x = 0; x < w; ++x) want.push_back(static_cast<std::uint8_t>((x + y) % 3));
            if (w == 3) want.push_back(0);
        }
        EXPECT_EQ(Save(b), want);
    }
}

// Other depths follow the same scheme: 2^bits table entries for 1 and 4 bits; bit-field masks
// only when they are not the depth's default.
TEST(BmpWrite, OtherDepthsHeaders) {
    struct Case {
        TPixelFormat Format;
        TBitFields Fields;
        std::uint32_t Offset, ColorsUsed, Compression;
    } cases[] = {
        {pf1bit, {}, 54 + 8, 2, 0},
        {pf4bit, {}, 54 + 64, 16, 0},
        {pf16bit, DefaultBitFields(pf16bit), 54, 0, 0},
        {pf16bit, {0xF800, 0x07E0, 0x001F, 0}, 54 + 12, 0, 3},
        {pf32bit, DefaultBitFields(pf32bit), 54, 0, 0},
        {pf32bit, {0xFF, 0xFF00, 0xFF0000, 0}, 54 + 12, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(BitsPerPixel(c.Format));
        TBitmap b;
        b.Allocate(5, 2, c.Format);
        if (c.Format == pf16bit || c.Format == pf32bit) b.SetBitFields(c.Fields);
        const Bytes f = Save(b);
        const std::uint32_t rowLen = (5 * BitsPerPixel(c.Format) + 31) / 32 * 4;
        EXPECT_EQ(f.size(), c.Offset + 2 * rowLen);
        if (f.size() != c.Offset + 2 * rowLen) continue;
        EXPECT_EQ(Le32(f, 2), f.size());
        EXPECT_EQ(Le32(f, 10), c.Offset);
        EXPECT_EQ(Le16(f, 28), static_cast<std::uint16_t>(BitsPerPixel(c.Format)));
        EXPECT_EQ(Le32(f, 30), c.Compression);
        EXPECT_EQ(Le32(f, 34), 2 * rowLen);
        EXPECT_EQ(Le32(f, 46), c.ColorsUsed);
        if (c.Compression == 3) {
            EXPECT_EQ(Le32(f, 54), c.Fields.Red);
            EXPECT_EQ(Le32(f, 58), c.Fields.Green);
            EXPECT_EQ(Le32(f, 62), c.Fields.Blue);
        }
    }
}

// Write then read gives the same pixels, palette and masks for every depth and widths 1 to 9,
// and writing the result again gives the same bytes.
TEST(BmpWrite, WriteThenReadEveryDepthAndWidth) {
    std::mt19937 rng(7);
    for (TPixelFormat f : {pf1bit, pf4bit, pf8bit, pf16bit, pf24bit, pf32bit}) {
        for (int w = 1; w <= 9; ++w) {
            SCOPED_TRACE(testing::Message() << BitsPerPixel(f) << " bits, width " << w);
            const int bits = BitsPerPixel(f);
            TBitmap b;
            b.Allocate(w, 3, f);
            if (f == pf16bit) b.SetBitFields({0xF800, 0x07E0, 0x001F, 0});
            if (bits <= 8) {
                LOGPALETTE lp{};
                lp.palVersion = 0x300;
                lp.palNumEntries = static_cast<std::uint16_t>(1 << bits);
                for (int k = 0; k < (1 << bits); ++k)
                    lp.palPalEntry[k] = {static_cast<std::uint8_t>(rng()),
                                         static_cast<std::uint8_t>(rng()),
                                         static_cast<std::uint8_t>(rng()), 0};
                b.SetPalette(CreatePalette(&lp));
            }
            const int used = (w * bits + 7) / 8;
            for (int y = 0; y < 3; ++y) {
                std::uint8_t* row = b.ScanLine(y);
                for (int k = 0; k < used; ++k) row[k] = static_cast<std::uint8_t>(rng());
                if ((w * bits) % 8)
                    row[used - 1] &= static_cast<std::uint8_t>(0xFF << (8 - (w * bits) % 8));
            }
            const Bytes first = Save(b);
            TBitmap r;
            Load(first, r);
            EXPECT_EQ(r.PixelFormat(), f);
            EXPECT_EQ(r.Width(), w);
            EXPECT_EQ(r.Height(), 3);
            if (r.PixelFormat() != f || r.Width() != w || r.Height() != 3) continue;
            for (int y = 0; y < 3; ++y) {
                EXPECT_EQ(0,
                          std::memcmp(r.ScanLine(y), b.ScanLine(y), static_cast<std::size_t>(used)))
                    << "row " << y;
                for (int x = 0; x < w; ++x) EXPECT_EQ(r.PixelRGB(x, y), b.PixelRGB(x, y));
            }
            EXPECT_EQ(r.BitFields(), b.BitFields());
            EXPECT_EQ(Save(r), first);
        }
    }
}

// A bitmap kept top row first (read from a top-down file) is written bottom row first; bytes set
// in the padding of a row are written as zero.
TEST(BmpWrite, TopDownAndDirtyPadding) {
    Dib d;
    d.Width = 2;
    d.Height = -2;
    d.Bits = 24;
    d.Pixels = {1, 2, 3, 4, 5, 6, 0xAA, 0xBB, 7, 8, 9, 10, 11, 12, 0xCC, 0xDD};  // top row first
    TBitmap b;
    Load(BmpFile(d), b);
    ASSERT_TRUE(b.TopDown());
    Bytes want = Header(54 + 16, 54, 2, 2, 24, 16, 0);
    const Bytes rows = {7, 8, 9, 10, 11, 12, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
    want.insert(want.end(), rows.begin(), rows.end());
    EXPECT_EQ(Save(b), want);

    TBitmap bits1;
    bits1.Allocate(3, 1, pf1bit);
    bits1.ScanLine(0)[0] = 0xFF;  // 3 pixels used, 5 bits of padding set
    bits1.ScanLine(0)[2] = 0x01;
    const Bytes f = Save(bits1);
    EXPECT_EQ(Bytes(f.end() - 4, f.end()), (Bytes{0xE0, 0, 0, 0}));
}

// Reference files in this very layout come back byte for byte.
TEST(BmpWrite, ReferenceFilesRoundTrip) {
    const std::string dir = testinputs::DataDir() + "/libjpeg-turbo-2.1.5/testimages/";
    for (const char* name : {"vgl_5674_0098.bmp", "vgl_6434_0018a.bmp", "vgl_6548_0026a.bmp"}) {
        SCOPED_TRACE(name);
        REQUIRE_TEST_FILE(std::string("libjpeg-turbo-2.1.5/testimages/") + name);
        TMemoryStream in;
        in.LoadFromFile(dir + name);
        const Bytes original = Contents(in);
        TBitmap b;
        b.LoadFromStream(&in);
        EXPECT_EQ(Save(b), original);
    }
}

namespace {
// Takes a few bytes, then refuses every write.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(std::int64_t Room) : room_(Room) {}
    std::int64_t Write(const void* Buffer, std::int64_t Count) override {
        const std::int64_t n = std::min(Count, room_);
        room_ -= n;
        return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
    }

private:
    std::int64_t room_;
};
}  // namespace

// A write that falls short is an EWriteError; an empty bitmap writes nothing.
TEST(BmpWrite, ShortWriteAndEmptyBitmap) {
    TBitmap b;
    b.Allocate(4, 4, pf24bit);
    for (std::int64_t room : {0, 20, 54, 60}) {
        TShortStream s(room);
        try {
            b.SaveToStream(&s);
            ADD_FAILURE() << "no error with room " << room;
        } catch (const EWriteError& e) {
            EXPECT_EQ(e.Message(), msg::SWriteError);
        }
    }
    TBitmap empty;
    EXPECT_TRUE(Save(empty).empty());
}
