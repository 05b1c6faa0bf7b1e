// The work budget. A decode may cost what its picture and data justify, counted in "block
// units" where the codec reports progress: a scan costs, for each block of each component it
// covers, 64 plus the number of coefficients it carries (a baseline scan 128 per block, the
// library's standard progressive script about 510-575 per block in all); an output pass costs,
// for each block of each component it needs, 64 plus the samples the scaled inverse DCT makes
// from it (128 at 1:1, 65 at 1:8). Past a budget the decode stops with kOverWorkBudgetCode:
//  - scans: 1024 units per block of the picture, about twice the standard progressive script;
//    of it, scans that send again coefficients already exact (no encoder makes them; a file of
//    endless full-picture scans does) at most one full-size baseline scan's worth;
//  - output passes: 32 full-size passes (a staged decode makes one per scan, and the last);
//    all three at least 2^26 units, a few tens of milliseconds, so that a small picture meets
//    the scan limit first;
//  - staged passes: 16 passes at the output size, or 2^28 units (about a quarter of a second)
//    when that is more (TakeStagedPass). Not an error: the passes past it are left out, so that
//    a picture of many scans shows its first ones and the final picture instead of failing the
//    output-pass budget; a photograph's script (about ten scans) is shown whole at any size;
//  - data that ends while more than 2^22 blocks of its scan are unread and before any scan has
//    covered the whole picture (a header that claims a huge picture and holds nothing else);
//  - a reduced view of a picture whose full-size bitmap would take more than 4 times the
//    pixel-memory limit (PlanDecode): the codec reads every coefficient of the full size.
#include "jpeg_picture/internal/bridge_units.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "jpeg_picture/internal/markers.h"
#include "platform/limits.h"
#include "platform/memory_budget.h"

namespace jpegpic {

namespace {

constexpr std::uint64_t kScanUnitsPerBlock = 1024;
constexpr std::uint64_t kOutputPasses = 32;
constexpr std::uint64_t kLeastWork = std::uint64_t{1} << 26;
constexpr std::uint64_t kStagedPassWork = std::uint64_t{1} << 28;
constexpr std::uint64_t kStagedPasses = 16;
constexpr std::uint64_t kWastedScans = 1;
constexpr std::uint64_t kUnreadBlocksAtEnd = std::uint64_t{1} << 22;
constexpr std::uint64_t kFullSizeOverPixelLimit = 4;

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
    int Ss, Se, Al;
};

ScanHeaderInfo CurrentScan(j_decompress_ptr d) noexcept {
    ScanHeaderInfo scan{};
    for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
        if (d->cur_comp_info[i]) scan.comps[scan.count++] = d->cur_comp_info[i];
    scan.Ss = d->Ss;
    scan.Se = d->Se;
    scan.Al = d->Al;
    return scan;
}

// Whether the scan only sends again coefficients that earlier scans made exact (at
// successive-approximation bit 0); notes what it sends.
bool SendsNothingNew(CodecWork& W, const ScanHeaderInfo& S) noexcept {
    const int first = std::clamp(S.Ss, 0, DCTSIZE2 - 1),
              last = std::clamp(S.Se, first, DCTSIZE2 - 1);
    bool nothingNew = true;
    for (int i = 0; i < S.count; ++i) {
        const jpeg_component_info* c = S.comps[i];
        if (c->component_index < 0 || c->component_index >= MAX_COMPONENTS) continue;
        std::uint8_t* known = W.known[c->component_index];
        for (int k = first; k <= last; ++k) {
            if (known[k] != 1) nothingNew = false;
            known[k] = static_cast<std::uint8_t>(std::clamp(S.Al, 0, 254) + 1);
        }
    }
    return nothingNew;
}

// Charges Fresh scans of S's kind (scans that went by unseen are charged as the one seen).
void ChargeScans(CodecWork& W, const ScanHeaderInfo& S, std::uint64_t Fresh) noexcept {
    std::uint64_t blocks = 0;
    for (int i = 0; i < S.count; ++i) blocks += BlocksOf(*S.comps[i]);
    const std::uint64_t coefficients = S.Se >= S.Ss ? std::uint64_t(S.Se - S.Ss + 1) : 1;
    const bool wasted = SendsNothingNew(W, S);
    if (W.scansCharged > 0) W.doneBlocks += W.scanBlocks + (Fresh - 1) * blocks;
    W.scanWork += Fresh * blocks * (64 + coefficients);
    if (wasted) W.wastedWork += Fresh * blocks * (64 + coefficients);
    W.scanBlocks = blocks;
}

bool ScansWithinBudget(const CodecWork& W) noexcept {
    return W.wastedWork <= std::max(kLeastWork, kWastedScans * 128 * W.area) &&
           W.scanWork <= std::max(kLeastWork, kScanUnitsPerBlock * W.area);
}

std::uint64_t PictureBlocks(j_decompress_ptr d) noexcept {
    std::uint64_t area = 0;
    for (int ci = 0; ci < d->num_components; ++ci) area += BlocksOf(d->comp_info[ci]);
    return area;
}

// At the end of the data: false when it ends long before the picture is complete.
bool DataEndsEarly(CodecWork& W, j_decompress_ptr d) noexcept {
    if (W.area == 0 || d->total_iMCU_rows == 0 || d->input_iMCU_row >= d->total_iMCU_rows)
        return false;
    const std::uint64_t unread =
        W.scanBlocks * (d->total_iMCU_rows - d->input_iMCU_row) / d->total_iMCU_rows;
    const std::uint64_t read = W.doneBlocks + (W.scanBlocks - unread);
    return unread > kUnreadBlocksAtEnd && read < W.area;
}

}  // namespace

// Charges the scans and output passes begun since the last call; false when over the budget.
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
    return ScansWithinBudget(W) && W.passWork <= std::max(kLeastWork, kOutputPasses * 128 * W.area);
}

bool EndOfDataStep(j_decompress_ptr cinfo) noexcept {
    CodecRun* run = RunOf(reinterpret_cast<j_common_ptr>(cinfo));
    // Only a decode counts its work (a header read has no progress record).
    if (!run || !cinfo->progress) return true;
    if (ChargeWork(run->work, cinfo) && !DataEndsEarly(run->work, cinfo)) return true;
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
    if (PixelBytes > fullSizeLimit / (denom * denom))
        std::rethrow_exception(JpegErrorPtr(kOverWorkBudgetCode));
    SetCodecMemoryLimit(run, PixelBytes);
}

void CheckScanScript(CodecRun& run, const std::uint8_t* Data, std::size_t Size) {
    j_decompress_ptr d = &run.codec.d;
    CodecWork W{};
    W.area = d->comp_info ? PictureBlocks(d) : 0;
    if (W.area == 0 || !Data) return;
    int scans = 0;
    MarkerWalker m(Data, Size, 2);  // past the start of image
    while (m.Next()) {
        if (m.Code() == kTem || m.IsRestart()) continue;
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
            scan.Al = h[3 + 2 * n] & 15;
            if (++scans > plat::CurrentLimits().MaxScans)
                std::rethrow_exception(JpegErrorPtr(kTooManyScansCode));
            ChargeScans(W, scan, 1);
            W.scansCharged = scans;
            if (!ScansWithinBudget(W)) std::rethrow_exception(JpegErrorPtr(kOverWorkBudgetCode));
        }
        m.SkipSegment(length);
    }
}

bool TakeStagedPass(CodecRun& run) noexcept {
    const std::uint64_t units = OutputPassUnits(&run.codec.d);
    // Never below one pass, so the first is always made.
    const std::uint64_t bound = std::max(kStagedPassWork, kStagedPasses * units);
    if (run.work.stagedWork > bound - units) return false;
    run.work.stagedWork += units;
    return true;
}

}  // namespace jpegpic
