// Rows of 2 GiB and more: addressed, resized, read from a small file and written, all in 64-bit
// arithmetic. Each bitmap here is one row high; its block (row plus slack row) is calloc'd or
// mapped and stays untouched but for a few pages, so it costs address space, not memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "bmp_builder.h"
#include "platform/bitmap.h"
#include "platform/byte_order.h"
#include "platform/gdi.h"
#include "platform/limits.h"
#include "tests/limits_scope.h"

using namespace plat;
using namespace bmptest;

namespace {

// The memory limits raised for one test, as PICVIEW_MAX_MEMORY=8G does.
class RaisedLimits {
public:
    RaisedLimits() { SetMemoryLimit(8ull << 30); }

private:
    testsupport::LimitsScope scope_;  // made first, so it restores the limits from before
};

struct WideRow {
    const char* Name;
    TPixelFormat Format;
    int Width;
    std::ptrdiff_t RowBytes;
    bool TopDown;
    friend void PrintTo(const WideRow& R, std::ostream* Out) { *Out << R.Name; }
};

// Just past 2^31 bytes, at 8 bits (every byte a pixel) and at 32 bits (a pixel offset of 4 x
// passes 2^31 at x = 536,870,912), in both row orders.
const WideRow kRows[] = {
    {"EightBitBottomUp", pf8bit, 2147483647, 2147483648, false},
    {"EightBitTopDown", pf8bit, 2147483647, 2147483648, true},
    {"ThirtyTwoBitBottomUp", pf32bit, 536870913, 2147483652, false},
    {"ThirtyTwoBitTopDown", pf32bit, 536870913, 2147483652, true},
};

HPALETTE ThreeColours() {
    LOGPALETTE lp{};
    lp.palVersion = 0x300;
    lp.palNumEntries = 3;
    lp.palPalEntry[0] = {0, 0, 0, 0};
    lp.palPalEntry[1] = {200, 10, 20, 0};
    lp.palPalEntry[2] = {30, 40, 250, 0};
    return CreatePalette(&lp);
}

// Pixel X of row 0 set to colour 1 or 2 of ThreeColours (its index, or the colour at 32 bits).
void SetPixel(TBitmap& B, std::ptrdiff_t X, int Colour) {
    std::uint8_t* row = B.ScanLine(0);
    if (B.PixelFormat() == pf8bit) {
        row[X] = static_cast<std::uint8_t>(Colour);
        return;
    }
    const TRGB c = Colour == 1 ? TRGB{200, 10, 20} : TRGB{30, 40, 250};
    std::uint8_t* p = row + 4 * X;
    p[0] = c.B, p[1] = c.G, p[2] = c.R;
}

class WideRows : public ::testing::TestWithParam<WideRow> {
protected:
    RaisedLimits limits_;
};

// A discarding stream that keeps the length written, its first bytes and its last bytes.
class Sink : public TStream {
public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override {
        const auto* p = static_cast<const std::uint8_t*>(Buffer);
        for (std::int64_t k = 0; k < Count && size_ + k < kHead; ++k) head_.push_back(p[k]);
        const std::int64_t keep = std::min<std::int64_t>(Count, kTail);
        tail_.insert(tail_.end(), p + Count - keep, p + Count);
        if (tail_.size() > kTail) tail_.erase(tail_.begin(), tail_.end() - kTail);
        size_ += Count;
        return Count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return size_; }
    std::int64_t GetSize() override { return size_; }

    static constexpr std::int64_t kHead = 2048;
    static constexpr std::size_t kTail = 16;
    std::int64_t size_ = 0;
    Bytes head_, tail_;
};

}  // namespace

// Row addresses, the distance between rows and pixel offsets stay right past 2^31 bytes, and a
// resize keeps the pixels it overlaps.
TEST_P(WideRows, AddressedAndResizedIn64Bits) {
    const WideRow& c = GetParam();
    TBitmap b;
    b.Allocate(c.Width, 1, c.Format, c.TopDown);
    if (c.Format == pf8bit) b.SetPalette(ThreeColours());
    EXPECT_EQ(b.RowBytes(), c.RowBytes);
    EXPECT_EQ(b.RowDistance(), c.TopDown ? c.RowBytes : -c.RowBytes);
    const TBitmap& k = b;
    EXPECT_EQ(k.ScanLine(1) - k.ScanLine(0), b.RowDistance());

    SetPixel(b, 0, 1);
    SetPixel(b, c.Width - 1, 2);
    // The last byte of the slack row lies inside the block as well (the sanitizer build checks).
    b.ScanLine(1)[c.RowBytes - 1] = 0xEE;
    EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{200, 10, 20}));
    EXPECT_EQ(b.PixelRGB(c.Width - 1, 0), (TRGB{30, 40, 250}));
    EXPECT_EQ(b.PixelRGB(c.Width - 2, 0), TRGB{});

    b.SetWidth(3);
    EXPECT_EQ(b.RowBytes(), c.Format == pf8bit ? 4 : 12);
    EXPECT_EQ(b.PixelRGB(0, 0), (TRGB{200, 10, 20}));
    EXPECT_EQ(b.PixelRGB(2, 0), TRGB{});
}

// A file of a few kilobytes whose header claims a row past 2^31 bytes: what it holds lands at the
// start of the row, the rest of the row stays 0.
TEST_P(WideRows, ReadFromASmallFile) {
    const WideRow& c = GetParam();
    Dib d;
    d.Width = c.Width;
    d.Height = c.TopDown ? -1 : 1;
    d.Bits = c.Format == pf8bit ? 8 : 32;
    if (c.Format == pf8bit) {
        d.ColorsUsed = 3;
        d.Table = {{0, 0, 0}, {200, 10, 20}, {30, 40, 250}};
    }
    for (int k = 0; k < 4000; ++k)
        d.Pixels.push_back(static_cast<std::uint8_t>(c.Format == pf8bit ? k % 3 : k * 7));
    TBitmap b;
    Load(BmpFile(d), b);
    ASSERT_EQ(b.Width(), c.Width);
    ASSERT_EQ(b.Height(), 1);
    EXPECT_EQ(b.PixelFormat(), c.Format);
    EXPECT_EQ(b.TopDown(), c.TopDown);
    EXPECT_EQ(b.RowBytes(), c.RowBytes);
    const std::uint8_t* row = std::as_const(b).ScanLine(0);
    EXPECT_EQ(Bytes(row, row + d.Pixels.size()), d.Pixels);
    EXPECT_EQ(row[d.Pixels.size()], 0);
    EXPECT_EQ(row[c.RowBytes - 1], 0);
    EXPECT_EQ(b.PixelRGB(c.Width - 1, 0), TRGB{});
    EXPECT_EQ(b.PixelRGB(1, 0), (c.Format == pf8bit ? TRGB{200, 10, 20} : TRGB{42, 35, 28}));
}

INSTANTIATE_TEST_SUITE_P(PastTwoGiB, WideRows, ::testing::ValuesIn(kRows),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Written, a row of 2^31 bytes gives a file of that size with its pixels at the right offsets and
// its padding byte 0: in one block when it is stored bottom-up and clean, else gathered piece by
// piece (top-down, or with a padding byte that is not 0).
TEST(WideRowsWrite, RowOfTwoGiBWrittenWithItsPaddingCleared) {
    RaisedLimits limits;
    constexpr int kWidth = 2147483647;
    constexpr std::int64_t kRow = 2147483648, kOffset = 14 + 40 + 256 * 4;
    struct Case {
        const char* Name;
        bool TopDown, DirtyPadding;
    };
    for (const Case& c : {Case{"bottom-up", false, false}, Case{"top-down", true, false},
                          Case{"dirty padding", false, true}}) {
        SCOPED_TRACE(c.Name);
        TBitmap b;
        b.Allocate(kWidth, 1, pf8bit, c.TopDown);
        b.SetPalette(ThreeColours());
        std::uint8_t* row = b.ScanLine(0);
        row[0] = 1;
        row[kWidth - 1] = 2;
        if (c.DirtyPadding) row[kRow - 1] = 0x5A;
        Sink s;
        b.SaveToStream(&s);
        EXPECT_EQ(s.size_, kOffset + kRow);
        EXPECT_EQ(s.head_.size(), std::size_t(Sink::kHead));
        if (s.head_.size() != std::size_t(Sink::kHead)) continue;
        EXPECT_EQ(Le32(s.head_, 2), std::uint32_t(kOffset + kRow));
        EXPECT_EQ(Le32(s.head_, 10), std::uint32_t(kOffset));
        EXPECT_EQ(Le32(s.head_, 18), std::uint32_t(kWidth));
        EXPECT_EQ(Le32(s.head_, 22), 1u);
        EXPECT_EQ(Le32(s.head_, 34), std::uint32_t(kRow));
        EXPECT_EQ(s.head_[60], 200) << "palette entry 1: blue, green, red";
        EXPECT_EQ(s.head_[kOffset], 1);
        EXPECT_EQ(s.head_[kOffset + 1], 0);
        EXPECT_EQ(s.tail_.size(), Sink::kTail);
        if (s.tail_.size() != Sink::kTail) continue;
        EXPECT_EQ(s.tail_[Sink::kTail - 2], 2) << "the last pixel";
        EXPECT_EQ(s.tail_[Sink::kTail - 1], 0) << "the padding byte";
    }
}

// A run-length file of 2^30 rows is read to its end: the bound on what the reader takes (two bytes
// a pixel and an end-of-line a row) is reckoned in 64 bits, where two bytes a row of 2^30 rows
// once wrapped to a bound of 2 bytes and the rows after the first were never read.
TEST(WideRowsRle, EveryRowOfARunLengthFileOfTwoToTheThirtyRowsIsRead) {
    RaisedLimits limits;
    Dib d;
    d.Width = 1;
    d.Height = 1 << 30;
    d.Bits = 8;
    d.Compression = 1;  // 8-bit run lengths
    d.ColorsUsed = 3;
    d.Table = {{0, 0, 0}, {200, 10, 20}, {30, 40, 250}};
    // The bottom row colour 1, an end of line, the next row colour 2, the end of the picture.
    d.Pixels = {1, 1, 0, 0, 1, 2, 0, 1};
    TBitmap b;
    Load(BmpFile(d), b);
    ASSERT_EQ(b.Height(), 1 << 30);
    EXPECT_EQ(b.PixelRGB(0, b.Height() - 1), (TRGB{200, 10, 20}));
    EXPECT_EQ(b.PixelRGB(0, b.Height() - 2), (TRGB{30, 40, 250}));
    EXPECT_EQ(b.PixelRGB(0, 0), TRGB{});
}
