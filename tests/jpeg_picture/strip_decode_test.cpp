// A picture with restart markers decoded in strips on several threads: the pixels, warnings and
// failures of the one-thread decode, whatever the sampling, the restart interval, the scale or
// the damage; and rows told final to a writer keep the pixels they had then.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "decode_support.h"
#include "jpeg_picture/codec_text.h"
#include "jpeg_picture/internal/final_rows.h"
#include "jpeg_picture/internal/strips.h"

using namespace dtest;
using jtest::JpegOptions;
using jtest::MakeJpeg;
using jtest::Subsampling;

namespace {

// Colour that changes from row to row in every channel, so that chroma rows taken from the
// wrong neighbour show.
jtest::Rgb Busy(int x, int y) {
    return {static_cast<std::uint8_t>((x * 3) ^ (y * 7)), static_cast<std::uint8_t>((x * y) >> 4),
            static_cast<std::uint8_t>(y * 5 + (x >> 3))};
}

struct ThreadsScope {
    ~ThreadsScope() { jpegpic::SetDecodeThreads(0); }
};

struct Outcome {
    Picture picture;
    std::optional<int> error;
    std::vector<std::string> warnings;
};

Outcome DecodeWith(int threads, const Bytes& jpeg, int ratio = 0, bool fast = false) {
    jpegpic::SetDecodeThreads(threads);
    jpegpic::TakeCodecWarnings();
    Outcome o;
    auto j = jtest::LoadJpeg(jpeg);
    j->SetScaleRatio(static_cast<jpegpic::TJPEGScaleRatio>(ratio));
    if (fast) j->SpeedMode = jpegpic::FavorSpeed;
    o.error = jtest::JpegErrorCode([&] { o.picture = FromBitmap(*j->EnsureBitmap()); });
    o.warnings = jpegpic::TakeCodecWarnings();
    return o;
}

// The strips a decode of the data at that ratio is planned in (0 or 1: none), so that a case
// shows it reaches the strips at all.
std::size_t PlannedStrips(const Bytes& jpeg, int ratio, int threads) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    d.scale_num = 1;
    d.scale_denom = 1u << ratio;
    d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    const std::size_t n = jpegpic::PlanStrips(&d, jpeg.data(), jpeg.size(), threads).spans.size();
    jpeg_destroy_decompress(&d);
    return n;
}

void ExpectSameOutcome(const Outcome& strips, const Outcome& one) {
    EXPECT_EQ(strips.error, one.error);
    EXPECT_EQ(strips.warnings, one.warnings);
    if (!one.error) {
        EXPECT_TRUE(SameBytes(strips.picture, one.picture));
    }
}

// Offsets of the restart markers' second bytes.
std::vector<std::size_t> RestartMarkers(const Bytes& jpeg) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) at.push_back(i + 1);
    return at;
}

}  // namespace

TEST(StripDecode, EverySamplingIntervalAndScaleGivesTheOneThreadPixels) {
    ThreadsScope threads;
    struct Case {
        const char* name;
        int w, h;
        Subsampling sampling;
        int interval, rows;  // restart interval in MCUs, or in MCU rows
    };
    const Case cases[] = {
        {"4:2:0, every row, odd size", 1203, 907, Subsampling::s420, 0, 1},
        {"4:4:4, every 7 MCUs", 800, 600, Subsampling::s444, 7, 0},
        {"4:2:2, every 3 rows", 1000, 640, Subsampling::s422, 0, 3},
        {"4:4:0, every row", 640, 1000, Subsampling::s440, 0, 1},
        {"4:2:0, every 2.5 rows", 1280, 720, Subsampling::s420, 200, 0},
    };
    for (const Case& c : cases) {
        JpegOptions o;
        o.subsampling = c.sampling;
        o.restartInterval = c.interval;
        o.restartRows = c.rows;
        const Bytes jpeg = MakeJpeg(c.w, c.h, o, Busy);
        for (int ratio = 0; ratio < 4; ++ratio) {
            SCOPED_TRACE(std::string(c.name) + ", 1/" + std::to_string(1 << ratio));
            if (ratio == 0) {
                EXPECT_GE(PlannedStrips(jpeg, ratio, 4), 2u);
            }
            const Outcome one = DecodeWith(1, jpeg, ratio);
            ASSERT_FALSE(one.error);
            ExpectSameOutcome(DecodeWith(4, jpeg, ratio), one);
        }
        SCOPED_TRACE(std::string(c.name) + ", fast DCT");
        ExpectSameOutcome(DecodeWith(3, jpeg, 0, true), DecodeWith(1, jpeg, 0, true));
    }
}

TEST(StripDecode, MatchesDjpeg) {
    REQUIRE_TOOL("djpeg");
    ThreadsScope threads;
    JpegOptions o;
    o.restartRows = 1;
    const Bytes jpeg = MakeJpeg(1203, 907, o, Busy);
    for (int ratio : {0, 1}) {
        SCOPED_TRACE("1/" + std::to_string(1 << ratio));
        const Outcome ours = DecodeWith(4, jpeg, ratio);
        ASSERT_FALSE(ours.error);
        EXPECT_TRUE(SameBytes(ours.picture, Djpeg(jpeg, DjpegOptions(Mode::Color24, ratio))));
    }
}

// Damage in a later strip, at its restart markers or after the scan: the same pixels, the same
// warnings in the same order and the same failure as one thread.
TEST(StripDecode, DamagedDataGivesTheOneThreadOutcome) {
    ThreadsScope threads;
    JpegOptions o;
    o.restartRows = 1;
    const Bytes clean = MakeJpeg(1024, 768, o, Busy);
    const std::vector<std::size_t> markers = RestartMarkers(clean);
    ASSERT_GT(markers.size(), 40u);
    const std::size_t late = markers[markers.size() * 7 / 10];
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        bool planned;  // the strips are still planned: the damage is met by a strip's decoder
        bool warns;    // the one-thread decode warns or fails
    };
    const Case cases[] = {
        {"a byte changed in a later strip",
         [&](Bytes& b) {
             std::size_t i = late + 40;
             while (b[i] == 0xFF || b[i - 1] == 0xFF || (b[i] ^ 0x55) == 0xFF) ++i;
             b[i] ^= 0x55;
         },
         true, false},
        {"bytes before a restart marker",
         [&](Bytes& b) {
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(late - 1), {0x12, 0x34, 0x56});
         },
         true, true},
        {"a zeroed stretch in a later strip",
         [&](Bytes& b) {
             std::fill(b.begin() + static_cast<std::ptrdiff_t>(late + 8),
                       b.begin() + static_cast<std::ptrdiff_t>(late + 400), 0);
         },
         true, true},
        {"a second scan header after the scan",
         [&](Bytes& b) {
             const Bytes sosMarker{0xFF, 0xDA};
             const auto sos = static_cast<std::size_t>(
                 std::search(b.begin(), b.end(), sosMarker.begin(), sosMarker.end()) - b.begin());
             const Bytes header(
                 b.begin() + static_cast<std::ptrdiff_t>(sos),
                 b.begin() + static_cast<std::ptrdiff_t>(sos + 2 + (b[sos + 2] << 8 | b[sos + 3])));
             b.insert(b.end() - 2, header.begin(), header.end());
         },
         true, true},
        {"junk after the scan",
         [&](Bytes& b) {
             b.insert(b.end() - 2, {0x01, 0x02, 0x03});
         },
         true, false},
        {"a restart marker numbered out of turn",
         [&](Bytes& b) { b[late] = static_cast<std::uint8_t>(0xD0 + ((b[late] - 0xD0 + 3) & 7)); },
         false, true},
        {"a restart marker missing",
         [&](Bytes& b) {
             b.erase(b.begin() + static_cast<std::ptrdiff_t>(late - 1),
                     b.begin() + static_cast<std::ptrdiff_t>(late + 1));
         },
         false, true},
        {"cut short in a later strip", [&](Bytes& b) { b.resize(late + 100); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = clean;
        c.damage(damaged);
        EXPECT_EQ(PlannedStrips(damaged, 0, 4) >= 2, c.planned);
        const Outcome one = DecodeWith(1, damaged);
        EXPECT_EQ(one.error || !one.warnings.empty(), c.warns);
        ExpectSameOutcome(DecodeWith(4, damaged), one);
    }
}

// The writer beside a decode is told rows are final only once every strip above them is known
// to be right, and they keep the pixels they had when it was told.
TEST(StripDecode, RowsToldFinalKeepTheirPixels) {
    ThreadsScope threads;
    JpegOptions o;
    o.restartRows = 1;
    Bytes damaged = MakeJpeg(1024, 768, o, Busy);
    const std::vector<std::size_t> markers = RestartMarkers(damaged);
    damaged.insert(
        damaged.begin() + static_cast<std::ptrdiff_t>(markers[markers.size() * 7 / 10] - 1),
        {0x12, 0x34});
    for (const Bytes& jpeg : {MakeJpeg(1024, 768, o, Busy), damaged}) {
        jpegpic::SetDecodeThreads(4);
        auto j = jtest::LoadJpeg(jpeg);
        std::vector<Bytes> told;
        int last = 0;
        {
            jpegpic::ScopedFinalRowsObserver observer([&](const plat::TBitmap& bmp, int rows) {
                for (int y = last; y < rows; ++y) {
                    const std::uint8_t* row = bmp.ScanLine(y);
                    told.emplace_back(row, row + 3 * std::ptrdiff_t{bmp.Width()});
                }
                last = std::max(last, rows);
            });
            j->EnsureBitmap();
        }
        const Picture final = FromBitmap(*j->EnsureBitmap());
        ASSERT_EQ(last, final.height);
        for (int y = 0; y < final.height; ++y)
            ASSERT_TRUE(std::equal(told[y].begin(), told[y].end(), final.Row(y))) << "row " << y;
    }
}

// Progress and cancel do not depend on the threads: the same notifications in the same order,
// all on the thread that decodes, and a cancel from the handler (in the first strip, in a later
// one, and where a damaged strip sends the decode back to one thread) leaves the rows that a
// cancelled one-thread decode leaves.
TEST(StripDecode, ProgressAndCancelAreTheOneThreadDecodes) {
    ThreadsScope threads;
    JpegOptions o;
    o.restartRows = 1;
    const Bytes clean = MakeJpeg(1024, 1200, o, Busy);
    Bytes damaged = clean;
    const std::vector<std::size_t> markers = RestartMarkers(clean);
    damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(markers[markers.size() / 2] - 1),
                   {0x12, 0x34});
    ASSERT_GE(PlannedStrips(clean, 0, 4), 2u);
    ASSERT_GE(PlannedStrips(damaged, 0, 4), 2u);

    struct Seen {
        std::vector<std::string> events;
        Picture picture;
        bool otherThread = false;
        unsigned rowSum = 0;
    };
    const auto decode = [](int count, const Bytes& jpeg, int ratio, int cancelAt) {
        jpegpic::SetDecodeThreads(count);
        jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);
        auto j = jtest::LoadJpeg(jpeg);
        j->SetScaleRatio(static_cast<jpegpic::TJPEGScaleRatio>(ratio));
        jtest::Recorder rec(*j);
        Seen seen;
        const std::thread::id self = std::this_thread::get_id();
        rec.onProgress = [&](const jtest::ProgressEvent& e) {
            seen.otherThread |= std::this_thread::get_id() != self;
            // A handler may read the rows it is told of while the strips write others.
            if (e.stage == plat::psRunning) {
                const plat::TBitmap& bmp = *j->EnsureBitmap();
                for (int y = e.rect.Top; y < e.rect.Bottom; ++y)
                    seen.rowSum += std::accumulate(
                        bmp.ScanLine(y), bmp.ScanLine(y) + 3 * std::ptrdiff_t{bmp.Width()}, 0u);
            }
            if (e.stage == plat::psRunning && e.percent >= cancelAt) throw plat::EAbort("");
        };
        seen.picture = FromBitmap(*j->EnsureBitmap());
        for (const jtest::ProgressEvent& e : rec.progress)
            seen.events.push_back(std::to_string(e.stage) + " " + std::to_string(e.percent) +
                                  (e.redrawNow ? " redraw " : " ") + std::to_string(e.rect.Top) +
                                  "-" + std::to_string(e.rect.Bottom) + "/" +
                                  std::to_string(e.rect.Right));
        return seen;
    };
    struct Case {
        const char* name;
        const Bytes& jpeg;
        int ratio, cancelAt;  // percent of the first running notification that cancels; 101 none
    };
    const Case cases[] = {
        {"whole", clean, 0, 101},          {"cancelled in the first strip", clean, 0, 1},
        {"cancelled later", clean, 0, 60}, {"1/2, cancelled later", clean, 1, 80},
        {"damaged", damaged, 0, 101},      {"damaged, cancelled past the damage", damaged, 0, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen one = decode(1, c.jpeg, c.ratio, c.cancelAt);
        ASSERT_GE(one.events.size(), 3u);  // the start, a running one, the end
        EXPECT_EQ(one.events.back().substr(0, 4), c.cancelAt > 100 ? "2 10" : "2 0 ");
        for (int t : {2, 4}) {
            SCOPED_TRACE(std::to_string(t) + " threads");
            const Seen many = decode(t, c.jpeg, c.ratio, c.cancelAt);
            EXPECT_EQ(many.events, one.events);
            EXPECT_FALSE(many.otherThread);
            EXPECT_EQ(many.rowSum, one.rowSum);
            EXPECT_TRUE(SameBytes(many.picture, one.picture));
        }
    }
}
