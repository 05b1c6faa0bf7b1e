// What decoding makes of the picture's settings: sizes, pixel formats, byte order, palettes,
// the cached result, staged passes, notifications, failures and cancels.
#include <gtest/gtest.h>

#include "decode_support.h"
#include "jpeg_picture/jconsts.h"

using namespace dtest;
using jtest::JpegOptions;
using jtest::LoadJpeg;
using jtest::MakeJpeg;
using jtest::Recorder;

namespace {

Bytes Progressive(int w, int h) {
    JpegOptions o;
    o.progressive = true;
    return MakeJpeg(w, h, o);
}

bool AllGray(const Picture& p) {
    for (const auto& e : p.palette)
        if (e.peRed != e.peGreen || e.peGreen != e.peBlue) return false;
    return true;
}

}  // namespace

// The reduced sizes round up, in every output kind.
TEST(DecodeBitmap, SizeAtEachRatio) {
    const Bytes data = MakeJpeg(641, 481);
    const int expected[4][2] = {{641, 481}, {321, 241}, {161, 121}, {81, 61}};
    for (Mode m : {Mode::Color24, Mode::Gray, Mode::Color8})
        for (int ratio = 0; ratio < 4; ++ratio) {
            SCOPED_TRACE(std::string(ModeName(m)) + " ratio " + std::to_string(ratio));
            Picture p = DecodeOurs(data, m, ratio);
            EXPECT_EQ(p.width, expected[ratio][0]);
            EXPECT_EQ(p.height, expected[ratio][1]);
        }
}

// Bytes 3x, 3x+1, 3x+2 of a 24-bit row hold blue, green, red.
TEST(DecodeBitmap, TwentyFourBitRowsAreBlueGreenRed) {
    JpegOptions o;
    o.quality = 100;
    o.subsampling = jtest::Subsampling::s444;
    const Bytes data = MakeJpeg(16, 8, o, [](int, int) { return jtest::Rgb{220, 120, 20}; });
    auto j = LoadJpeg(data);
    plat::TBitmap* bmp = j->EnsureBitmap().get();
    ASSERT_EQ(bmp->PixelFormat(), plat::pf24bit);
    for (int y : {0, 7})
        for (std::ptrdiff_t x : {0, 15}) {
            const std::uint8_t* row = static_cast<const plat::TBitmap*>(bmp)->ScanLine(y);
            EXPECT_NEAR(row[3 * x], 20, 3);
            EXPECT_NEAR(row[3 * x + 1], 120, 3);
            EXPECT_NEAR(row[3 * x + 2], 220, 3);
        }
}

// The codec's colour map comes in the same order (row 0 blue): a blue picture at 8 bits shows
// blue through its palette, whichever quantiser made it.
TEST(DecodeBitmap, ColourMapRowsAreBlueGreenRed) {
    const Bytes data = MakeJpeg(16, 16, {}, [](int, int) { return jtest::Rgb{10, 40, 230}; });
    for (Mode m : {Mode::Color8, Mode::Speed8}) {
        SCOPED_TRACE(ModeName(m));
        Picture p = DecodeOurs(data, m);
        jtest::Rgb c = p.Color(8, 8);
        EXPECT_GT(c.b, 180);
        EXPECT_LT(c.r, 60);
    }
}

// Gray output is an 8-bit bitmap with 236 grays at either depth, from colour or gray data.
TEST(DecodeBitmap, GrayIsEightBitWith236Grays) {
    JpegOptions g;
    g.gray = true;
    const Bytes colour = MakeJpeg(40, 30), gray = MakeJpeg(40, 30, g);
    struct Case {
        const Bytes* data;
        bool grayscaleMode;
        jpegpic::TJPEGOutputDepth depth;
    } cases[] = {{&colour, true, jpegpic::Depth24},
                 {&colour, true, jpegpic::Depth8},
                 {&gray, false, jpegpic::Depth24},
                 {&gray, false, jpegpic::Depth8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.data == &gray ? "gray data" : "colour data") + " depth " +
                     std::to_string(c.depth));
        auto j = LoadJpeg(*c.data);
        j->SetGrayscaleMode(c.grayscaleMode);
        j->OutputDepth = c.depth;
        Picture p = FromBitmap(*j->EnsureBitmap());
        EXPECT_EQ(p.bits, 8);
        EXPECT_EQ(p.palette.size(), 236u);
        EXPECT_TRUE(AllGray(p));
        EXPECT_TRUE(IndicesWithinPalette(p));
    }
}

// Depth8 colour: the fixed 216-colour cube under FavorSpeed, at most 236 chosen colours under
// FavorQuality; no pixel indexes past the palette.
TEST(DecodeBitmap, Depth8Palettes) {
    const Bytes data = MakeJpeg(120, 90);
    Picture speed = DecodeOurs(data, Mode::Speed8);
    EXPECT_EQ(speed.bits, 8);
    EXPECT_EQ(speed.palette.size(), 216u);
    EXPECT_TRUE(IndicesWithinPalette(speed));
    Picture quality = DecodeOurs(data, Mode::Color8);
    EXPECT_EQ(quality.bits, 8);
    EXPECT_LE(quality.palette.size(), 236u);
    EXPECT_GT(quality.palette.size(), 16u);
    EXPECT_TRUE(IndicesWithinPalette(quality));
}

// A picture one row high decodes (row 1 of a one-row bitmap is asked, never written).
TEST(DecodeBitmap, OneRowHigh) {
    const Bytes data = MakeJpeg(37, 1);
    for (Mode m : {Mode::Color24, Mode::Gray, Mode::Color8}) {
        SCOPED_TRACE(ModeName(m));
        Picture p = DecodeOurs(data, m);
        EXPECT_EQ(p.width, 37);
        EXPECT_EQ(p.height, 1);
    }
}

// The second call returns the same bitmap without decoding: no notifications, no passes.
TEST(DecodeBitmap, SecondCallDoesNotDecode) {
    auto j = LoadJpeg(MakeJpeg(32, 32));
    Recorder rec(*j);
    plat::TBitmap* first = j->EnsureBitmap().get();
    const std::size_t events = rec.progress.size();
    EXPECT_EQ(events, 2u);  // starting and ending
    PassLog log;
    EXPECT_EQ(j->EnsureBitmap().get(), first);
    EXPECT_EQ(rec.progress.size(), events);
    EXPECT_TRUE(log.passes.empty());
}

// Decoding at Depth24 deletes the WorkPalette that the palette query made on an 8-bit display.
TEST(DecodeBitmap, WorkPaletteDeletedAtDepth24) {
    jtest::DisplayDepth display(8, 1);
    auto j = LoadJpeg(MakeJpeg(16, 16));
    j->OutputDepth = jpegpic::Depth24;
    plat::HPALETTE work = j->GetPalette();
    ASSERT_NE(work, 0u);
    ASSERT_EQ(j->WorkPalette(), work);
    j->EnsureBitmap();
    EXPECT_EQ(j->WorkPalette(), 0u);
    EXPECT_FALSE(plat::IsPalette(work));
}

// A WorkPalette at Depth8 is the colour map: the bitmap gets a copy and every pixel takes one
// of its colours. With gray output the bitmap keeps the codec's grays instead.
TEST(DecodeBitmap, WorkPaletteAtDepth8) {
    const Bytes data = MakeJpeg(48, 32);
    {
        auto j = LoadJpeg(data);
        j->OutputDepth = jpegpic::Depth8;
        j->SetPalette(jtest::FourColourPalette());
        Picture p = FromBitmap(*j->EnsureBitmap());
        ASSERT_EQ(p.palette.size(), 4u);
        EXPECT_EQ(p.palette[1].peRed, 255);
        EXPECT_TRUE(IndicesWithinPalette(p));
        EXPECT_NE(j->CachedBitmap()->GetPalette(), j->WorkPalette());
        EXPECT_TRUE(plat::IsPalette(j->WorkPalette()));
    }
    {
        auto j = LoadJpeg(data);
        j->OutputDepth = jpegpic::Depth8;
        j->SetGrayscaleMode(true);
        j->SetPalette(jtest::FourColourPalette());
        Picture p = FromBitmap(*j->EnsureBitmap());
        EXPECT_EQ(p.palette.size(), 236u);
        EXPECT_TRUE(AllGray(p));
        EXPECT_TRUE(IndicesWithinPalette(p));
    }
}

// Staged decode of a progressive picture: one output pass per scan, then the final pass.
// Single-scan data, and progressive data without StagedDisplay, make the final pass only.
TEST(DecodeBitmap, StagedPassesPerScan) {
    const Bytes prog = Progressive(64, 48);
    const int scans = CountScans(prog);
    ASSERT_GT(scans, 2);
    {
        PassLog log;
        DecodeOurs(prog, Mode::Color24, 0, true);
        ASSERT_EQ(static_cast<int>(log.passes.size()), scans + 1);
        for (int k = 0; k < scans; ++k) {
            EXPECT_EQ(log.passes[k].scan, k + 1);
            EXPECT_FALSE(log.passes[k].final);
        }
        EXPECT_TRUE(log.passes.back().final);
    }
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "single-scan, staged" : "progressive, not staged");
        PassLog log;
        DecodeOurs(staged ? MakeJpeg(64, 48) : prog, Mode::Color24, 0, staged);
        EXPECT_EQ(log.passes.size(), 1u);
        EXPECT_TRUE(!log.passes.empty() && log.passes[0].final);
    }
}

// At Depth8 under FavorQuality the palette is made at the first staged pass (the 216-colour
// cube) and again for the final pass (the two-pass quantiser's own choice).
TEST(DecodeBitmap, StagedDepth8PaletteMadeTwice) {
    auto j = LoadJpeg(Progressive(80, 60));
    j->OutputDepth = jpegpic::Depth8;
    j->StagedDisplay = true;
    PassLog log;
    std::vector<plat::HPALETTE> seen;
    std::vector<unsigned> sizes;
    log.onPass = [&](const PassLog::Pass& pass) {
        if (pass.scan > 1 || pass.final) {  // the palette of the pass before
            plat::HPALETTE h = j->CachedBitmap()->GetPalette();
            seen.push_back(h);
            sizes.push_back(plat::GetPaletteEntries(h, 0, 0, nullptr));
        }
    };
    j->PaletteModified = false;
    Picture p = FromBitmap(*j->EnsureBitmap());
    ASSERT_GE(seen.size(), 2u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], seen[0]);  // one palette through all staged passes
        EXPECT_EQ(sizes[i], 216u);
    }
    EXPECT_NE(j->CachedBitmap()->GetPalette(), seen[0]);
    EXPECT_LE(p.palette.size(), 236u);
    EXPECT_NE(p.palette.size(), 216u);
    EXPECT_TRUE(IndicesWithinPalette(p));
    EXPECT_TRUE(j->PaletteModified);
}

// The staged passes use the fast options under either speed mode: at Depth8 the one-pass
// quantiser's cube with ordered dither, pass for pass the same pixels (the two-pass quantiser
// made for the final pass must not turn them into Floyd-Steinberg ones).
TEST(DecodeBitmap, StagedPassesAreTheSameUnderEitherSpeedMode) {
    const Bytes data = Progressive(80, 60);
    std::vector<Bytes> passes[2];
    for (auto speed : {jpegpic::FavorQuality, jpegpic::FavorSpeed}) {
        auto j = LoadJpeg(data);
        j->OutputDepth = jpegpic::Depth8;
        j->SpeedMode = speed;
        j->StagedDisplay = true;
        PassLog log;
        log.onPass = [&](const PassLog::Pass& pass) {  // what the pass before left
            if (pass.scan > 1 || pass.final)
                passes[speed].push_back(FromBitmap(*j->CachedBitmap()).pixels);
        };
        j->EnsureBitmap();
    }
    ASSERT_EQ(passes[0].size(), static_cast<std::size_t>(CountScans(data)));
    for (std::size_t k = 0; k < passes[0].size(); ++k)
        EXPECT_TRUE(passes[0][k] == passes[1][k]) << "pass " << k + 1;
}

// A photograph's script is shown pass by pass whatever its size. The staged passes together cost
// at most what the plain decode costs (its scans, their data and one output pass), so data of many
// scans shows its first ones, and scans that hold almost nothing (a flat picture) the first one or
// two. Either ends with the plain picture.
TEST(DecodeBitmap, StagedPassesShowEveryScanOfAPhotographAndTheFirstOfMore) {
    struct Case {
        const char* name;
        Bytes data;
        int fewest, most;  // staged passes; -1: one per scan
    };
    const auto flat = [](int, int) { return jtest::Rgb{90, 120, 150}; };
    // A ramp with the grain of a camera's sensor: a photograph's data, not a flat ramp's.
    const auto grainy = [](int x, int y) {
        const std::uint32_t h = (static_cast<std::uint32_t>(x) * 2654435761u) ^
                                (static_cast<std::uint32_t>(y) * 40503u);
        const jtest::Rgb g = jtest::Gradient(x, y);
        const auto grain = [&](std::uint8_t v, int shift) {
            return static_cast<std::uint8_t>(
                std::min(255, v + static_cast<int>((h >> shift) & 31)));
        };
        return jtest::Rgb{grain(g.r, 4), grain(g.g, 12), grain(g.b, 20)};
    };
    const Case cases[] = {
        {"12 megapixels photograph, the simple script",
         MakeJpeg(4000, 3000, {.progressive = true}, grainy), -1, -1},
        {"3 megapixels, 28 scans",
         MakeJpeg(2000, 1500,
                  {.progressive = true,
                   .singleCoefficientScans = 8,
                   .subsampling = jtest::Subsampling::s444}),
         1, 27},
        {"4 megapixels flat, 16 scans",
         MakeJpeg(2000, 2000,
                  {.progressive = true,
                   .singleCoefficientScans = 4,
                   .subsampling = jtest::Subsampling::s444},
                  flat),
         1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int scans = CountScans(c.data);
        PassLog log;
        const Picture staged = DecodeOurs(c.data, Mode::Color24, 0, true);
        ASSERT_FALSE(log.passes.empty());
        EXPECT_TRUE(log.passes.back().final);
        EXPECT_GE(log.Staged(), c.fewest < 0 ? scans : c.fewest) << "of " << scans << " scans";
        EXPECT_LE(log.Staged(), c.most < 0 ? scans : c.most) << "of " << scans << " scans";
        for (int k = 0; k < log.Staged(); ++k) EXPECT_EQ(log.passes[k].scan, k + 1);
        const Picture plain = DecodeOurs(c.data, Mode::Color24);
        EXPECT_TRUE(staged.pixels == plain.pixels);
    }
}

// Notifications: starting with 0, running with percents that rise within a pass and RedrawNow
// for 4 or more new rows, ending with 100 and redraw-now equal to the palette-modified flag.
TEST(DecodeBitmap, NotificationsPercentAndRedrawNow) {
    auto j = LoadJpeg(MakeJpeg(64, 400));
    j->PaletteModified = false;
    Recorder rec(*j);
    {
        jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);
        j->EnsureBitmap();
    }
    ASSERT_GE(rec.progress.size(), 4u);
    EXPECT_EQ(rec.progress.front().stage, plat::psStarting);
    EXPECT_EQ(rec.progress.front().percent, 0);
    EXPECT_EQ(rec.progress.back().stage, plat::psEnding);
    EXPECT_EQ(rec.progress.back().percent, 100);
    EXPECT_FALSE(rec.progress.back().redrawNow);
    EXPECT_EQ(rec.changes, 0);
    int last = -1;
    for (std::size_t i = 1; i + 1 < rec.progress.size(); ++i) {
        const auto& e = rec.progress[i];
        SCOPED_TRACE("notification " + std::to_string(i));
        EXPECT_EQ(e.stage, plat::psRunning);
        EXPECT_GT(e.percent, last);
        EXPECT_LE(e.percent, 100);
        last = e.percent;
        EXPECT_EQ(e.redrawNow, e.rect.Bottom - e.rect.Top >= 4);
        EXPECT_EQ(e.rect.Right, 64);
        EXPECT_EQ(e.sender, j.get());
    }
    // With the palette-modified flag set (as loading leaves it) the ending notification asks
    // for a redraw and a change notification follows.
    auto k = LoadJpeg(MakeJpeg(16, 16));
    ASSERT_TRUE(k->PaletteModified);
    Recorder rec2(*k);
    k->EnsureBitmap();
    EXPECT_TRUE(rec2.progress.back().redrawNow);
    EXPECT_EQ(rec2.changes, 1);
}

// A handler that cancels mid-decode: no error, the partial bitmap stays, the ending notification
// carries 0, and the next call returns that bitmap without decoding.
TEST(DecodeBitmap, CancelKeepsPartialBitmap) {
    auto j = LoadJpeg(MakeJpeg(64, 400, {}, [](int, int) { return jtest::Rgb{250, 250, 250}; }));
    Recorder rec(*j);
    rec.onProgress = [](const jtest::ProgressEvent& e) {
        if (e.stage == plat::psRunning && e.percent >= 20) plat::Abort();
    };
    plat::TBitmap* bmp = nullptr;
    {
        jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);
        EXPECT_NO_THROW(bmp = j->EnsureBitmap().get());
    }
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ(bmp->Width(), 64);
    EXPECT_EQ(bmp->Height(), 400);
    EXPECT_EQ(rec.progress.back().stage, plat::psEnding);
    EXPECT_EQ(rec.progress.back().percent, 0);
    Picture p = FromBitmap(*bmp);
    EXPECT_GT(p.Row(0)[0], 200);  // decoded before the cancel
    EXPECT_EQ(p.Row(399)[0], 0);  // never reached
    const std::size_t events = rec.progress.size();
    EXPECT_EQ(j->EnsureBitmap().get(), bmp);
    EXPECT_EQ(rec.progress.size(), events);
}

// A cancel from the starting notification leaves the bitmap empty, with no ending notification.
TEST(DecodeBitmap, CancelAtStart) {
    auto j = LoadJpeg(MakeJpeg(32, 32));
    Recorder rec(*j);
    rec.onProgress = [](const jtest::ProgressEvent& e) {
        if (e.stage == plat::psStarting) plat::Abort();
    };
    plat::TBitmap* bmp = j->EnsureBitmap().get();
    EXPECT_TRUE(bmp->Empty());
    ASSERT_EQ(rec.progress.size(), 1u);
}

// Any other error of a handler passes on after the partial bitmap and the 0% ending.
TEST(DecodeBitmap, HandlerErrorPassesOn) {
    auto j = LoadJpeg(MakeJpeg(64, 400));
    Recorder rec(*j);
    rec.onProgress = [](const jtest::ProgressEvent& e) {
        if (e.stage == plat::psRunning) throw plat::EInvalidGraphic("handler failed");
    };
    {
        jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);
        EXPECT_THROW(j->EnsureBitmap(), plat::EInvalidGraphic);
    }
    ASSERT_NE(j->CachedBitmap(), nullptr);
    EXPECT_EQ(j->CachedBitmap()->Height(), 400);
    EXPECT_EQ(rec.progress.back().stage, plat::psEnding);
    EXPECT_EQ(rec.progress.back().percent, 0);
    rec.onProgress = nullptr;
    EXPECT_NO_THROW(j->EnsureBitmap());
}

// A fatal codec error in a later scan: EJPEG after the rows of the earlier staged passes, the
// ending notification with 0, and a next call that raises nothing.
TEST(DecodeBitmap, CorruptLaterScanFails) {
    Bytes data = Progressive(64, 48);
    const int scans = CountScans(data);
    std::size_t sos = FindMarker(data, 0xDA, scans - 1);
    ASSERT_NE(sos, std::string::npos);
    const std::size_t ns = data[sos + 4];
    data[sos + 5 + 2 * ns + 1] = 0x7F;  // Se past 63: a bad progression parameter
    auto j = LoadJpeg(data);
    j->StagedDisplay = true;
    Recorder rec(*j);
    auto code = jtest::JpegErrorCode([&] { j->EnsureBitmap(); });
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(rec.progress.back().stage, plat::psEnding);
    EXPECT_EQ(rec.progress.back().percent, 0);
    Picture p = FromBitmap(*j->CachedBitmap());
    ASSERT_EQ(p.height, 48);
    bool anyDecoded = false;
    for (auto v : p.pixels) anyDecoded |= v != 0;
    EXPECT_TRUE(anyDecoded);
    EXPECT_NO_THROW(j->EnsureBitmap());
    // Not staged: the same data fails inside jpeg_start_decompress, before the bitmap is sized.
    auto k = LoadJpeg(data);
    EXPECT_EQ(jtest::JpegErrorCode([&] { k->EnsureBitmap(); }), code);
    EXPECT_TRUE(k->CachedBitmap()->Empty());
}

// Data that the header read refuses: EJPEG with the codec's code, an empty bitmap, and no
// notification at all.
TEST(DecodeBitmap, HeaderFailureKeepsEmptyBitmap) {
    auto j = LoadJpeg(MakeJpeg(16, 16));
    Bytes notJpeg = {'B', 'M', 0, 0, 0, 0};
    // Swap in bad bytes behind the loaded header, as a caller of the data could not.
    j->SharedData()->Bytes->SetSize(static_cast<std::int64_t>(notJpeg.size()));
    std::memcpy(j->SharedData()->Bytes->Memory(), notJpeg.data(), notJpeg.size());
    Recorder rec(*j);
    EXPECT_EQ(jtest::JpegErrorCode([&] { j->EnsureBitmap(); }), 52);
    ASSERT_NE(j->CachedBitmap(), nullptr);
    EXPECT_TRUE(j->CachedBitmap()->Empty());
    EXPECT_TRUE(rec.progress.empty());
}
