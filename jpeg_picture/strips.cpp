#include "jpeg_picture/internal/strips.h"

#include <algorithm>
#include <numeric>
#include <system_error>

#include <jerror.h>
#include <jpegint.h>

#include "jpeg_picture/internal/codec_bridge.h"
#include "jpeg_picture/internal/header.h"
#include "jpeg_picture/internal/markers.h"
#include "platform/cores.h"

namespace jpegpic {

namespace {

std::atomic<int> decodeThreads{0};  // 0: the usable cores

// Below these a strip's start-up (a thread, a codec object) is a fair part
// of its work.
constexpr std::uint64_t kLeastPixels = std::uint64_t{1} << 18;
constexpr std::uint32_t kLeastStripRows = 8;  // iMCU rows each strip keeps

// The offsets of the restart markers' second bytes in the scan from Start, which must be exactly
// Expected of them numbered in turn and followed by another marker that ends it.
bool ReadRestartMarkers(const std::uint8_t* Data, std::size_t Size, std::size_t Start,
                        std::uint64_t Expected, std::vector<std::size_t>& Codes) {
    Codes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(Expected, Size / 2)));
    MarkerWalker m(Data, Size, Start);
    while (m.Next()) {
        if (!m.IsRestart()) return Codes.size() == Expected;
        if (m.Code() - kRst0 != static_cast<int>(Codes.size() % 8) || Codes.size() >= Expected)
            return false;
        Codes.push_back(m.CodeAt());
    }
    return false;  // the data stops inside the scan
}

// Where the frame's height lies and the scan's data begins (into Plan) and the offsets of the
// restart markers: false when the header or the scan is not what the strips read.
bool ReadScanLayout(j_decompress_ptr d, const std::uint8_t* Data, std::size_t Size,
                    std::uint64_t Expected, StripPlan& Plan, std::vector<std::size_t>& Markers) {
    ScanLayout layout;
    if (!LocateScan(Data, Size, layout) || layout.scanDataAt >= Size) return false;
    Plan.sofHeight = layout.frameHeightAt;
    Plan.entropyStart = layout.scanDataAt;
    if ((std::size_t{Data[Plan.sofHeight]} << 8 | Data[Plan.sofHeight + 1]) != d->image_height)
        return false;
    return ReadRestartMarkers(Data, Size, Plan.entropyStart, Expected, Markers);
}

// The first kept iMCU row of each strip. Each strip after the first keeps the rows from one past
// a restart point, the row at that point giving the smoothing its rows above; it is decoded on
// to the first restart point past its last kept row and one more, which gives the smoothing its
// rows below, and reads the marker there, so that every restart marker is read by a strip as the
// one-thread decode reads it.
std::vector<std::uint32_t> StripFirsts(std::uint32_t Rows, std::uint32_t Strips,
                                       std::uint64_t Step) {
    std::vector<std::uint32_t> firsts{0};
    for (std::uint32_t k = 1; k < Strips; ++k) {
        const std::uint64_t target = std::uint64_t{k} * Rows / Strips;
        const std::uint64_t point =
            std::max<std::uint64_t>(Step, (target - 1 + Step / 2) / Step * Step);
        const auto first = static_cast<std::uint32_t>(point + 1);
        if (first >= firsts.back() + kLeastStripRows && first + kLeastStripRows <= Rows)
            firsts.push_back(first);
    }
    return firsts;
}

}  // namespace

void SetDecodeThreads(int Threads) noexcept {
    decodeThreads.store(std::max(0, Threads), std::memory_order_relaxed);
}

int DecodeThreads() noexcept {
    const int threads = decodeThreads.load(std::memory_order_relaxed);
    return threads > 0 ? threads : plat::UsableCores();
}

bool StripsMayServe(j_decompress_ptr d) {
    return d->restart_interval != 0 && !d->progressive_mode && !d->arith_code &&
           !d->buffered_image && !d->quantize_colors && d->out_color_space == JCS_EXT_BGR &&
           d->output_components == 3 && d->num_components == 3 &&
           d->comps_in_scan == d->num_components &&
           std::uint64_t{d->output_width} * d->output_height >= kLeastPixels;
}

StripPlan PlanStrips(j_decompress_ptr d, const std::uint8_t* Data, std::size_t Size, int Threads) {
    StripPlan plan;
    if (!Data || Threads < 2 || !StripsMayServe(d)) return plan;
    const std::uint32_t rows = d->total_iMCU_rows;
    const auto rowsPerIMCU =
        static_cast<std::uint32_t>(d->max_v_samp_factor * d->min_DCT_scaled_size);
    const auto imageRowsPerIMCU = static_cast<std::uint32_t>(d->max_v_samp_factor * DCTSIZE);
    if (rows == 0 || rowsPerIMCU == 0 ||
        std::uint64_t{rows - 1} * rowsPerIMCU >= d->output_height ||
        std::uint64_t{rows} * rowsPerIMCU < d->output_height)
        return plan;
    const std::uint64_t interval = d->restart_interval;
    const std::uint64_t mcus = std::uint64_t{d->MCUs_per_row} * rows;
    // A restart point begins iMCU row r when r * MCUs_per_row is a whole number of intervals.
    // Strips start only at every eighth, where the marker numbers start again at 0: a strip's
    // data is then the picture's own bytes, read where they lie.
    const std::uint64_t eight = 8 * interval;
    const std::uint64_t step = eight / std::gcd(eight, std::uint64_t{d->MCUs_per_row});
    const auto strips = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(Threads),
                                rows / std::max<std::uint64_t>(kLeastStripRows, step)));
    if (strips < 2) return plan;
    std::vector<std::size_t> markers;
    if (!ReadScanLayout(d, Data, Size, (mcus + interval - 1) / interval - 1, plan, markers))
        return plan;
    const std::vector<std::uint32_t> firsts = StripFirsts(rows, strips, step);
    if (firsts.size() < 2) return plan;
    const std::uint32_t height = d->output_height;
    for (std::size_t k = 0; k < firsts.size(); ++k) {
        const bool last = k + 1 == firsts.size();
        StripSpan s;
        s.from = k == 0 ? 0 : firsts[k] - 1;
        const std::uint64_t below = last ? rows : firsts[k + 1] + std::uint64_t{1};
        s.to = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(rows, (below + step - 1) / step * step));
        s.firstRow = firsts[k] * rowsPerIMCU;
        s.endRow = last ? height : std::min(height, firsts[k + 1] * rowsPerIMCU);
        // The scan's data from the strip's restart point; for the strip that reaches the last
        // row everything after it too, so that its finish reads what the one-thread decode
        // reads, and for the others up to the marker at the restart point it ends at.
        s.last = s.to == rows;
        const std::uint64_t startInterval = std::uint64_t{s.from} * d->MCUs_per_row / interval;
        s.dataStart = startInterval == 0 ? plan.entropyStart : markers[startInterval - 1] + 1;
        const std::uint64_t endInterval = std::uint64_t{s.to} * d->MCUs_per_row / interval;
        s.dataEnd = s.last ? Size : markers[endInterval - 1] - 1;
        s.frameHeight = s.last ? d->image_height - s.from * imageRowsPerIMCU
                               : (s.to - s.from) * imageRowsPerIMCU;
        // Every block takes a DC code and an AC code, a bit each at the least: data shorter than
        // that is damaged or empty (a huge header with its restart markers alone), which the
        // one-thread decode refuses at once, before the strips' set-up and the bitmap's first
        // touch would have cost their time.
        const std::uint64_t blocks =
            std::uint64_t{s.to - s.from} * d->MCUs_per_row * std::uint64_t(d->blocks_in_MCU);
        if (std::uint64_t{s.dataEnd - s.dataStart} * 8 < 2 * blocks) return StripPlan{};
        plan.spans.push_back(s);
    }
    plan.rowsPerIMCU = rowsPerIMCU;
    return plan;
}

StripCrew::StripCrew(j_decompress_ptr d, const std::uint8_t* Data, StripPlan Plan,
                     std::uint8_t* Row0, std::ptrdiff_t Distance)
    : data_(Data), plan_(std::move(Plan)), row0_(Row0), distance_(Distance) {
    settings_.scaleNum = d->scale_num;
    settings_.scaleDenom = d->scale_denom;
    settings_.dctMethod = d->dct_method;
    settings_.outColorSpace = d->out_color_space;
    settings_.fancyUpsampling = d->do_fancy_upsampling;
    settings_.outputWidth = d->output_width;
    strips_ = std::vector<Strip>(plan_.spans.size());
    bool started = true;
    for (std::size_t k = 0; k < strips_.size(); ++k) {
        strips_[k].state.store(plan_.spans[k].firstRow, std::memory_order_relaxed);
        if (started) {
            try {
                strips_[k].thread = std::thread(&StripCrew::Decode, this, k);
            } catch (const std::system_error&) {
                started = false;  // this strip and the rest are left to the one-thread decode
            }
        }
        if (!started) strips_[k].state.store(kEnded, std::memory_order_relaxed);
    }
}

StripCrew::~StripCrew() { Stop(); }

void StripCrew::Stop() noexcept {
    stop_.store(true, std::memory_order_relaxed);
    for (Strip& s : strips_)
        if (s.thread.joinable()) s.thread.join();
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> StripCrew::Written() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    for (std::size_t k = 0; k < strips_.size(); ++k) {
        const StripSpan& s = plan_.spans[k];
        const std::uint32_t done = strips_[k].state.load(std::memory_order_acquire) & ~kEnded;
        // A strip that never started published no row at all.
        if (done >= s.firstRow) rows.emplace_back(s.firstRow, std::min(s.endRow, done + 1));
    }
    return rows;
}

std::uint32_t StripCrew::AwaitRows(std::size_t Index, std::uint32_t Seen, bool& Ended) {
    std::atomic<std::uint32_t>& state = strips_[Index].state;
    std::uint32_t now = state.load(std::memory_order_acquire);
    while ((now & ~kEnded) <= Seen && !(now & kEnded)) {
        state.wait(now, std::memory_order_acquire);
        now = state.load(std::memory_order_acquire);
    }
    Ended = (now & kEnded) != 0;
    return now & ~kEnded;
}

void StripCrew::Publish(std::size_t Index, std::uint32_t State) noexcept {
    std::atomic<std::uint32_t>& state = strips_[Index].state;
    state.store(State, std::memory_order_release);
    // The waiter wakes for a batch of rows, not for each: its handlers get them all the same.
    constexpr std::uint32_t kRowsPerWake = 16;
    if ((State & kEnded) || (State - plan_.spans[Index].firstRow) % kRowsPerWake == 0)
        state.notify_all();
}

// The strip's own datastream, in pieces that lie in the picture's data but for its new height:
// the header with the strip's height, the strip's data, and for all but the last an end of image.
void StripCrew::StripPieces(std::size_t Index, Pieces& P) const {
    const StripSpan& s = plan_.spans[Index];
    P.height[0] = static_cast<JOCTET>(s.frameHeight >> 8);
    P.height[1] = static_cast<JOCTET>(s.frameHeight);
    P.Add(data_, plan_.sofHeight);
    P.Add(P.height, 2);
    P.Add(data_ + plan_.sofHeight + 2, plan_.entropyStart - plan_.sofHeight - 2);
    P.Add(data_ + s.dataStart, s.dataEnd - s.dataStart);
    if (!s.last) P.Add(kEndOfImage, 2);
}

void StripCrew::Decode(std::size_t Index) noexcept {
    Strip& strip = strips_[Index];
    strip.clean = DecodeStrip(Index);
    Publish(Index, kEnded | strip.state.load(std::memory_order_relaxed));
}

bool StripCrew::DecodeStrip(std::size_t Index) noexcept {
    const StripSpan& s = plan_.spans[Index];
    const Settings& g = settings_;
    try {
        Pieces pieces;
        StripPieces(Index, pieces);
        std::vector<JSAMPLE> discard(std::size_t{g.outputWidth} * 3);
        CodecRun run;
        BeginDecompress(run, nullptr);
        j_decompress_ptr d = &run.codec.d;
        Guard(run, [&] {
            AttachPieceSource(d, pieces);
            jpeg_read_header(d, TRUE);
        });
        d->scale_num = g.scaleNum;
        d->scale_denom = g.scaleDenom;
        d->dct_method = g.dctMethod;
        d->out_color_space = g.outColorSpace;
        d->do_fancy_upsampling = g.fancyUpsampling;
        d->quantize_colors = FALSE;
        Guard(run, [&] { jpeg_start_decompress(d); });
        const long warnings = run.error.pub.num_warnings;
        const JDIMENSION skip = s.firstRow - s.from * plan_.rowsPerIMCU;
        const JDIMENSION end = s.endRow - s.from * plan_.rowsPerIMCU;
        if (d->output_width != g.outputWidth || d->output_components != 3 || d->output_height < end)
            return false;
        // Every row and then the end: the markers past the kept rows are read as well, and
        // bytes that the one-thread decode would call extraneous are counted up to the end. The
        // first warning ends the strip: the rest is the one-thread decode's work, which counts
        // it against the work budget (data that claims much and holds little).
        Guard(run, [&] {
            while (d->output_scanline < d->output_height &&
                   run.error.pub.num_warnings == warnings &&
                   !stop_.load(std::memory_order_relaxed)) {
                const JDIMENSION y = d->output_scanline;
                const bool kept = y >= skip && y < end;
                JSAMPROW row =
                    kept ? row0_ + distance_ * static_cast<std::ptrdiff_t>(s.firstRow + (y - skip))
                         : discard.data();
                if (jpeg_read_scanlines(d, &row, 1) == 1 && kept)
                    Publish(Index, s.firstRow + (y - skip) + 1);
            }
            if (d->output_scanline == d->output_height) jpeg_finish_decompress(d);
        });
        // Bytes between the data and a marker that the Huffman decoder had already seen are
        // counted but told only at the next marker read by the marker reader, which may never
        // come here or come at another marker than in the one-thread decode: such a strip is
        // left to the one-thread decode too.
        return d->output_scanline == d->output_height && run.error.pub.num_warnings == warnings &&
               d->marker->discarded_bytes == 0 && !stop_.load(std::memory_order_relaxed);
    } catch (...) {
        return false;  // left to the one-thread decode, which meets the failure itself
    }
}

}  // namespace jpegpic
