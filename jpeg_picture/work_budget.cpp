// The work budget. A decode may cost what its picture and data justify. Work is counted in units
// of about a third of a nanosecond of the codec's time here, where the codec reports progress and
// from the scan headers before decoding; only the work the data does not pay for is bounded, since
// data that holds more costs more because it is larger (and its size is bounded by the memory
// budget). A scan costs, for each block of each component it covers, 32 for the codec's visit
// (under an end-of-band run that is all it does), and a refinement scan 1 more for each
// coefficient of its band, which the codec looks at in every block whatever the data holds; an
// output pass costs, for each block of each component it needs, 64 plus the samples the scaled
// inverse DCT makes from it (128 at 1:1, 65 at 1:8). A plain decode of a photograph costs about
// 512-768 a block; the standard progressive script's scans about 300 without their data. Past a
// budget the decode stops with kOverWorkBudgetCode, and the reason is kept for the thread
// (LastWorkRefusal):
//  - scans: 4 plain decodes of the picture (2048 a block); 44 scans of successive approximation
//    from bit 10 cost about 1350, a script of 63 single-coefficient scans a component 2048;
//  - of it, scans that send nothing a picture can hold: coefficients again that are already exact
//    (no encoder makes them; a file of endless full-picture scans does) and bits that a coefficient
//    of 8-bit samples never has (above bit 9 of an AC coefficient, bit 10 of a DC one), at most
//    half a plain decode (256 a block);
//  - output passes: 32 full-size passes (a staged decode makes one per scan it shows, and the
//    last); these three at least 2^26 units, a few tens of milliseconds, so that a small picture
//    meets the scan limit first;
//  - staged passes: together at most what the plain decode costs: its scans with their data (160
//    a byte of entropy-coded data), its final pass and the writing of the picture (two output
//    passes), a staged pass that smooths the blocks of incomplete data counted as two output
//    passes; never less than one pass nor 2^22 units, and always leaving the final pass within
//    the output passes' budget (TakeStagedPass). Not an error: the passes past it are left out,
//    so that a staged decode costs about twice the plain one at most. A photograph's script is
//    shown whole; scans that hold almost nothing show the first of them and the final picture;
//  - data that ends, while more than 2^22 blocks of its scan are unread, before a single row of
//    the picture has been read (a header that claims a huge picture and holds nothing else). Data
//    that ends later is decoded as far as it goes, the rest as the codec completes it from nothing,
//    which costs one output pass: bounded by the memory budget, as the bitmap is;
//  - a reduced view of a picture whose full-size bitmap would take more than 4 times the
//    pixel-memory limit (PlanDecode): the codec reads every coefficient of the full size.
#include "jpeg_picture/internal/bridge_units.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "jpeg_picture/codec_text.h"
#include "jpeg_picture/internal/markers.h"
#include "platform/limits.h"
#include "platform/memory_budget.h"

namespace jpegpic {

namespace {

constexpr std::uint64_t kScanVisit = 32;
constexpr std::uint64_t kRefinedCoefficient = 1;
constexpr std::uint64_t kDataByte = 160;
constexpr std::uint64_t kPlainDecode = 512;
constexpr std::uint64_t kScanUnitsPerBlock = kScanWorkPlainDecodes * kPlainDecode;
constexpr std::uint64_t kWastedUnitsPerBlock = kPlainDecode / 2;
constexpr std::uint64_t kOutputPasses = 32;
constexpr std::uint64_t kLeastWork = std::uint64_t{1} << 26;
constexpr std::uint64_t kLeastStagedWork = std::uint64_t{1} << 22;
constexpr std::uint64_t kUnreadBlocksAtEnd = std::uint64_t{1} << 22;
constexpr std::uint64_t kFullSizeOverPixelLimit = 4;
// The highest bit a coefficient of 8-bit samples can have set: the DC term's magnitude is below
// 2^11, an AC term's below 2^10, however fine the quantisation.
constexpr int kTopDcBit = 10;
constexpr int kTopAcBit = 9;

// Why the last decode on this thread was refused by the budget.
thread_local WorkRefusalInfo lastRefusal;

void NoteRefusal(TWorkRefusal Reason, j_decompress_ptr d) noexcept {
    lastRefusal = {Reason, static_cast<int>(d->image_width), static_cast<int>(d->image_height)};
}

// libjpeg's global_state values (jpegint.h) for an output pass: its dummy pre-pass and its rows.
constexpr int kStatePrescan = 204;
constexpr int kStateScanning = 205;

std::uint64_t BlocksOf(const jpeg_component_info& C) {
    return std::uint64_t{C.width_in_blocks} * std::uint64_t{C.height_in_blocks};
}

// What one output pass at the current output size costs.
std::uint64_t OutputPassUnits(j_decompress_ptr d) noexcept {
    std::uint64_t units = 0;
    for (int ci = 0; ci < d->num_components; ++ci) {
        const jpeg_component_info& c = d->comp_info[ci];
        if (!c.component_needed) continue;
        const auto s = static_cast<std::uint64_t>(c.DCT_scaled_size > 0 ? c.DCT_scaled_size : 1);
        units += BlocksOf(c) * (64 + s * s);
    }
    return units;
}

// One scan as its header gives it: the components it covers, its coefficients and its bit.
struct ScanHeaderInfo {
    const jpeg_component_info* comps[MAX_COMPS_IN_SCAN];
    int count;
    int Ss, Se, Ah, Al;
};

ScanHeaderInfo CurrentScan(j_decompress_ptr d) noexcept {
    ScanHeaderInfo scan{};
    for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
        if (d->cur_comp_info[i]) scan.comps[scan.count++] = d->cur_comp_info[i];
    scan.Ss = d->Ss;
    scan.Se = d->Se;
    scan.Ah = d->Ah;
    scan.Al = d->Al;
    return scan;
}

// Whether the scan sends nothing a picture can hold: only coefficients that earlier scans made
// exact (at successive-approximation bit 0), or only bits that 8-bit coefficients never have;
// notes what it sends.
bool SendsNothingNew(CodecWork& W, const ScanHeaderInfo& S) noexcept {
    const int first = std::clamp(S.Ss, 0, DCTSIZE2 - 1),
              last = std::clamp(S.Se, first, DCTSIZE2 - 1);
    bool nothingNew = true;
    for (int i = 0; i < S.count; ++i) {
        const jpeg_component_info* c = S.comps[i];
        if (c->component_index < 0 || c->component_index >= MAX_COMPONENTS) continue;
        std::uint8_t* known = W.known[c->component_index];
        for (int k = first; k <= last; ++k) {
            const bool beyondTop = S.Al > (k == 0 ? kTopDcBit : kTopAcBit);
            if (known[k] != 1 && !beyondTop) nothingNew = false;
            known[k] = static_cast<std::uint8_t>(std::clamp(S.Al, 0, 254) + 1);
        }
    }
    return nothingNew;
}

// What one scan of S's kind costs for each block it covers, without its data.
std::uint64_t ScanUnitsPerBlock(const ScanHeaderInfo& S) noexcept {
    if (S.Ah == 0 || S.Ss == 0 || S.Se < S.Ss) return kScanVisit;
    return kScanVisit + kRefinedCoefficient * std::uint64_t(S.Se - S.Ss + 1);
}

// Charges Fresh scans of S's kind (scans that went by unseen are charged as the one seen).
void ChargeScans(CodecWork& W, const ScanHeaderInfo& S, std::uint64_t Fresh) noexcept {
    std::uint64_t blocks = 0;
    for (int i = 0; i < S.count; ++i) blocks += BlocksOf(*S.comps[i]);
    const std::uint64_t units = Fresh * blocks * ScanUnitsPerBlock(S);
    const bool wasted = SendsNothingNew(W, S);
    if (W.scansCharged > 0) W.doneBlocks += W.scanBlocks + (Fresh - 1) * blocks;
    W.scanWork += units;
    if (wasted) W.wastedWork += units;
    W.scanBlocks = blocks;
}

// The scans' work within the budget; else the reason it is not.
TWorkRefusal ScansOverBudget(const CodecWork& W) noexcept {
    if (W.wastedWork > std::max(kLeastWork, kWastedUnitsPerBlock * W.area))
        return TWorkRefusal::ScansSendNothingNew;
    if (W.scanWork > std::max(kLeastWork, kScanUnitsPerBlock * W.area))
        return TWorkRefusal::ScanWork;
    return TWorkRefusal::None;
}

std::uint64_t PictureBlocks(j_decompress_ptr d) noexcept {
    std::uint64_t area = 0;
    for (int ci = 0; ci < d->num_components; ++ci) area += BlocksOf(d->comp_info[ci]);
    return area;
}

std::uint64_t OutputPassBudget(const CodecWork& W) noexcept {
    return std::max(kLeastWork, kOutputPasses * 128 * W.area);
}

// At the end of the data: true when it ends before a row of a huge picture has been read.
bool DataEndsBeforeThePicture(const CodecWork& W, j_decompress_ptr d) noexcept {
    if (W.area == 0 || d->total_iMCU_rows == 0 || d->input_iMCU_row > 0) return false;
    return W.doneBlocks == 0 && W.scanBlocks > kUnreadBlocksAtEnd;
}

}  // namespace

// Charges the scans and output passes begun since the last call; false, the reason noted, when
// over the budget.
bool ChargeWork(CodecWork& W, j_decompress_ptr d) noexcept {
    if (W.area == 0 && d->comp_info) W.area = PictureBlocks(d);
    if (W.area == 0) return true;
    if (d->input_scan_number > W.scansCharged && d->comps_in_scan > 0) {
        ChargeScans(W, CurrentScan(d),
                    static_cast<std::uint64_t>(d->input_scan_number - W.scansCharged));
        W.scansCharged = d->input_scan_number;
    }
    const jpeg_progress_mgr* p = d->progress;
    if (p && (d->global_state == kStatePrescan || d->global_state == kStateScanning) &&
        (!W.passSeen || p->completed_passes != W.passCharged)) {
        W.passWork += OutputPassUnits(d);
        W.passSeen = true;
        W.passCharged = p->completed_passes;
    }
    TWorkRefusal over = ScansOverBudget(W);
    if (over == TWorkRefusal::None && W.passWork > OutputPassBudget(W))
        over = TWorkRefusal::OutputPasses;
    if (over == TWorkRefusal::None) return true;
    NoteRefusal(over, d);
    return false;
}

bool EndOfDataStep(j_decompress_ptr cinfo) noexcept {
    CodecRun* run = RunOf(reinterpret_cast<j_common_ptr>(cinfo));
    // Only a decode counts its work (a header read has no progress record).
    if (!run || !cinfo->progress) return true;
    bool within = ChargeWork(run->work, cinfo);
    if (within && DataEndsBeforeThePicture(run->work, cinfo)) {
        NoteRefusal(TWorkRefusal::NoPictureData, cinfo);
        within = false;
    }
    if (within) return true;
    try {
        Park(run, JpegErrorPtr(kOverWorkBudgetCode));
    } catch (...) {
        Park(run, std::current_exception());
    }
    return false;
}

void PlanDecode(CodecRun& run, std::uint64_t PixelBytes) {
    j_decompress_ptr d = &run.codec.d;
    plat::CheckPixelMemory(PixelBytes);
    // The bitmap's share must be left once the data has its own; refused now, not after the
    // codec has taken the rest.
    if (PixelBytes > plat::MemoryLeft()) plat::OutOfMemoryError();
    const std::uint64_t denom =
        d->scale_num > 0 ? std::max<std::uint64_t>(1, d->scale_denom / d->scale_num) : 1;
    const std::uint64_t pixelLimit = plat::CurrentLimits().MaxPixelBytes;
    const std::uint64_t fullSizeLimit = pixelLimit > UINT64_MAX / kFullSizeOverPixelLimit
                                            ? UINT64_MAX
                                            : pixelLimit * kFullSizeOverPixelLimit;
    if (PixelBytes > fullSizeLimit / (denom * denom)) {
        NoteRefusal(TWorkRefusal::ReducedView, d);
        std::rethrow_exception(JpegErrorPtr(kOverWorkBudgetCode));
    }
    SetCodecMemoryLimit(run, PixelBytes);
}

void CheckScanScript(CodecRun& run, const std::uint8_t* Data, std::size_t Size) {
    j_decompress_ptr d = &run.codec.d;
    CodecWork W{};
    W.area = d->comp_info ? PictureBlocks(d) : 0;
    if (W.area == 0 || !Data) return;
    int scans = 0;
    // Where the entropy-coded data of the scan last seen began (0: none), and all of it so far.
    std::size_t dataFrom = 0;
    std::uint64_t dataBytes = 0;
    const auto endOfData = [&](std::size_t At) {
        if (dataFrom != 0 && At > dataFrom) dataBytes += At - dataFrom;
        dataFrom = 0;
    };
    // Stops where the codec would stop or fail.
    const auto walk = [&] {
        MarkerWalker m(Data, Size, 2);  // past the start of image
        while (m.Next()) {
            if (m.Code() == kTem || m.IsRestart()) continue;
            endOfData(m.Start());
            if (m.Code() == kSoi || m.Code() == kEoi) return;
            const std::size_t length = m.SegmentLength();
            if (length == 0) return;
            if (m.Code() == kSos) {
                const std::uint8_t* h = m.Segment();
                const int n = h[0];
                if (n < 1 || n > MAX_COMPS_IN_SCAN || length < 6 + 2 * std::size_t(n)) return;
                ScanHeaderInfo scan{};
                for (int i = 0; i < n; ++i) {
                    const jpeg_component_info* c = nullptr;
                    for (int ci = 0; ci < d->num_components; ++ci)
                        if (d->comp_info[ci].component_id == h[1 + 2 * i]) c = &d->comp_info[ci];
                    if (!c) return;
                    scan.comps[scan.count++] = c;
                }
                scan.Ss = h[1 + 2 * n];
                scan.Se = h[2 + 2 * n];
                scan.Ah = h[3 + 2 * n] >> 4;
                scan.Al = h[3 + 2 * n] & 15;
                if (++scans > plat::CurrentLimits().MaxScans)
                    std::rethrow_exception(JpegErrorPtr(kTooManyScansCode));
                ChargeScans(W, scan, 1);
                W.scansCharged = scans;
                if (const TWorkRefusal over = ScansOverBudget(W); over != TWorkRefusal::None) {
                    NoteRefusal(over, d);
                    std::rethrow_exception(JpegErrorPtr(kOverWorkBudgetCode));
                }
                dataFrom = m.CodeAt() + 1 + length;
            }
            m.SkipSegment(length);
        }
    };
    walk();
    endOfData(Size);
    // The plain decode's scans with their data, for the staged passes.
    run.work.plannedWork = W.scanWork + kDataByte * dataBytes;
}

bool TakeStagedPass(CodecRun& run) noexcept {
    j_decompress_ptr d = &run.codec.d;
    const std::uint64_t pass = OutputPassUnits(d);
    // A staged pass that smooths the blocks of incomplete data costs about twice an output pass.
    const std::uint64_t units = d->do_block_smoothing ? 2 * pass : pass;
    // What the plain decode costs: its scans (with their data, when the script was read first;
    // else those charged so far), its final pass and the writing of the picture, about two
    // output passes. Never less than one pass, nor a millisecond or two, so that a small picture
    // shows every scan.
    const std::uint64_t plain =
        std::max({run.work.plannedWork, run.work.scanWork, kLeastStagedWork}) + 2 * pass;
    if (run.work.stagedWork != 0 && run.work.stagedWork + units > plain) return false;
    // Nor may they leave the final pass (and the two-pass quantiser's pre-pass) past the output
    // passes' budget: data of many scans is then shown in part rather than refused.
    if (run.work.area != 0 && run.work.passWork + 3 * pass > OutputPassBudget(run.work))
        return false;
    run.work.stagedWork += units;
    return true;
}

WorkRefusalInfo LastWorkRefusal() { return lastRefusal; }

}  // namespace jpegpic
