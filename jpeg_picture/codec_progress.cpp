// Progress: the codec's progress hook, which also counts the decode's scans and work.
#include "jpeg_picture/internal/bridge_units.h"

#include <cstdint>
#include <exception>
#include <string>

#include "platform/gdi.h"
#include "platform/limits.h"

namespace jpegpic {

namespace {

// Counts a decode's scans and work against the scan limit and the work budget; false, with the
// failure parked, past either.
bool WithinDecodeLimits(CodecRun* run, CodecProgress& progress, j_decompress_ptr d) {
    if (d->input_scan_number > progress.scans) progress.scans = d->input_scan_number;
    // A file of endless tiny scans would otherwise keep the decoder busy without bound.
    if (d->input_scan_number > plat::CurrentLimits().MaxScans) {
        Park(run, JpegErrorPtr(kTooManyScansCode));
        return false;
    }
    if (run && !ChargeWork(run->work, d)) {
        Park(run, JpegErrorPtr(kOverWorkBudgetCode));
        return false;
    }
    return true;
}

bool ProgressStep(j_common_ptr cinfo) noexcept {
    CodecRun* run = RunOf(cinfo);
    try {
        auto* progress = reinterpret_cast<CodecProgress*>(cinfo->progress);
        if (!progress) return true;
        if (cinfo->is_decompressor &&
            !WithinDecodeLimits(run, *progress, reinterpret_cast<j_decompress_ptr>(cinfo)))
            return false;
        TJPEGImage* owner = progress->owner;
        if (!owner) return true;

        std::uint32_t now = plat::GetTickCount();
        // The run's first call only starts the clock. It does so whatever the tick count: the
        // count is the machine's uptime, and past 2^31 ms its difference from 0 is negative as a
        // signed value, which would otherwise keep the clock from ever starting.
        if (progress->lastTime == 0) {
            progress->lastTime = now;
            return true;
        }
        if (static_cast<std::int32_t>(now - progress->lastTime) < 500) return true;
        progress->lastTime = now;

        plat::TRect r;
        j_decompress_ptr d =
            cinfo->is_decompressor ? reinterpret_cast<j_decompress_ptr>(cinfo) : nullptr;
        if (d) {
            auto scanline = static_cast<std::int32_t>(d->output_scanline);
            r = plat::Rect(0, progress->lastRow, static_cast<std::int32_t>(d->output_width),
                           scanline < progress->lastRow
                               ? static_cast<std::int32_t>(d->output_height)
                               : scanline);
        }

        const jpeg_progress_mgr& p = progress->pub;
        if (p.total_passes <= 0) return true;  // nothing to measure against yet
        double pass = p.pass_limit > 0 ? static_cast<double>(p.pass_counter) / p.pass_limit : 0.0;
        double value = (pass + p.completed_passes) * 100.0 / p.total_passes;
        if (value < 0) value = 0;
        if (value > 100) value = 100;
        auto percent = static_cast<std::int32_t>(value);
        if (percent == progress->lastPercent) return true;
        progress->lastPercent = percent;
        if (d) progress->lastRow = static_cast<std::int32_t>(d->output_scanline);

        owner->Progress(owner, plat::psRunning, static_cast<std::uint8_t>(percent),
                        r.Bottom - r.Top >= 4, r, std::string());
        return true;
    } catch (...) {
        Park(run, std::current_exception());
        return false;
    }
}

}  // namespace

extern "C" void ReportProgress(j_common_ptr cinfo) {
    if (!ProgressStep(cinfo)) JumpBack(RunOf(cinfo));
}

}  // namespace jpegpic
