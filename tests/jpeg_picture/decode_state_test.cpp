// What a decode leaves in the picture when it fails, and when a handler changes the picture while
// the decode runs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "decode_support.h"
#include "platform/exceptions.h"
#include "tests/support/bitmap_canvas.h"

using namespace dtest;
using jtest::JpegOptions;
using jtest::LoadJpeg;
using jtest::MakeJpeg;
using jtest::Recorder;

namespace {

// Baseline data whose first component names quantisation table 3, which no DQT defines: the
// header reads, and the decode fails when it starts (JERR_NO_QUANT_TABLE, 6a code 51).
Bytes UndefinedQuantTable() {
    Bytes data = MakeJpeg(40, 24);
    const std::size_t sof = FindMarker(data, 0xC0);
    EXPECT_NE(sof, std::string::npos);
    // After the marker: length, precision, height, width, count, then id, sampling, table.
    data.at(sof + 12) = 3;
    return data;
}

// Progressive data whose last scan has a bad progression parameter: a staged decode writes the
// earlier passes' rows and then fails.
Bytes CorruptLastScan() {
    Bytes data = MakeJpeg(64, 48, {.progressive = true});
    const std::size_t sos = FindMarker(data, 0xDA, CountScans(data) - 1);
    EXPECT_NE(sos, std::string::npos);
    data.at(sos + 5 + std::size_t{2} * data.at(sos + 4) + 1) = 0x7F;  // Se past 63
    return data;
}

struct FailingCase {
    const char* name;
    Bytes (*data)();
    bool staged;
    friend void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.name; }
};

class FailedDecode : public ::testing::TestWithParam<FailingCase> {};

// Drawing shows what the failed decode left without a new error, but handing that bitmap over
// (to a bitmap, as "JPEG→BMP" does, or to the clipboard) raises the decode's error and leaves the
// receiver as it was, also through a copy of the picture. A setting change decodes afresh.
TEST_P(FailedDecode, HandOverRaisesTheDecodeError) {
    const FailingCase& c = GetParam();
    auto j = LoadJpeg(c.data());
    j->StagedDisplay = c.staged;
    plat::TBitmap screen;
    screen.Allocate(8, 8, plat::pf24bit);
    testsupport::TBitmapCanvas canvas(screen);

    const std::optional<int> code =
        jtest::JpegErrorCode([&] { j->Draw(&canvas, plat::Rect(0, 0, 8, 8)); });
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(j->DecodeFailed());
    EXPECT_NO_THROW(j->Draw(&canvas, plat::Rect(0, 0, 8, 8)));

    auto target = jtest::MakeBitmap24(5, 3);
    const std::uint64_t before = target->ImageId();
    EXPECT_EQ(jtest::JpegErrorCode([&] { target->Assign(j.get()); }), code);
    EXPECT_EQ(target->Width(), 5);
    EXPECT_EQ(target->ImageId(), before);

    std::uint16_t format = 0;
    plat::THandle handle = 0;
    plat::HPALETTE palette = 0;
    EXPECT_EQ(jtest::JpegErrorCode([&] { j->SaveToClipboardFormat(format, handle, palette); }),
              code);

    jpegpic::TJPEGImage copy;
    copy.Assign(j.get());
    EXPECT_EQ(jtest::JpegErrorCode([&] { target->Assign(&copy); }), code);

    j->SetGrayscaleMode(true);
    EXPECT_FALSE(j->DecodeFailed());
    EXPECT_EQ(jtest::JpegErrorCode([&] { target->Assign(j.get()); }), code);
    EXPECT_EQ(target->ImageId(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Data, FailedDecode,
    ::testing::Values(FailingCase{"NoBytes", [] { return Bytes{}; }, false},
                      FailingCase{"UndefinedQuantTable", UndefinedQuantTable, false},
                      FailingCase{"CorruptLastScanStaged", CorruptLastScan, true}),
    [](const auto& row) { return std::string(row.param.name); });

// The codes the two single-pass failures give: the empty input's and the missing table's.
TEST(FailedDecodeCodes, EmptyDataAndUndefinedTable) {
    auto empty = LoadJpeg({});
    EXPECT_EQ(jtest::JpegErrorCode([&] { empty->EnsureBitmap(); }), 41);
    auto table = LoadJpeg(UndefinedQuantTable());
    EXPECT_EQ(table->Width(), 40);  // the header was read
    EXPECT_EQ(jtest::JpegErrorCode([&] { table->EnsureBitmap(); }), 51);
    EXPECT_TRUE(table->CachedBitmap()->Empty());
}

// A cancel is not a failure: the partial bitmap is handed over.
TEST(FailedDecodeCodes, CancelledDecodeHandsOverItsRows) {
    auto j = LoadJpeg(MakeJpeg(64, 400));
    Recorder rec(*j);
    rec.onProgress = [](const jtest::ProgressEvent& e) {
        if (e.stage == plat::psRunning) plat::Abort();
    };
    {
        jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);
        j->EnsureBitmap();
    }
    EXPECT_FALSE(j->DecodeFailed());
    plat::TBitmap target;
    EXPECT_NO_THROW(target.Assign(j.get()));
    EXPECT_EQ(target.Height(), 400);
}

// --- a handler that changes the picture mid-decode ---

struct ChangeCase {
    const char* name;
    void (*change)(jpegpic::TJPEGImage&);
    void (*expectNext)(plat::TBitmap&);  // what the next decode shows of the change
    friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class ChangeDuringDecode : public ::testing::TestWithParam<ChangeCase> {};

// The change drops the cache but not the bitmap being written: the decode completes into it and
// the draw shows it (ASan would report a use after free otherwise); the next draw decodes with
// the change.
TEST_P(ChangeDuringDecode, TakesEffectAtTheNextDraw) {
    const ChangeCase& c = GetParam();
    // Red throughout; the other channels busy enough that the data spans several source reads.
    auto j = LoadJpeg(MakeJpeg(64, 400, {}, [](int x, int y) {
        return jtest::Rgb{250, static_cast<std::uint8_t>(x * 37 + y * 91),
                          static_cast<std::uint8_t>(x * y)};
    }));
    ASSERT_GT(j->SharedData()->Bytes->GetSize(), 3 * 4096);
    j->OutputDepth = jpegpic::Depth24;
    Recorder rec(*j);
    int changes = 0;
    rec.onProgress = [&](const jtest::ProgressEvent& e) {
        if (e.stage == plat::psRunning && changes++ == 0) c.change(*j);
    };
    plat::TBitmap screen;
    screen.Allocate(64, 400, plat::pf24bit);
    testsupport::TBitmapCanvas canvas(screen);
    {
        jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);
        j->Draw(&canvas, plat::Rect(0, 0, 64, 400));
    }
    ASSERT_GT(changes, 0);
    EXPECT_EQ(rec.progress.back().stage, plat::psEnding);
    EXPECT_EQ(rec.progress.back().percent, 100);
    EXPECT_GT(screen.PixelRGB(3, 399).R, 200) << "the last row was decoded and drawn";
    EXPECT_EQ(j->CachedBitmap(), nullptr) << "the change dropped the cache";

    rec.onProgress = nullptr;
    c.expectNext(*j->EnsureBitmap());
}

INSTANTIATE_TEST_SUITE_P(
    Handler, ChangeDuringDecode,
    ::testing::Values(
        ChangeCase{"SetScaleRatio",
                   [](jpegpic::TJPEGImage& j) { j.SetScaleRatio(jpegpic::Ratio1to4); },
                   [](plat::TBitmap& b) { EXPECT_EQ(b.Height(), 100); }},
        ChangeCase{"SetGrayscaleMode", [](jpegpic::TJPEGImage& j) { j.SetGrayscaleMode(true); },
                   [](plat::TBitmap& b) { EXPECT_EQ(b.PixelFormat(), plat::pf8bit); }},
        ChangeCase{"SetPalette",
                   [](jpegpic::TJPEGImage& j) {
                       j.OutputDepth = jpegpic::Depth8;
                       j.SetPalette(jtest::FourColourPalette());
                   },
                   [](plat::TBitmap& b) {
                       EXPECT_EQ(plat::GetPaletteEntries(b.GetPalette(), 0, 0, nullptr), 4u);
                   }},
        ChangeCase{"LoadOtherData",
                   [](jpegpic::TJPEGImage& j) {
                       auto other = jtest::StreamOf(MakeJpeg(16, 8));
                       j.LoadFromStream(other.get());
                   },
                   [](plat::TBitmap& b) { EXPECT_EQ(b.Height(), 8); }}),
    [](const auto& row) { return std::string(row.param.name); });

// The same for an encode: a handler that loads other data into the picture mid-encode frees
// neither the bytes being written nor the data they go into.
TEST(ChangeDuringEncode, LoadOtherDataKeepsTheWrittenBytesAlive) {
    jpegpic::TJPEGImage j;
    auto source = jtest::MakeBitmap24(64, 400);
    j.Assign(source.get());
    Recorder rec(j);
    int changes = 0;
    rec.onProgress = [&](const jtest::ProgressEvent& e) {
        if (e.stage == plat::psRunning && changes++ == 0) {
            auto other = jtest::StreamOf(MakeJpeg(16, 8));
            j.LoadFromStream(other.get());
        }
    };
    {
        jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);
        j.EncodeBitmap();
    }
    ASSERT_GT(changes, 0);
    EXPECT_EQ(rec.progress.back().percent, 100);
    EXPECT_EQ(j.GetHeight(), 8) << "the loaded data stays the picture's";
}

}  // namespace
