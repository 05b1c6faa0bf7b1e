// One regression test per class of hostile file that breaks readers of these formats elsewhere:
// sizes that overflow, colour tables and run lengths that lie, zero and full masks, files cut
// short, huge JPEG headers, huge progressive coefficient buffers and endless scans. Fixtures are
// built here byte by byte (or encoded by the system and then patched), so each shows its fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cstring>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "corpus_support.h"
#include "fuzz/harness.h"
#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/icon.h"
#include "platform/limits.h"

namespace {

using corpus::Bytes;


void Put16(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, v);
    Put16(b, v >> 16);
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 40-byte-header DIB: info header, then Extra (masks and colour table), then Pixels.
Bytes Dib(std::int32_t W, std::int32_t H, std::uint16_t Bits, std::uint32_t Compression, std::uint32_t ColorsUsed,
          const Bytes& Extra, const Bytes& Pixels) {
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

Bytes Bmp(std::int32_t W, std::int32_t H, std::uint16_t Bits, std::uint32_t Compression, std::uint32_t ColorsUsed,
          const Bytes& Extra, const Bytes& Pixels) {
    const Bytes dib = Dib(W, H, Bits, Compression, ColorsUsed, Extra, Pixels);
    Bytes b = {'B', 'M'};
    Put32(b, std::uint32_t(14 + dib.size()));
    Put32(b, 0);
    Put32(b, std::uint32_t(14 + dib.size() - Pixels.size()));
    return b + dib;
}

Bytes Table(int Entries) {
    Bytes t;
    for (int i = 0; i < Entries; ++i) t.insert(t.end(), {std::uint8_t(i), std::uint8_t(255 - i), 0x80, 0});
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
std::string LoadFromBytes(plat::TGraphic& G, const Bytes& Data) {
    plat::TMemoryStream s;
    s.WriteBuffer(Data.data(), std::int64_t(Data.size()));
    s.SetPosition(0);
    try {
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
    std::set<std::string> Allowed;  // outcomes that are right; more than one where the format leaves it open
};

// Sizes whose products overflow 32 (or 64) bits must meet the pixel-memory limit, not wrap past it.
TEST(HostileBmp, SizesThatOverflowAreRefusedBeforeAllocating) {
    const Case cases[] = {
        {"width x height wraps to 0 in 32 bits", Bmp(65536, 65536, 32, 0, 0, {}, Bytes(64)), {kOutOfMemory}},
        {"row size wraps to 4 in 32 bits", Bmp(0x40000001, 1, 32, 0, 0, {}, Bytes(64)), {kOutOfMemory}},
        {"largest width and height", Bmp(0x7FFFFFFF, 0x7FFFFFFF, 24, 0, 0, {}, Bytes(64)), {kOutOfMemory}},
        {"top-down largest height", Bmp(1000, -0x7FFFFFFF, 8, 0, 0, Table(256), Bytes(64)), {kOutOfMemory}},
        {"1-bit just past the limit", Bmp(1 << 16, (1 << 17) + 1, 1, 0, 0, Table(2), Bytes(64)), {kOutOfMemory}},
        {"RLE8 of a huge picture in a few bytes", Bmp(60000, 60000, 8, 1, 0, Table(256), {0, 1}), {kOutOfMemory}},
    };
    for (const Case& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string outcome = ReadBmp(c.Data);
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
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
        {"24-bit with 4 billion table entries", Bmp(1, 1, 24, 0, 0xFFFFFFFF, {}, Bytes(4)), {kReadError}},
        {"8-bit table claims 200 entries, has 10", Bmp(2, 2, 8, 0, 200, Table(10), {}), {kReadError}},
        {"8-bit table of 4 billion entries", Bmp(2, 2, 8, 0, 0xFFFFFFFF, Table(10), {}), {kReadError, kInvalidBitmap}},
        {"8-bit table of 300 entries", Bmp(2, 2, 8, 0, 300, Table(300), row8 + row8), {kInvalidBitmap, pic2x2_8}},
        {"indices past a 2-entry table", Bmp(2, 2, 8, 0, 2, Table(2), Bytes{255, 200, 0, 0, 7, 1, 0, 0}), {pic2x2_8}},
        // Runs that go past the row, the bottom or the data.
        {"RLE8 run past the row end", Bmp(2, 2, 8, 1, 0, Table(256), {200, 7, 0, 1}), {kInvalidBitmap, pic2x2_8}},
        {"RLE8 delta past the bottom", Bmp(2, 2, 8, 1, 0, Table(256), {0, 2, 1, 200, 1, 7, 0, 1}),
         {kInvalidBitmap, pic2x2_8}},
        {"RLE8 rows past the bottom", Bmp(2, 2, 8, 1, 0, Table(256), {0, 0, 0, 0, 0, 0, 2, 7, 0, 1}),
         {kInvalidBitmap, pic2x2_8}},
        {"RLE8 absolute run past the data", Bmp(2, 2, 8, 1, 0, Table(256), {0, 255, 1}), {kInvalidBitmap, pic2x2_8}},
        {"RLE4 absolute run longer than the row", Bmp(3, 1, 4, 2, 0, Table(16), {0, 9, 0x12, 0x34, 0x56}),
         {kInvalidBitmap, "TBitmap 3x1 pf4bit"}},
        // Masks: zero, all bits, overlapping.
        {"16-bit zero masks", Bmp(2, 2, 16, 3, 0, Masks(0, 0, 0), Bytes(8, 0xFF)), {kInvalidBitmap, "TBitmap 2x2 pf16bit"}},
        {"32-bit full masks", Bmp(2, 2, 32, 3, 0, Masks(~0u, ~0u, ~0u), Bytes(16, 0xAB)),
         {kInvalidBitmap, "TBitmap 2x2 pf32bit"}},
        {"32-bit one full mask", Bmp(2, 2, 32, 3, 0, Masks(~0u, 0, 0), Bytes(16, 0xAB)),
         {kInvalidBitmap, "TBitmap 2x2 pf32bit"}},
        {"16-bit mask wider than the pixel", Bmp(2, 2, 16, 3, 0, Masks(0xFFFF0000u, 0x7E0, 0x1F), Bytes(8, 0xFF)),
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
    EXPECT_EQ(b.PixelRGB(0, 0), (plat::TRGB{0x80, 254, 1}));  // entry 1 of Table(): blue 1, green 254, red 0x80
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
        {"inside the masks", Cut(Bmp(2, 2, 16, 3, 0, Masks(0xF800, 0x7E0, 0x1F), Bytes(8)), 14 + 40 + 6), {kReadError}},
    };
    for (const Case& c : cases) {
        const std::string outcome = ReadBmp(c.Data);
        EXPECT_TRUE(c.Allowed.count(outcome)) << c.Name << ": " << outcome;
    }
}

Bytes Icon(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& SizeAndOffset, const Bytes& Body,
           std::uint16_t Count = 0) {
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
    const Bytes good = Dib(2, 4, 32, 0, 0, {}, Bytes(2 * 2 * 4 + 2 * 4, 0x40));  // XOR rows, then AND rows
    const std::uint32_t at = 6 + 16;
    const Case cases[] = {
        {"offset and size past the end", Icon({{0xFFFFFFFF, 0xFFFFFFF0}}, good), {kInvalidIcon}},
        {"size wraps around the offset", Icon({{0xFFFFFFFF, at}}, good), {kInvalidIcon}},
        {"65535 entries in a short file", Icon({}, Bytes(10), 65535), {kInvalidIcon}},
        {"entry 2 billion pixels wide", Icon({{40 + 16, at}}, Dib(0x7FFFFFFF, 4, 32, 0, 0, {}, Bytes(16))), {kInvalidIcon}},
        {"entry cut inside its pixels", Icon({{std::uint32_t(good.size() - 10), at}}, Cut(good, good.size() - 10)),
         {kInvalidIcon, "TIcon 2x2 pf32bit"}},
        {"a good entry after a lying one", Icon({{0xFFFFFFFF, 0xFFFFFFF0}, {std::uint32_t(good.size()), at + 16}}, good),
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

// Memory that cannot be had is the platform's out-of-memory error, never a bare std::bad_alloc:
// a file larger than memory either is read only as far as the picture needs or is refused.
TEST(HostileStreams, FilesLargerThanMemory) {
    // AddressSanitizer ends the process on an allocation it cannot make instead of failing it.
    if (corpus::kSanitizedBuild) GTEST_SKIP() << "allocation failures abort under AddressSanitizer";
    // A 4 x 4 RLE8 picture that ends after one run, followed by a terabyte of zeros.
    const Bytes rle = Bmp(4, 4, 8, 1, 0, Table(256), {4, 7, 0, 1});
    EXPECT_TRUE((std::set<std::string>{"TBitmap 4x4", kOutOfMemory}.count(LoadHuge<plat::TBitmap>(rle))))
        << LoadHuge<plat::TBitmap>(rle);
    const Bytes dib = Dib(2, 4, 32, 0, 0, {}, Bytes(24, 0x40));
    const Bytes ico = Icon({{std::uint32_t(dib.size()), 6 + 16}}, dib);
    EXPECT_TRUE((std::set<std::string>{"TIcon 2x2", kOutOfMemory}.count(LoadHuge<plat::TIcon>(ico))))
        << LoadHuge<plat::TIcon>(ico);
    EXPECT_EQ(LoadHuge<jpegpic::TJPEGImage>({0xFF, 0xD8}),
              std::string("EStreamError: ") + plat::msg::SMemoryStreamError);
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
        plat::CurrentLimits() = plat::Limits{};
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

constexpr long kFiftyMb = 50 * 1024;

// A header that claims 65500 x 65500 in a few hundred bytes is refused at once at full size.
TEST(HostileJpeg, HugeHeaderIsRefusedAtOnce) {
    const Bytes huge = WithSize(Encoded(16, 16, false), 65500, 65500);
    const DecodeRun r = LoadAndDecode(huge, jpegpic::Ratio1to1);
    EXPECT_EQ(r.Outcome, kOutOfMemory);
    EXPECT_LT(r.PeakKb, kFiftyMb);
}

// Progressive data needs whole-picture coefficient buffers even for a 1:8 view: 60000 x 60000
// would need gigabytes, so the codec's memory limit stops it with error 48 before it starts.
TEST(HostileJpeg, HugeProgressiveCoefficientBuffersAreRefusedAtOnce) {
    const Bytes huge = WithSize(Encoded(16, 16, true), 60000, 60000);
    for (bool staged : {false, true}) {
        const DecodeRun r = LoadAndDecode(huge, jpegpic::Ratio1to8, staged);
        EXPECT_EQ(r.Outcome, "EJPEG: JPEG ｴﾗｰ #48") << "staged " << staged;
        EXPECT_LT(r.PeakKb, kFiftyMb) << "staged " << staged;
    }
}

// The last scan of a progressive picture repeated past the scan limit: the decode stops with an
// EJPEG, in jpeg_start_decompress and in the staged loop alike, instead of running on.
TEST(HostileJpeg, EndlessScansStop) {
    const Bytes base = Encoded(16, 16, true);
    std::size_t lastSos = std::string::npos;
    for (std::size_t at = FindMarker(base, 0xDA); at != std::string::npos; at = FindMarker(base, 0xDA, at + 2))
        lastSos = at;
    ASSERT_NE(lastSos, std::string::npos);
    const std::size_t eoi = base.size() - 2;
    const Bytes scan(base.begin() + std::ptrdiff_t(lastSos), base.begin() + std::ptrdiff_t(eoi));
    Bytes endless(base.begin(), base.begin() + std::ptrdiff_t(eoi));
    for (int i = 0; i < 5000; ++i) endless = endless + scan;
    endless = endless + Bytes{0xFF, 0xD9};

    for (bool staged : {false, true}) {
        const DecodeRun r = LoadAndDecode(endless, jpegpic::Ratio1to1, staged);
        EXPECT_EQ(r.Outcome.rfind("EJPEG: ", 0), 0u) << "staged " << staged << ": " << r.Outcome;
        std::cout << "5001 scans, staged " << staged << ": " << r.Outcome << " in " << r.Ms << " ms\n";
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
                << (progressive ? "progressive" : "baseline") << " cut at " << size << " of " << whole.size();
        }
    }
}

// The two public files of this kind: refused within 50 MB (the time is printed: aim 50 ms).
TEST(HostileJpeg, PublicHugeHeadersAreRefusedSmall) {
    const std::string root = corpus::TestDataDir();
    if (root.empty()) GTEST_SKIP() << "no " << PICVIEW_TESTDATA_DIR;
    const struct {
        const char* File;
        jpegpic::TJPEGScaleRatio Scale;
        const char* Outcome;
    } cases[] = {
        // 613 bytes, progressive, claims 49157 x 27397
        {"imagetestsuite/jpg/6903d4538fd33c8fd0ded32cb30d618e.jpg", jpegpic::Ratio1to1, "EOutOfMemory: ﾒﾓﾘが足りません"},
        {"imagetestsuite/jpg/6903d4538fd33c8fd0ded32cb30d618e.jpg", jpegpic::Ratio1to8, "EJPEG: JPEG ｴﾗｰ #48"},
        // 186 bytes, claims 65535 x 65535: past the codec's own largest dimension
        {"jpeg-decoder/tests/crashtest/images/max_size.jpg", jpegpic::Ratio1to1, "load EJPEG: JPEG ｴﾗｰ #40"},
    };
    for (const auto& c : cases) {
        const DecodeRun r = LoadAndDecode(corpus::ReadFile(root + "/" + c.File), c.Scale);
        EXPECT_EQ(r.Outcome, c.Outcome) << c.File;
        EXPECT_LT(r.PeakKb, kFiftyMb) << c.File;
        std::cout << c.File << " at 1/" << (1 << c.Scale) << ": " << r.Outcome << " in " << r.Ms << " ms, "
                  << r.PeakKb / 1024.0 << " MB\n";
    }
}

}  // namespace
