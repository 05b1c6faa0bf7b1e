// One regression test per class of hostile file that breaks readers of these formats elsewhere:
// sizes that overflow, colour tables and run lengths that lie, zero and full masks, files cut
// short, huge JPEG headers, huge progressive coefficient buffers and endless scans; and the files
// that cost more than they hold, against the memory and work budgets (endless full-picture scans,
// huge headers at every scale and depth, an icon directory bomb, input past the budget and at its
// edge). Fixtures are built here byte by byte (or encoded by the system and then patched), so each
// shows its fault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <zlib.h>

#include "corpus_support.h"
#include "fuzz/harness.h"
#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/gdi.h"
#include "platform/icon.h"
#include "platform/limits.h"
#include "platform/memory_budget.h"
#include "tests/driven_clock.h"
#include "tests/limits_scope.h"
#include "tests/support/le_bytes.h"

namespace {

using corpus::Bytes;

using testsupport::Put16;
using testsupport::Put32;
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 40-byte-header DIB: info header, then Extra (masks and colour table), then Pixels.
Bytes Dib(std::int32_t W, std::int32_t H, std::uint16_t Bits, std::uint32_t Compression,
          std::uint32_t ColorsUsed, const Bytes& Extra, const Bytes& Pixels) {
    Bytes b;
    Put32(b, 40);
    Put32(b, std::uint32_t(W));
    Put32(b, std::uint32_t(H));
    Put16(b, 1);
    Put16(b, Bits);
    Put32(b, Compression);
    Put32(b, std::uint32_t(Pixels.size()));
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, ColorsUsed);
    Put32(b, 0);
    return b + Extra + Pixels;
}

Bytes Bmp(std::int32_t W, std::int32_t H, std::uint16_t Bits, std::uint32_t Compression,
          std::uint32_t ColorsUsed, const Bytes& Extra, const Bytes& Pixels) {
    const Bytes dib = Dib(W, H, Bits, Compression, ColorsUsed, Extra, Pixels);
    Bytes b = {'B', 'M'};
    Put32(b, std::uint32_t(14 + dib.size()));
    Put32(b, 0);
    Put32(b, std::uint32_t(14 + dib.size() - Pixels.size()));
    return b + dib;
}

Bytes Table(int Entries) {
    Bytes t;
    for (int i = 0; i < Entries; ++i)
        t.insert(t.end(), {std::uint8_t(i), std::uint8_t(255 - i), 0x80, 0});
    return t;
}
Bytes Masks(std::uint32_t R, std::uint32_t G, std::uint32_t B) {
    Bytes m;
    Put32(m, R);
    Put32(m, G);
    Put32(m, B);
    return m;
}
Bytes Cut(Bytes B, std::size_t Size) {
    B.resize(Size);
    return B;
}

// Loads G from Data in a memory stream: "" when it loaded, else "<class>: <message>".
// The stream's copy is charged to the memory budget too, so filling it may be what is refused.
std::string LoadFromBytes(plat::TGraphic& G, const Bytes& Data) {
    try {
        plat::TMemoryStream s;
        s.WriteBuffer(Data.data(), std::int64_t(Data.size()));
        s.SetPosition(0);
        G.LoadFromStream(&s);
    } catch (const plat::Exception& e) {
        return e.ClassName() + ": " + e.Message();
    }
    return "";
}

// The reader's outcome under the program's own limits: "TBitmap WxH pfN" or "<class>: <message>".
std::string ReadBmp(const Bytes& Data) {
    plat::TBitmap b;
    if (std::string error = LoadFromBytes(b, Data); !error.empty()) return error;
    if (std::string f = fuzzharness::TouchRows(b, false); !f.empty()) return f;
    return "TBitmap " + fuzzharness::DescribeBitmap(b);
}

std::string ReadIcon(const Bytes& Data) {
    plat::TIcon icon;
    if (std::string error = LoadFromBytes(icon, Data); !error.empty()) return error;
    return "TIcon " + fuzzharness::DescribeBitmap(icon.Image());
}

const std::string kOutOfMemory = std::string("EOutOfMemory: ") + plat::msg::SOutOfMemory;
const std::string kInvalidBitmap = std::string("EInvalidGraphic: ") + plat::msg::SInvalidBitmap;
const std::string kReadError = std::string("EReadError: ") + plat::msg::SReadError;
const std::string kInvalidIcon = std::string("EInvalidGraphic: ") + plat::msg::SInvalidIcon;

struct Case {
    const char* Name;
    Bytes Data;
    std::set<std::string>
        Allowed;  // outcomes that are right; more than one where the format leaves it open
};

// Sizes whose products overflow 32 (or 64) bits must meet the pixel-memory limit, not wrap past it.
TEST(HostileBmp, SizesThatOverflowAreRefusedBeforeAllocating) {
    const Case cases[] = {
        {"width x height wraps to 0 in 32 bits",
         Bmp(65536, 65536, 32, 0, 0, {}, Bytes(64)),
         {kOutOfMemory}},
        {"row size wraps to 4 in 32 bits",
         Bmp(0x40000001, 1, 32, 0, 0, {}, Bytes(64)),
         {kOutOfMemory}},
        {"largest width and height",
         Bmp(0x7FFFFFFF, 0x7FFFFFFF, 24, 0, 0, {}, Bytes(64)),
         {kOutOfMemory}},
        {"top-down largest height",
         Bmp(1000, -0x7FFFFFFF, 8, 0, 0, Table(256), Bytes(64)),
         {kOutOfMemory}},
        {"1-bit just past the limit",
         Bmp(1 << 16, (1 << 17) + 1, 1, 0, 0, Table(2), Bytes(64)),
         {kOutOfMemory}},
        {"RLE8 of a huge picture in a few bytes",
         Bmp(60000, 60000, 8, 1, 0, Table(256), {0, 1}),
         {kOutOfMemory}},
    };
    for (const Case& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string outcome = ReadBmp(c.Data);
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        EXPECT_TRUE(c.Allowed.count(outcome)) << c.Name << ": " << outcome;
        RecordProperty(c.Name, std::to_string(ms) + " ms");
    }
}

// Colour tables and run lengths that claim more than there is, and masks that mean nothing.
TEST(HostileBmp, LyingTablesRunsAndMasksGiveAnErrorOrAPictureNeverAStrayWrite) {
    const Bytes row8(4, 0);
    const std::string pic2x2_8 = "TBitmap 2x2 pf8bit";
    const Case cases[] = {
        // The table is read as the header claims; the file ends inside it.
        {"24-bit with 4 billion table entries",
         Bmp(1, 1, 24, 0, 0xFFFFFFFF, {}, Bytes(4)),
         {kReadError}},
        {"8-bit table claims 200 entries, has 10",
         Bmp(2, 2, 8, 0, 200, Table(10), {}),
         {kReadError}},
        {"8-bit table of 4 billion entries",
         Bmp(2, 2, 8, 0, 0xFFFFFFFF, Table(10), {}),
         {kReadError, kInvalidBitmap}},
        {"8-bit table of 300 entries",
         Bmp(2, 2, 8, 0, 300, Table(300), row8 + row8),
         {kInvalidBitmap, pic2x2_8}},
        {"indices past a 2-entry table",
         Bmp(2, 2, 8, 0, 2, Table(2), Bytes{255, 200, 0, 0, 7, 1, 0, 0}),
         {pic2x2_8}},
        // Runs that go past the row, the bottom or the data.
        {"RLE8 run past the row end",
         Bmp(2, 2, 8, 1, 0, Table(256), {200, 7, 0, 1}),
         {kInvalidBitmap, pic2x2_8}},
        {"RLE8 delta past the bottom",
         Bmp(2, 2, 8, 1, 0, Table(256), {0, 2, 1, 200, 1, 7, 0, 1}),
         {kInvalidBitmap, pic2x2_8}},
        {"RLE8 rows past the bottom",
         Bmp(2, 2, 8, 1, 0, Table(256), {0, 0, 0, 0, 0, 0, 2, 7, 0, 1}),
         {kInvalidBitmap, pic2x2_8}},
        {"RLE8 absolute run past the data",
         Bmp(2, 2, 8, 1, 0, Table(256), {0, 255, 1}),
         {kInvalidBitmap, pic2x2_8}},
        {"RLE4 absolute run longer than the row",
         Bmp(3, 1, 4, 2, 0, Table(16), {0, 9, 0x12, 0x34, 0x56}),
         {kInvalidBitmap, "TBitmap 3x1 pf4bit"}},
        // Masks: zero, all bits, overlapping.
        {"16-bit zero masks",
         Bmp(2, 2, 16, 3, 0, Masks(0, 0, 0), Bytes(8, 0xFF)),
         {kInvalidBitmap, "TBitmap 2x2 pf16bit"}},
        {"32-bit full masks",
         Bmp(2, 2, 32, 3, 0, Masks(~0u, ~0u, ~0u), Bytes(16, 0xAB)),
         {kInvalidBitmap, "TBitmap 2x2 pf32bit"}},
        {"32-bit one full mask",
         Bmp(2, 2, 32, 3, 0, Masks(~0u, 0, 0), Bytes(16, 0xAB)),
         {kInvalidBitmap, "TBitmap 2x2 pf32bit"}},
        {"16-bit mask wider than the pixel",
         Bmp(2, 2, 16, 3, 0, Masks(0xFFFF0000u, 0x7E0, 0x1F), Bytes(8, 0xFF)),
         {kInvalidBitmap, "TBitmap 2x2 pf16bit"}},
    };
    for (const Case& c : cases) {
        const std::string outcome = ReadBmp(c.Data);
        EXPECT_TRUE(c.Allowed.count(outcome)) << c.Name << ": " << outcome;
    }
}

// Pixels a short colour table does not cover show black, not whatever lies past the table.
TEST(HostileBmp, IndicesPastAShortTableShowBlack) {
    const Bytes data = Bmp(2, 1, 8, 0, 2, Table(2), Bytes{1, 200, 0, 0});
    plat::TMemoryStream s;
    s.WriteBuffer(data.data(), std::int64_t(data.size()));
    s.SetPosition(0);
    plat::TBitmap b;
    b.LoadFromStream(&s);
    EXPECT_EQ(b.PixelRGB(0, 0),
              (plat::TRGB{0x80, 254, 1}));  // entry 1 of Table(): blue 1, green 254, red 0x80
    EXPECT_EQ(b.PixelRGB(1, 0), (plat::TRGB{0, 0, 0}));
}

// Cut short: inside the headers or the colour table an EReadError; inside the pixels a picture of
// the full size whose missing rows stay 0.
TEST(HostileBmp, FilesCutShort) {
    const Bytes whole = Bmp(4, 4, 8, 0, 0, Table(256), Bytes(16, 9));
    const std::size_t tableAt = 14 + 40, pixelsAt = tableAt + 1024;
    const Case cases[] = {
        {"inside the file header", Cut(whole, 10), {kReadError}},
        {"inside the info header", Cut(whole, 30), {kReadError}},
        {"inside the colour table", Cut(whole, tableAt + 500), {kReadError}},
        {"at the pixels", Cut(whole, pixelsAt), {"TBitmap 4x4 pf8bit"}},
        {"inside the pixels", Cut(whole, pixelsAt + 6), {"TBitmap 4x4 pf8bit"}},
        {"inside the masks",
         Cut(Bmp(2, 2, 16, 3, 0, Masks(0xF800, 0x7E0, 0x1F), Bytes(8)), 14 + 40 + 6),
         {kReadError}},
    };
    for (const Case& c : cases) {
        const std::string outcome = ReadBmp(c.Data);
        EXPECT_TRUE(c.Allowed.count(outcome)) << c.Name << ": " << outcome;
    }
}

Bytes Icon(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& SizeAndOffset,
           const Bytes& Body, std::uint16_t Count = 0) {
    Bytes b;
    Put16(b, 0);
    Put16(b, 1);
    Put16(b, Count ? Count : std::uint16_t(SizeAndOffset.size()));
    for (const auto& [size, offset] : SizeAndOffset) {
        b.insert(b.end(), {32, 32, 0, 0});
        Put16(b, 1);
        Put16(b, 32);
        Put32(b, size);
        Put32(b, offset);
    }
    return b + Body;
}

TEST(HostileIcon, EntriesThatLieAboutTheirPlaceOrSize) {
    const Bytes good =
        Dib(2, 4, 32, 0, 0, {}, Bytes(2 * 2 * 4 + 2 * 4, 0x40));  // XOR rows, then AND rows
    const std::uint32_t at = 6 + 16;
    const Case cases[] = {
        {"offset and size past the end", Icon({{0xFFFFFFFF, 0xFFFFFFF0}}, good), {kInvalidIcon}},
        // A size past the file's end is read as far as the file goes, as a cut entry is.
        {"size wraps around the offset", Icon({{0xFFFFFFFF, at}}, good), {"TIcon 2x2 pf32bit"}},
        {"65535 entries in a short file", Icon({}, Bytes(10), 65535), {kInvalidIcon}},
        {"entry 2 billion pixels wide",
         Icon({{40 + 16, at}}, Dib(0x7FFFFFFF, 4, 32, 0, 0, {}, Bytes(16))),
         {kInvalidIcon}},
        {"entry cut inside its pixels",
         Icon({{std::uint32_t(good.size() - 10), at}}, Cut(good, good.size() - 10)),
         {kInvalidIcon, "TIcon 2x2 pf32bit"}},
        {"a good entry after a lying one",
         Icon({{0xFFFFFFFF, 0xFFFFFFF0}, {std::uint32_t(good.size()), at + 16}}, good),
         {"TIcon 2x2 pf32bit"}},
    };
    for (const Case& c : cases) {
        const std::string outcome = ReadIcon(c.Data);
        EXPECT_TRUE(c.Allowed.count(outcome)) << c.Name << ": " << outcome;
    }
}

// A stream of a terabyte (as a file too large for memory looks): the given bytes, then zeros.
class TTerabyteStream : public plat::TStream {
public:
    explicit TTerabyteStream(Bytes Head) : head_(std::move(Head)) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override {
        const std::int64_t n = std::max<std::int64_t>(0, std::min(Count, kSize - pos_));
        auto* p = static_cast<std::uint8_t*>(Buffer);
        for (std::int64_t i = 0; i < n; ++i)
            p[i] = pos_ + i < std::int64_t(head_.size()) ? head_[std::size_t(pos_ + i)] : 0;
        pos_ += n;
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t Offset, plat::TSeekOrigin Origin) override {
        const std::int64_t from = Origin == plat::TSeekOrigin::soBeginning ? 0
                                  : Origin == plat::TSeekOrigin::soCurrent ? pos_
                                                                           : kSize;
        return pos_ = std::clamp<std::int64_t>(from + Offset, 0, kSize);
    }
    std::int64_t GetSize() override { return kSize; }

private:
    static constexpr std::int64_t kSize = std::int64_t{1} << 40;
    Bytes head_;
    std::int64_t pos_ = 0;
};

template <class G>
std::string LoadHuge(const Bytes& Head) {
    TTerabyteStream s(Head);
    G g;
    try {
        g.LoadFromStream(&s);
    } catch (const plat::Exception& e) {
        return e.ClassName() + ": " + e.Message();
    } catch (const std::exception& e) {
        return std::string("not a platform error: ") + typeid(e).name();
    }
    return g.ClassName() + " " + std::to_string(g.GetWidth()) + "x" + std::to_string(g.GetHeight());
}

// A file larger than what is left of the memory budget is read only as far as the picture needs
// or is refused with the out-of-memory error before it is read: never a bare std::bad_alloc, and
// never an allocation of the whole (so the sanitizer build runs it too).
TEST(HostileStreams, FilesLargerThanMemory) {
    // A 4 x 4 RLE8 picture that ends after one run, followed by a terabyte of zeros.
    const Bytes rle = Bmp(4, 4, 8, 1, 0, Table(256), {4, 7, 0, 1});
    EXPECT_EQ(LoadHuge<plat::TBitmap>(rle), "TBitmap 4x4");
    const Bytes dib = Dib(2, 4, 32, 0, 0, {}, Bytes(24, 0x40));
    const Bytes ico = Icon({{std::uint32_t(dib.size()), 6 + 16}}, dib);
    EXPECT_EQ(LoadHuge<plat::TIcon>(ico), kOutOfMemory);
    EXPECT_EQ(LoadHuge<jpegpic::TJPEGImage>({0xFF, 0xD8}), kOutOfMemory);
}

// JPEG data encoded by the system from a small bitmap.
Bytes Encoded(int W, int H, bool Progressive) {
    plat::TBitmap b;
    b.Allocate(W, H, plat::pf24bit);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < 3 * W; ++x) b.ScanLine(y)[x] = std::uint8_t(x * 7 + y * 13);
    jpegpic::TJPEGImage j;
    j.Assign(&b);
    j.MultiScan = Progressive;
    plat::TMemoryStream out;
    j.SaveToStream(&out);
    const auto* p = static_cast<const std::uint8_t*>(out.Memory());
    return Bytes(p, p + out.GetSize());
}

std::size_t FindMarker(const Bytes& B, std::uint8_t Marker, std::size_t From = 2) {
    for (std::size_t i = From; i + 1 < B.size(); ++i)
        if (B[i] == 0xFF && B[i + 1] == Marker) return i;
    return std::string::npos;
}

// The frame header claims W x H.
Bytes WithSize(Bytes B, int W, int H) {
    std::size_t sof = FindMarker(B, 0xC0);
    if (sof == std::string::npos) sof = FindMarker(B, 0xC2);
    B[sof + 5] = std::uint8_t(H >> 8);
    B[sof + 6] = std::uint8_t(H);
    B[sof + 7] = std::uint8_t(W >> 8);
    B[sof + 8] = std::uint8_t(W);
    return B;
}

struct DecodeRun {
    std::string Outcome;
    double Ms;
    long PeakKb;
};

// Load and decode in a child process under the program's limits: outcome, time, peak memory.
DecodeRun LoadAndDecode(const Bytes& Data, jpegpic::TJPEGScaleRatio Scale, bool Staged = false) {
    const corpus::Measured m = corpus::MeasureInChild([&]() -> std::string {
        testsupport::LimitsScope limits{plat::Limits{}};
        jpegpic::TJPEGImage j;
        j.SetScaleRatio(Scale);
        j.StagedDisplay = Staged;
        if (std::string error = LoadFromBytes(j, Data); !error.empty()) return "load " + error;
        try {
            return "decoded " + fuzzharness::DescribeBitmap(*j.EnsureBitmap());
        } catch (const plat::Exception& e) {
            return e.ClassName() + ": " + e.Message();
        }
    });
    return {m.Outcome, m.Milliseconds, m.PeakKilobytes};
}

constexpr long kFiftyMb = 50 * 1024L;

// A header that claims 65500 x 65500 in a few hundred bytes is refused at once at full size.
TEST(HostileJpeg, HugeHeaderIsRefusedAtOnce) {
    const Bytes huge = WithSize(Encoded(16, 16, false), 65500, 65500);
    const DecodeRun r = LoadAndDecode(huge, jpegpic::Ratio1to1);
    EXPECT_EQ(r.Outcome, kOutOfMemory);
    EXPECT_LT(r.PeakKb, kFiftyMb);
}

// Progressive data needs whole-picture coefficient buffers even for a 1:8 view: 30000 x 30000
// would need 2.7 GB of them. They do not fit in what is left of the memory budget: refused with
// the out-of-memory error before the decode starts. Under a codec limit below the budget, the
// codec's own refusal, error 48.
TEST(HostileJpeg, HugeProgressiveCoefficientBuffersAreRefusedAtOnce) {
    const Bytes huge = WithSize(Encoded(16, 16, true), 30000, 30000);
    for (bool staged : {false, true}) {
        const DecodeRun r = LoadAndDecode(huge, jpegpic::Ratio1to8, staged);
        EXPECT_EQ(r.Outcome, kOutOfMemory) << "staged " << staged;
        EXPECT_LT(r.PeakKb, kFiftyMb) << "staged " << staged;
    }
    const corpus::Measured own = corpus::MeasureInChild([&] {
        testsupport::LimitsScope limits{plat::Limits{}};
        limits->MaxCodecMemory = 256u << 20;
        jpegpic::TJPEGImage j;
        j.SetScaleRatio(jpegpic::Ratio1to8);
        if (std::string error = LoadFromBytes(j, huge); !error.empty()) return "load " + error;
        try {
            j.EnsureBitmap();
        } catch (const plat::Exception& e) {
            return e.ClassName() + ": " + e.Message();
        }
        return std::string("decoded");
    });
    EXPECT_EQ(own.Outcome, "EJPEG: JPEG ｴﾗｰ #48");
}

// The last scan of a progressive picture repeated past the scan limit: the decode stops with the
// scan limit's own code, in jpeg_start_decompress and in the staged loop alike, instead of running
// on. (So small a picture stays within the work budget: the scan limit is what stops it.)
TEST(HostileJpeg, EndlessScansStop) {
    const Bytes base = Encoded(16, 16, true);
    std::size_t lastSos = std::string::npos;
    for (std::size_t at = FindMarker(base, 0xDA); at != std::string::npos;
         at = FindMarker(base, 0xDA, at + 2))
        lastSos = at;
    ASSERT_NE(lastSos, std::string::npos);
    const std::size_t eoi = base.size() - 2;
    const Bytes scan(base.begin() + std::ptrdiff_t(lastSos), base.begin() + std::ptrdiff_t(eoi));
    Bytes endless(base.begin(), base.begin() + std::ptrdiff_t(eoi));
    for (int i = 0; i < 5000; ++i) endless = endless + scan;
    endless = endless + Bytes{0xFF, 0xD9};

    for (bool staged : {false, true}) {
        const DecodeRun r = LoadAndDecode(endless, jpegpic::Ratio1to1, staged);
        EXPECT_EQ(r.Outcome, "EJPEG: JPEG ｴﾗｰ #2000") << "staged " << staged;
        std::cout << "5001 scans, staged " << staged << ": " << r.Outcome << " in " << r.Ms
                  << " ms\n";
    }
}

// Cut short anywhere after the header, JPEG data still gives the whole picture, without an error.
TEST(HostileJpeg, DataCutShortStillDecodes) {
    for (bool progressive : {false, true}) {
        const Bytes whole = Encoded(40, 24, progressive);
        const std::size_t sos = FindMarker(whole, 0xDA);
        for (std::size_t size : {sos + 20, (sos + whole.size()) / 2, whole.size() - 2}) {
            EXPECT_EQ(corpus::DecodeJpegBytes(Cut(whole, size)),
                      "1:1 40x24 pf24bit | 1:8 5x3 pf24bit | gray 40x24 pf8bit")
                << (progressive ? "progressive" : "baseline") << " cut at " << size << " of "
                << whole.size();
        }
    }
}

// The two public files of this kind: refused within 50 MB (the time is printed: aim 50 ms).
TEST(HostileJpeg, PublicHugeHeadersAreRefusedSmall) {
    const std::string root = testinputs::DataDir();
    REQUIRE_TEST_DATA();
    const struct {
        const char* File;
        jpegpic::TJPEGScaleRatio Scale;
        const char* Outcome;
    } cases[] = {
        // 613 bytes, progressive, claims 49157 x 27397
        {"imagetestsuite/jpg/6903d4538fd33c8fd0ded32cb30d618e.jpg", jpegpic::Ratio1to1,
         "EOutOfMemory: ﾒﾓﾘが足りません"},
        {"imagetestsuite/jpg/6903d4538fd33c8fd0ded32cb30d618e.jpg", jpegpic::Ratio1to8,
         "EOutOfMemory: ﾒﾓﾘが足りません"},
        // 186 bytes, claims 65535 x 65535: past the codec's own largest dimension
        {"jpeg-decoder/tests/crashtest/images/max_size.jpg", jpegpic::Ratio1to1,
         "load EJPEG: JPEG ｴﾗｰ #40"},
    };
    for (const auto& c : cases) {
        const DecodeRun r = LoadAndDecode(corpus::ReadFile(root + "/" + c.File), c.Scale);
        EXPECT_EQ(r.Outcome, c.Outcome) << c.File;
        EXPECT_LT(r.PeakKb, kFiftyMb) << c.File;
        std::cout << c.File << " at 1/" << (1 << c.Scale) << ": " << r.Outcome << " in " << r.Ms
                  << " ms, " << r.PeakKb / 1024.0 << " MB\n";
    }
}

// ---------------------------------------------------------------------------------------------
// Files that cost more than they hold, one generated case per class, each with its outcome and a
// bound on the memory it may take. Built here from markers, with tables small enough to write by
// hand: every DC difference is 0 (a 1-bit code) and every AC band is empty (end-of-band runs).

void Marker(Bytes& B, std::uint8_t M, const Bytes& Body) {
    B.insert(B.end(),
             {0xFF, M, std::uint8_t((Body.size() + 2) >> 8), std::uint8_t(Body.size() + 2)});
    B.insert(B.end(), Body.begin(), Body.end());
}

// Entropy-coded bits, with a 0 byte stuffed after each 0xFF.
class BitWriter {
public:
    void Put(std::uint32_t Bits, int Count) {
        for (int i = Count - 1; i >= 0; --i) {
            acc_ = std::uint8_t(acc_ << 1 | ((Bits >> i) & 1));
            if (++n_ == 8) Flush();
        }
    }
    Bytes Finish() {
        while (n_ != 0) Put(1, 1);  // pad with 1s
        return std::move(out_);
    }

private:
    void Flush() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0);
        acc_ = 0;
        n_ = 0;
    }
    Bytes out_;
    std::uint8_t acc_ = 0;
    int n_ = 0;
};

struct Frame {
    int W, H;
    int Components = 1;  // 1 gray, 3 YCbCr 4:2:0, 4 CMYK (Adobe marker)
    bool Progressive = false;
};

// SOI, tables and the frame header; Components 3 samples 4:2:0.
Bytes FrameHeader(const Frame& F) {
    Bytes b = {0xFF, 0xD8};
    if (F.Components == 4)
        Marker(b, 0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});  // no transform
    Bytes dqt = {0};
    dqt.insert(dqt.end(), 64, 1);
    Marker(b, 0xDB, dqt);
    Bytes sof = {8,
                 std::uint8_t(F.H >> 8),
                 std::uint8_t(F.H),
                 std::uint8_t(F.W >> 8),
                 std::uint8_t(F.W),
                 std::uint8_t(F.Components)};
    for (int c = 0; c < F.Components; ++c)
        sof.insert(sof.end(), {std::uint8_t(c + 1),
                               std::uint8_t(F.Components == 3 && c == 0 ? 0x22 : 0x11), 0});
    Marker(b, F.Progressive ? 0xC2 : 0xC0, sof);
    // DC table 0: one 1-bit code, difference category 0. AC table 0: 4-bit codes for the 15
    // end-of-band runs (EOB0..EOB14), and EOB itself is EOB0.
    Bytes dht = {0x00, 1};
    dht.insert(dht.end(), 15, 0);
    dht.push_back(0);
    Bytes ac = {0x10, 0, 0, 0, 15};
    ac.insert(ac.end(), 12, 0);
    for (int k = 0; k < 15; ++k) ac.push_back(std::uint8_t(k << 4));
    dht.insert(dht.end(), ac.begin(), ac.end());
    Marker(b, 0xC4, dht);
    return b;
}

Bytes ScanHeader(int Components, int Ss, int Se, int Ah = 0, int Al = 0) {
    Bytes sos = {std::uint8_t(Components)};
    for (int c = 0; c < Components; ++c) sos.insert(sos.end(), {std::uint8_t(c + 1), 0x00});
    sos.insert(sos.end(), {std::uint8_t(Ss), std::uint8_t(Se), std::uint8_t(Ah << 4 | Al)});
    Bytes b;
    Marker(b, 0xDA, sos);
    return b;
}

// A header that claims F and holds nothing else: the data ends at the first scan.
Bytes HeaderOnly(const Frame& F) {
    Bytes b = FrameHeader(F);
    const Bytes sos =
        F.Progressive ? ScanHeader(F.Components, 0, 0) : ScanHeader(F.Components, 0, 63);
    return b + sos;
}

// A header that claims F (4:2:0 colour) with a restart marker after every MCU row, all of them
// there and in turn, and no data between them: a picture the decode might cut into strips.
Bytes EmptyRestartIntervals(const Frame& F) {
    Bytes b = FrameHeader(F);
    const int mcusPerRow = (F.W + 15) / 16, mcuRows = (F.H + 15) / 16;
    Marker(b, 0xDD, {std::uint8_t(mcusPerRow >> 8), std::uint8_t(mcusPerRow)});
    b = b + ScanHeader(F.Components, 0, 63);
    for (int i = 0; i + 1 < mcuRows; ++i) b = b + Bytes{0xFF, std::uint8_t(0xD0 + i % 8)};
    return b + Bytes{0xFF, 0xD9};
}

// An AC scan's data that ends the band of every one of Blocks blocks (runs of at most 32767).
Bytes EndOfBandRuns(std::uint64_t Blocks) {
    BitWriter runs;
    for (std::uint64_t left = Blocks; left > 0;) {
        const std::uint64_t run = std::min<std::uint64_t>(left, 32767);
        const int k = std::bit_width(run) - 1;
        runs.Put(std::uint32_t(k), 4);
        runs.Put(std::uint32_t(run - (std::uint64_t{1} << k)), k);
        left -= run;
    }
    return runs.Finish();
}

// A gray progressive picture: a DC scan, then Scans full-picture AC scans that each hold only
// end-of-band runs (a few bytes per scan for any size), then the end. Repeated: every AC scan
// sends coefficients 1-63 again at full precision; else the first sends them at bit 13 and each
// later one refines them by a bit, as a valid progression may (at most 14 such scans).
Bytes FullScans(int W, int H, int Scans, bool Repeated) {
    Bytes b = FrameHeader({W, H, 1, true});
    const std::uint64_t blocks = std::uint64_t((W + 7) / 8) * std::uint64_t((H + 7) / 8);
    b = b + ScanHeader(1, 0, 0);
    BitWriter dc;
    for (std::uint64_t i = 0; i < blocks; ++i) dc.Put(0, 1);
    b = b + dc.Finish();
    const Bytes body = EndOfBandRuns(blocks);
    for (int i = 0; i < Scans; ++i) {
        const Bytes header =
            Repeated ? ScanHeader(1, 1, 63) : ScanHeader(1, 1, 63, i == 0 ? 0 : 14 - i, 13 - i);
        b = b + header + body;
    }
    return b + Bytes{0xFF, 0xD9};
}

// A gray progressive picture that a valid script could send: a DC scan, then Scans scans of one
// AC coefficient each, every one new (end-of-band runs only, so each a few bytes).
Bytes OneCoefficientScans(int W, int H, int Scans) {
    const Bytes twoScans = FullScans(W, H, 0, false);  // the frame and the DC scan
    Bytes b(twoScans.begin(), twoScans.end() - 2);
    const std::uint64_t blocks = std::uint64_t((W + 7) / 8) * std::uint64_t((H + 7) / 8);
    const Bytes body = EndOfBandRuns(blocks);
    for (int i = 1; i <= Scans; ++i) b = b + ScanHeader(1, i, i) + body;
    return b + Bytes{0xFF, 0xD9};
}

// A gray progressive picture whose every scan sends something new, as a valid script may: a DC
// scan, each AC coefficient alone at bit 1, then the last bit of the first Refined of them.
Bytes NewBitScans(int W, int H, int Refined) {
    const Bytes twoScans = FullScans(W, H, 0, false);  // the frame and the DC scan
    Bytes b(twoScans.begin(), twoScans.end() - 2);
    const std::uint64_t blocks = std::uint64_t((W + 7) / 8) * std::uint64_t((H + 7) / 8);
    const Bytes body = EndOfBandRuns(blocks);
    for (int k = 1; k <= 63; ++k) b = b + ScanHeader(1, k, k, 0, 1) + body;
    for (int k = 1; k <= Refined; ++k) b = b + ScanHeader(1, k, k, 1, 0) + body;
    return b + Bytes{0xFF, 0xD9};
}

struct Setting {
    jpegpic::TJPEGScaleRatio Scale = jpegpic::Ratio1to1;
    bool Staged = false;
    bool Depth8 = false;
    bool Gray = false;
};

std::string Describe(const Setting& S) {
    return "1:" + std::to_string(1 << S.Scale) + (S.Staged ? " staged" : "") +
           (S.Depth8 ? " 8-bit" : "") + (S.Gray ? " gray" : "");
}

// Load and decode in a child process under the default limits (the budget given, when given).
DecodeRun Decode(const Bytes& Data, const Setting& S, std::uint64_t Budget = 0) {
    const corpus::Measured m = corpus::MeasureInChild([&]() -> std::string {
        testsupport::LimitsScope limits{plat::Limits{}};
        if (Budget) plat::SetMemoryLimit(Budget);
        jpegpic::TJPEGImage j;
        j.SetScaleRatio(S.Scale);
        j.StagedDisplay = S.Staged;
        if (S.Depth8) j.OutputDepth = jpegpic::Depth8;
        if (S.Gray) j.SetGrayscaleMode(true);
        if (std::string error = LoadFromBytes(j, Data); !error.empty()) return "load " + error;
        try {
            return "decoded " + fuzzharness::DescribeBitmap(*j.EnsureBitmap());
        } catch (const plat::Exception& e) {
            return e.ClassName() + ": " + e.Message();
        }
    });
    return {m.Outcome, m.Milliseconds, m.PeakKilobytes};
}

std::vector<Setting> EverySetting() {
    std::vector<Setting> all;
    for (auto scale :
         {jpegpic::Ratio1to1, jpegpic::Ratio1to2, jpegpic::Ratio1to4, jpegpic::Ratio1to8}) {
        all.push_back({scale, false, false, false});
        all.push_back({scale, false, true, false});
        all.push_back({scale, false, false, true});
        all.push_back({scale, true, false, false});
    }
    return all;
}

// Each class of file that costs more than it holds, under the default limits, at every scale and
// output depth, in gray and staged: the outcome, and the memory it took. (Times are printed: the
// aim is under a second each.)
TEST(HostileJpeg, FilesThatCostMoreThanTheyHoldStopWithinTheBudgets) {
    // A bitmap allocated before the data is found empty costs nothing resident, except under the
    // sanitizer, whose shadow of it adds an eighth of its size.
    const long refusedKb = kFiftyMb + (corpus::kSanitizedBuild ? 160 * 1024 : 0);
    static const std::string workBudget = "EJPEG: JPEG ｴﾗｰ #2001";
    struct File {
        const char* Name;
        Bytes Data;
        // The outcome at each setting of EverySetting(), or one for all.
        std::function<std::string(const Setting&)> Outcome;
        long MaxKb;
    };
    const File files[] = {
        // Scans beyond what a picture needs: stopped by the scan work, at any setting.
        {"4000x4000 gray, 1000 full-picture scans", FullScans(4000, 4000, 1000, true),
         [&](const Setting&) { return workBudget; }, 64 * 1024L},
        // ... even when each scan adds a bit, as a valid progression may: 15 full scans.
        {"4000x4000 gray, every coefficient in 14 bits", FullScans(4000, 4000, 14, false),
         [&](const Setting&) { return workBudget; }, 64 * 1024L},
        // Refused from the scan headers alone, before the 512 MB of coefficient buffers (and,
        // staged, the bitmap) are made.
        {"16000x16000 gray, 1000 full-picture scans", FullScans(16000, 16000, 1000, true),
         [&](const Setting&) { return workBudget; }, kFiftyMb},
        {"16000x16000 gray, every coefficient in 14 bits", FullScans(16000, 16000, 14, false),
         [&](const Setting&) { return workBudget; }, kFiftyMb},
        // Scans that each send something new, but cost far more than plain decodes of the
        // picture: 121 of them over every block.
        {"4000x4000 gray, 121 scans of one new coefficient or bit each",
         NewBitScans(4000, 4000, 57), [&](const Setting&) { return workBudget; }, 64 * 1024L},
        // Within the scan work, its staged passes within their bound: decoded.
        {"4000x4000 gray, 14 scans of one coefficient each", OneCoefficientScans(4000, 4000, 14),
         [&](const Setting& s) {
             return "decoded " + std::to_string(4000 >> s.Scale) + "x" +
                    std::to_string(4000 >> s.Scale) + " pf8bit";
         },
         128 * 1024L},
        // Coefficient buffers for the whole picture do not fit beside the bitmap.
        {"progressive 4:2:0 header 18900x18900", HeaderOnly({18900, 18900, 3, true}),
         [&](const Setting&) { return kOutOfMemory; }, refusedKb},
        // The data ends at once: refused when the first read finds nothing, except the two-pass
        // colour quantiser's whole-picture buffer, which does not fit first.
        {"baseline header 18900x18900", HeaderOnly({18900, 18900, 3, false}),
         [&](const Setting& s) {
             return s.Depth8 && !s.Staged && s.Scale == jpegpic::Ratio1to1 ? kOutOfMemory
                                                                           : workBudget;
         },
         refusedKb},
        // ... and so when its scan data ends at once at an end-of-image marker, not at the
        // file's end.
        {"baseline header 18900x18900 and the end-of-image marker",
         HeaderOnly({18900, 18900, 3, false}) + Bytes{0xFF, 0xD9},
         [&](const Setting& s) {
             return s.Depth8 && !s.Staged && s.Scale == jpegpic::Ratio1to1 ? kOutOfMemory
                                                                           : workBudget;
         },
         refusedKb},
        // ... and so when the scan's data is its restart markers alone, which the strips leave
        // to the one-thread decode before they start.
        {"baseline 18900x18900, restart markers with nothing between them",
         EmptyRestartIntervals({18900, 18900, 3, false}),
         [&](const Setting& s) {
             return s.Depth8 && !s.Staged && s.Scale == jpegpic::Ratio1to1 ? kOutOfMemory
                                                                           : workBudget;
         },
         refusedKb},
        // Full size past the pixel limit; reduced, past 4 times it or empty.
        {"CMYK header 65500x65500", HeaderOnly({65500, 65500, 4, false}),
         [&](const Setting& s) {
             if (s.Scale == jpegpic::Ratio1to1) return kOutOfMemory;
             if (s.Scale == jpegpic::Ratio1to2 && !s.Depth8 && !s.Gray) return kOutOfMemory;
             return workBudget;
         },
         refusedKb},
    };
    for (const File& f : files) {
        for (const Setting& st : EverySetting()) {
            SCOPED_TRACE(std::string(f.Name) + ", " + Describe(st));
            const DecodeRun r = Decode(f.Data, st);
            EXPECT_EQ(r.Outcome, f.Outcome(st));
            EXPECT_LT(r.PeakKb, f.MaxKb);
            std::cout << f.Name << " (" << f.Data.size() << " bytes), " << Describe(st) << ": "
                      << r.Outcome << " in " << r.Ms << " ms, " << r.PeakKb / 1024 << " MB\n";
        }
    }
}

// A staged decode of a large picture of few scans ends with the plain decode's picture, under the
// final pass's colour map as palette (the one-pass quantiser's map became it at the first pass).
TEST(HostileJpeg, StagedDecodeOfALargePictureEndsWithThePlainPicture) {
    const Bytes data = OneCoefficientScans(4000, 4000, 2);
    // The palette and the pixels, hashed.
    const auto hash = [](plat::TBitmap& B) {
        plat::PALETTEENTRY entries[256] = {};
        const unsigned n = plat::GetPaletteEntries(B.GetPalette(), 0, 256, entries);
        std::uint64_t h = 1469598103934665603ull;
        const auto add = [&](const std::uint8_t* p, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) h = (h ^ p[i]) * 1099511628211ull;
        };
        add(reinterpret_cast<const std::uint8_t*>(entries), n * sizeof(plat::PALETTEENTRY));
        for (int y = 0; y < B.Height(); ++y)
            add(std::as_const(B).ScanLine(y), std::size_t(B.Width()));
        return std::to_string(n) + " colours, " + std::to_string(h);
    };
    std::string outcome[2];
    for (bool staged : {false, true}) {
        jpegpic::TJPEGImage j;
        j.SpeedMode =
            jpegpic::FavorSpeed;  // one-pass quantiser: no colour map chosen at the final pass
        j.StagedDisplay = staged;
        ASSERT_EQ(LoadFromBytes(j, data), "");
        const auto bitmap = j.EnsureBitmap();
        ASSERT_EQ(fuzzharness::DescribeBitmap(*bitmap), "4000x4000 pf8bit");
        outcome[staged] = hash(*bitmap);
    }
    EXPECT_EQ(outcome[true], outcome[false]);
    EXPECT_EQ(outcome[false].rfind("236 colours", 0), 0u) << outcome[false];
}

// The scan headers are counted before decoding only where the codec reads scans: not inside a
// segment (an APP1 block that holds scans, as an embedded preview may) nor after the end of
// image, so neither is refused by the scan limit.
TEST(HostileJpeg, ScanHeadersCountOnlyWhereTheCodecReadsThem) {
    const Bytes base = Encoded(64, 64, true);
    const std::size_t firstSos = FindMarker(base, 0xDA), eoi = base.size() - 2;
    const Bytes scans(base.begin() + std::ptrdiff_t(firstSos), base.begin() + std::ptrdiff_t(eoi));
    int perCopy = 0;
    for (std::size_t at = FindMarker(scans, 0xDA, 0); at != std::string::npos;
         at = FindMarker(scans, 0xDA, at + 2))
        ++perCopy;
    ASSERT_GT(perCopy, 1);
    const int copies = 1100 / perCopy + 1;  // past the scan limit of 1000
    Bytes inSegment(base.begin(), base.begin() + 2);
    for (int left = copies; left > 0;) {
        Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
        for (; left > 0 && app1.size() + scans.size() <= 65533; --left) app1 = app1 + scans;
        Marker(inSegment, 0xE1, app1);
    }
    inSegment.insert(inSegment.end(), base.begin() + 2, base.end());
    Bytes appended = base;
    for (int i = 0; i < copies; ++i) appended = appended + scans;
    for (const Bytes* data : std::initializer_list<const Bytes*>{&inSegment, &appended}) {
        for (bool staged : {false, true}) {
            const DecodeRun r = LoadAndDecode(*data, jpegpic::Ratio1to1, staged);
            EXPECT_EQ(r.Outcome, "decoded 64x64 pf24bit")
                << (data == &inSegment ? "in segments" : "appended") << (staged ? ", staged" : "");
        }
    }
}

// The same work budget leaves a normal progressive picture alone at every setting.
TEST(HostileJpeg, NormalProgressivePictureStaysWithinTheBudgets) {
    const Bytes normal = Encoded(640, 480, true);
    for (const Setting& st : EverySetting()) {
        const DecodeRun r = Decode(normal, st);
        EXPECT_EQ(r.Outcome.rfind("decoded " + std::to_string(640 >> st.Scale) + "x", 0), 0u)
            << Describe(st) << ": " << r.Outcome;
    }
}

// The input counts against the budget: a file larger than what is left is refused before it is
// read (a sparse 3 GiB file under a 16 MiB budget takes no memory); exactly what is left loads,
// and then the bitmap has no room.
TEST(HostileJpeg, InputIsChargedToTheBudgetUpToItsEdge) {
    const Bytes data = Encoded(64, 64, false);
    const std::string file = testing::TempDir() + "hostile-sparse-3g.jpg";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        ASSERT_EQ(ftruncate(fileno(f), off_t{3} << 30), 0);
        std::fclose(f);
    }
    const corpus::Measured sparse = corpus::MeasureInChild([&] {
        plat::SetMemoryLimit(16u << 20);
        jpegpic::TJPEGImage j;
        try {
            j.LoadFromFile(file);
        } catch (const plat::Exception& e) {
            return e.ClassName() + ": " + e.Message();
        }
        return std::string("loaded");
    });
    std::remove(file.c_str());
    EXPECT_EQ(sparse.Outcome, kOutOfMemory);
    EXPECT_LT(sparse.PeakKilobytes, kFiftyMb);

    // Outcome and how far the source was read, with Slack bytes over the data's size left.
    const auto atEdge = [&](std::int64_t Slack) {
        return corpus::MeasureInChild([&] {
                   plat::TMemoryStream s;  // charged too: made first, then the edge set
                   s.WriteBuffer(data.data(), std::int64_t(data.size()));
                   s.SetPosition(0);
                   testsupport::LimitsScope limits{plat::Limits{}};
                   limits->MaxMemory = std::uint64_t(std::int64_t(plat::MemoryInUse()) +
                                                     std::int64_t(data.size()) + Slack);
                   jpegpic::TJPEGImage j;
                   std::string outcome = "decoded";
                   try {
                       j.LoadFromStream(&s);
                       j.EnsureBitmap();
                   } catch (const plat::Exception& e) {
                       outcome = e.ClassName() + ": " + e.Message();
                   }
                   return outcome + ", read " + std::to_string(s.GetPosition());
               })
            .Outcome;
    };
    const std::string all = std::to_string(data.size());
    EXPECT_EQ(atEdge(-1), kOutOfMemory + ", read 0");
    // The bytes fit; the header read's own working memory does not.
    EXPECT_EQ(atEdge(0), kOutOfMemory + ", read " + all);
    EXPECT_EQ(atEdge(1 << 20), "decoded, read " + all);
}

// A 1024 x 1024 PNG whose pixel data decodes to its last row and then fails its checksum: the
// costliest entry an icon can name that still fails.
Bytes PngFailingAtItsEnd() {
    const auto chunk = [](Bytes& Out, const char* Type, const Bytes& Data, bool Spoil) {
        const auto be32 = [&](std::uint32_t V) {
            Out.insert(Out.end(), {std::uint8_t(V >> 24), std::uint8_t(V >> 16),
                                   std::uint8_t(V >> 8), std::uint8_t(V)});
        };
        be32(std::uint32_t(Data.size()));
        const std::size_t from = Out.size();
        Out.insert(Out.end(), Type, Type + 4);
        Out.insert(Out.end(), Data.begin(), Data.end());
        const uLong crc = crc32(0, Out.data() + from, uInt(Out.size() - from));
        be32(std::uint32_t(crc) ^ (Spoil ? 1u : 0u));
    };
    Bytes raw;
    for (int y = 0; y < 1024; ++y) {
        raw.push_back(0);  // no filter
        for (int x = 0; x < 1024; ++x)
            raw.insert(raw.end(), {std::uint8_t(x), std::uint8_t(y), 7, 255});
    }
    uLongf packedSize = compressBound(uLong(raw.size()));
    Bytes packed(packedSize);
    EXPECT_EQ(compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 6), Z_OK);
    packed.resize(packedSize);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    chunk(png, "IHDR", {0, 0, 4, 0, 0, 0, 4, 0, 8, 6, 0, 0, 0}, false);
    chunk(png, "IDAT", packed, true);
    chunk(png, "IEND", {}, false);
    return png;
}

// An icon directory of 65535 entries that all name one 1024 x 1024 PNG which fails at its end:
// the image is decoded once, not 65535 times.
TEST(HostileIcon, DirectoryOfEntriesNamingOneBrokenImageIsDecodedOnce) {
    const Bytes png = PngFailingAtItsEnd();
    const std::uint32_t at = 6 + 16 * 65535;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries(65535,
                                                                 {std::uint32_t(png.size()), at});
    const Bytes bomb = Icon(entries, png);
    // A single entry of the same image: the same outcome, for the same reason.
    ASSERT_EQ(ReadIcon(Icon({{std::uint32_t(png.size()), 6 + 16}}, png)), kInvalidIcon);
    const corpus::Measured m = corpus::MeasureInChild([&] { return ReadIcon(bomb); });
    EXPECT_EQ(m.Outcome, kInvalidIcon);
    EXPECT_LT(m.PeakKilobytes, kFiftyMb);
    std::cout << "icon directory bomb (" << bomb.size() << " bytes): " << m.Outcome << " in "
              << m.Milliseconds << " ms, " << m.PeakKilobytes / 1024 << " MB\n";
}

// The codec's working memory is charged while it decodes (here the coefficient buffers of a
// progressive picture, 3 MiB, beside the bitmap's 3 MiB) and given back with the run, as the
// bitmap's is with the picture.
TEST(HostileJpeg, CodecMemoryIsChargedWhileItDecodes) {
    const Bytes data = Encoded(1024, 1024, true);
    const std::uint64_t base = plat::MemoryInUse();
    std::uint64_t peak = 0;
    {
        // A clock that moves 700 ms at every reading, so that every progress step notifies.
        testsupport::DrivenClock clock(0, 700);
        jpegpic::TJPEGImage j;
        ASSERT_EQ(LoadFromBytes(j, data), "");
        j.OnProgress = [&](plat::TObject*, plat::TProgressStage, std::uint8_t, bool,
                           const plat::TRect&,
                           const std::string&) { peak = std::max(peak, plat::MemoryInUse()); };
        j.EnsureBitmap();
        EXPECT_GE(peak - base, data.size() + (6u << 20));
        EXPECT_LT(plat::MemoryInUse() - base,
                  data.size() + (4u << 20));  // the bytes and the bitmap
    }
    EXPECT_EQ(plat::MemoryInUse(), base);
}

// Decodes on several threads share the one budget: each either decodes or is refused with the
// out-of-memory error (the refusal a converter retries when it runs alone), and every charge is
// given back.
TEST(HostileJpeg, DecodesOnSeveralThreadsShareTheBudget) {
    const Bytes data = Encoded(1024, 1024, true);
    testsupport::LimitsScope limits(plat::Limits{});
    const std::uint64_t base = plat::MemoryInUse();
    limits->MaxMemory = base + (16u << 20);  // about two decodes at once
    std::atomic<int> decoded{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    threads.reserve(6);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                jpegpic::TJPEGImage j;
                const std::string loaded = LoadFromBytes(j, data);
                if (loaded == kOutOfMemory) {
                    ++refused;
                    continue;
                }
                try {
                    if (loaded.empty() && j.EnsureBitmap()->Height() == 1024) {
                        ++decoded;
                        continue;
                    }
                } catch (const plat::EOutOfMemory&) {
                    ++refused;
                    continue;
                } catch (...) {}
                ++other;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::cout << "6 threads x 4 decodes: " << decoded << " decoded, " << refused << " refused\n";
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(decoded.load(), 0);
    EXPECT_EQ(decoded + refused, 24);
    EXPECT_EQ(plat::MemoryInUse(), base);
}

}  // namespace
