// ReportProgress's throttling, driven by a clock we set, on a run whose progress fields we set.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "jpeg_picture/internal/codec_bridge.h"
#include "jpeg_picture/jpeg.h"
#include "platform/limits.h"
#include "tests/jpeg_picture/fixtures.h"

using namespace jpegpic;

namespace {

class ProgressRun : public ::testing::Test {
protected:
    void SetUp() override {
        BeginDecompress(run, &owner);
        run.codec.d.output_width = 100;
        run.codec.d.output_height = 80;
        run.progress.pub.total_passes = 1;
        run.progress.pub.pass_limit = 100;
    }
    // One codec progress call at the given time, with the given row and pass counter.
    void Call(std::uint32_t at, int row, long counter) {
        clock.Now = at;
        run.codec.d.output_scanline = static_cast<JDIMENSION>(row);
        run.progress.pub.pass_counter = counter;
        ReportProgress(run.common());
    }

    jtest::DrivenClock clock{1000};
    TJPEGImage owner;
    jtest::Recorder rec{owner};
    CodecRun run;
};

}  // namespace

// The first call only starts the clock; nothing goes out under 500 ms; at 500 ms it does.
TEST_F(ProgressRun, FirstCallStartsTheClockThen500ms) {
    Call(1000, 10, 10);
    Call(1499, 20, 20);
    EXPECT_EQ(rec.progress.size(), 0u);
    Call(1500, 30, 30);
    ASSERT_EQ(rec.progress.size(), 1u);
    const jtest::ProgressEvent& e = rec.progress[0];
    EXPECT_EQ(e.sender, &owner);
    EXPECT_EQ(e.stage, plat::psRunning);
    EXPECT_EQ(e.percent, 30);
    EXPECT_EQ(e.rect, plat::Rect(0, 0, 100, 30));
    EXPECT_TRUE(e.redrawNow);
    EXPECT_EQ(e.msg, "");
}

// A call past the time check moves the clock on even when the percent is unchanged and nothing
// goes out; the next change then waits 500 ms from that call.
TEST_F(ProgressRun, UnchangedPercentStillMovesTheClock) {
    Call(1000, 0, 0);
    Call(1600, 5, 5);
    ASSERT_EQ(rec.progress.size(), 1u);
    Call(2200, 5, 5);  // same percent: nothing, but the clock moves to 2200
    Call(2600, 9, 9);
    EXPECT_EQ(rec.progress.size(), 1u);
    Call(2700, 9, 9);
    ASSERT_EQ(rec.progress.size(), 2u);
    EXPECT_EQ(rec.progress[1].rect, plat::Rect(0, 5, 100, 9));
}

// RedrawNow needs 4 new rows since the last notification; 3 are not enough.
TEST_F(ProgressRun, RedrawNowFromFourRows) {
    Call(1000, 0, 0);
    Call(1500, 10, 10);
    Call(2000, 13, 13);
    Call(2500, 17, 17);
    ASSERT_EQ(rec.progress.size(), 3u);
    EXPECT_EQ(rec.progress[1].rect, plat::Rect(0, 10, 100, 13));
    EXPECT_FALSE(rec.progress[1].redrawNow);
    EXPECT_EQ(rec.progress[2].rect, plat::Rect(0, 13, 100, 17));
    EXPECT_TRUE(rec.progress[2].redrawNow);
}

// A new output pass (rows start again) reaches down to the output height.
TEST_F(ProgressRun, NewPassReachesTheBottom) {
    Call(1000, 0, 0);
    Call(1500, 60, 60);
    run.progress.pub.completed_passes = 0;
    run.progress.pub.total_passes = 2;
    Call(2000, 2, 70);  // 35 %
    ASSERT_EQ(rec.progress.size(), 2u);
    EXPECT_EQ(rec.progress[1].percent, 35);
    EXPECT_EQ(rec.progress[1].rect, plat::Rect(0, 60, 100, 80));
}

// Percent counts finished passes and truncates; degenerate counters send nothing and don't fail.
TEST_F(ProgressRun, PercentArithmetic) {
    Call(1000, 0, 0);
    run.progress.pub.completed_passes = 1;
    run.progress.pub.total_passes = 2;
    run.progress.pub.pass_limit = 200;
    Call(1500, 1, 50);  // (0.25 + 1) * 100 / 2 = 62.5
    ASSERT_EQ(rec.progress.size(), 1u);
    EXPECT_EQ(rec.progress[0].percent, 62);

    run.progress.pub.total_passes = 0;
    Call(2000, 2, 60);
    run.progress.pub.total_passes = 1;
    run.progress.pub.completed_passes = 0;
    run.progress.pub.pass_limit = 0;
    Call(2500, 3, 60);  // 0 %
    EXPECT_EQ(rec.progress.size(), 2u);
    EXPECT_EQ(rec.progress.back().percent, 0);
}

// The time difference is taken as signed 32 bits, so the tick count's wrap does not stall it.
// The first call starts the clock whatever the tick count (uptime past 2^31 ms, or under 500).
TEST_F(ProgressRun, TickWrap) {
    Call(0xFFFFFF00u, 0, 0);
    Call(0x00000200u, 10, 10);  // 768 ms later
    EXPECT_EQ(rec.progress.size(), 1u);

    CodecRun early;
    BeginDecompress(early, &owner);
    early.progress.pub.total_passes = 1;
    early.progress.pub.pass_limit = 100;
    clock.Now = 100;
    ReportProgress(early.common());
    clock.Now = 600;
    early.progress.pub.pass_counter = 50;
    ReportProgress(early.common());
    EXPECT_EQ(rec.progress.size(), 2u);
}

// A 1.2 s run with calls every 10 ms sends at most two; one under 500 ms sends none.
TEST_F(ProgressRun, NotificationsPerDuration) {
    for (int t = 0; t < 1200; t += 10) Call(5000 + t, t / 15, t / 12);
    EXPECT_LE(rec.progress.size(), 2u);
    EXPECT_GE(rec.progress.size(), 1u);

    CodecRun shortRun;
    BeginDecompress(shortRun, &owner);
    shortRun.progress.pub.total_passes = 1;
    shortRun.progress.pub.pass_limit = 100;
    rec.progress.clear();
    for (int t = 0; t < 500; t += 10) {
        clock.Now = 9000 + t;
        shortRun.progress.pub.pass_counter = t / 5;
        ReportProgress(shortRun.common());
    }
    EXPECT_EQ(rec.progress.size(), 0u);
}

// An encode's notifications carry the empty rectangle and no redraw.
TEST(ProgressEncode, EmptyRectangle) {
    jtest::DrivenClock clock{1000};
    TJPEGImage owner;
    jtest::Recorder rec(owner);
    CodecRun run;
    BeginCompress(run, &owner);
    run.progress.pub.total_passes = 1;
    run.progress.pub.pass_limit = 10;
    ReportProgress(run.common());
    clock.Advance(500);
    run.progress.pub.pass_counter = 5;
    ReportProgress(run.common());
    ASSERT_EQ(rec.progress.size(), 1u);
    EXPECT_EQ(rec.progress[0].rect, plat::TRect{});
    EXPECT_FALSE(rec.progress[0].redrawNow);
    EXPECT_EQ(rec.progress[0].percent, 50);
}

// Without an owner nothing is sent, but the scan limit still holds.
TEST(ProgressNoOwner, ScanLimitStillApplies) {
    jtest::DrivenClock clock{1000};
    CodecRun run;
    BeginDecompress(run, nullptr);
    run.progress.pub.progress_monitor = ReportProgress;
    run.common()->progress = &run.progress.pub;
    run.codec.d.input_scan_number = plat::CurrentLimits().MaxScans;
    Guard(run, [&] { ReportProgress(run.common()); });
    run.codec.d.input_scan_number = plat::CurrentLimits().MaxScans + 1;
    EXPECT_EQ(jtest::JpegErrorCode([&] { Guard(run, [&] { ReportProgress(run.common()); }); }),
              2000);
}

// A whole decode through the object with the clock standing still sends no running notification
// (only the start and the end, which decoding itself sends).
TEST(ProgressDecode, FrozenClockSendsNoRunningNotification) {
    jtest::DrivenClock clock{1000};
    auto image = jtest::LoadJpeg(jtest::MakeJpeg(200, 150));
    jtest::Recorder rec(*image);
    image->EnsureBitmap();
    EXPECT_EQ(rec.Running(), 0);
}
