// Decoding the compressed bytes into the picture's bitmap: the run's opening and the decoder
// set-up from the settings, the plain and staged decodes as named steps, and the palette <->
// colour map conversions.
#include <cstddef>
#include <cstdio>

#include "jpeg_picture/internal/decode.h"

#include <jerror.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "jpeg_picture/internal/final_rows.h"
#include "jpeg_picture/internal/strips.h"
#include "platform/limits.h"

namespace jpegpic {

[[gnu::weak]] void OnOutputPass(int, bool) {}

namespace {

thread_local const FinalRowsObserver* finalRowsObserver = nullptr;

// --- Four-component data ---------------------------------------------------------------------
// The library decodes CMYK and YCCK data only to CMYK. We convert each row ourselves, with the
// Adobe-inverted reading that the codec's own tools use (R = C*K/255 ...), to blue-green-red, or
// map it onto 236 gray levels or a 6x6x6 colour cube with the dither the settings ask for.

constexpr int kGrayLevels = 236;
constexpr int kCubeLevels = 6;

// Bayer's 16x16 ordered-dither matrix, values 0..255.
const std::array<std::array<std::uint8_t, 16>, 16>& BayerMatrix() {
    static const auto matrix = [] {
        std::array<std::array<std::uint8_t, 16>, 16> m{};
        m[0][0] = 0;
        for (int n = 1; n < 16; n *= 2) {
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    int v = m[y][x] * 4;
                    m[y][x] = static_cast<std::uint8_t>(v);
                    m[y][x + n] = static_cast<std::uint8_t>(v + 2);
                    m[y + n][x] = static_cast<std::uint8_t>(v + 3);
                    m[y + n][x + n] = static_cast<std::uint8_t>(v + 1);
                }
        }
        return m;
    }();
    return matrix;
}

inline int LevelValue(int index, int levels) {
    return (index * 255 + (levels - 1) / 2) / (levels - 1);
}
inline int NearestLevel(int value, int levels) {
    if (value <= 0) return 0;
    if (value >= 255) return levels - 1;
    return (value * (levels - 1) + 127) / 255;
}

class CmykMapper {
public:
    enum Kind { ToBgr, ToGray, ToCube };

    CmykMapper(Kind kind, std::size_t width) : kind_(kind), width_(width), cmyk_(width * 4) {
        const std::size_t comps = kind == ToCube ? 3 : 1;
        if (kind != ToBgr) {
            errCur_.assign((width + 2) * comps, 0);
            errNext_.assign(errCur_.size(), 0);
        }
    }

    JSAMPLE* Buffer() { return cmyk_.data(); }
    void SetOrdered(bool ordered) { ordered_ = ordered; }

    // The palette of the 8-bit kinds; 0 for ToBgr.
    plat::HPALETTE MakePalette() const {
        plat::LOGPALETTE lp{};
        lp.palVersion = 0x300;
        if (kind_ == ToGray) {
            lp.palNumEntries = kGrayLevels;
            for (int i = 0; i < kGrayLevels; ++i) {
                auto v = static_cast<std::uint8_t>(LevelValue(i, kGrayLevels));
                lp.palPalEntry[i] = {v, v, v, 0};
            }
        } else if (kind_ == ToCube) {
            lp.palNumEntries = kCubeLevels * kCubeLevels * kCubeLevels;
            for (int r = 0; r < kCubeLevels; ++r)
                for (int g = 0; g < kCubeLevels; ++g)
                    for (int b = 0; b < kCubeLevels; ++b)
                        lp.palPalEntry[(r * kCubeLevels + g) * kCubeLevels + b] = {
                            static_cast<std::uint8_t>(LevelValue(r, kCubeLevels)),
                            static_cast<std::uint8_t>(LevelValue(g, kCubeLevels)),
                            static_cast<std::uint8_t>(LevelValue(b, kCubeLevels)), 0};
        } else {
            return 0;
        }
        return plat::CreatePalette(&lp);
    }

    // Converts the buffered CMYK row, picture row y, into the bitmap row out. Writes exactly
    // width pixels of the bitmap's format. Runs inside the codec guard: no throwing, no objects.
    void Map(std::uint8_t* out, unsigned y) noexcept {
        if (kind_ != ToBgr && y == 0) {  // a new pass starts with no carried error
            std::fill(errCur_.begin(), errCur_.end(), 0);
            std::fill(errNext_.begin(), errNext_.end(), 0);
        }
        const JSAMPLE* in = cmyk_.data();
        const auto& bayer = BayerMatrix()[y & 15];
        const int comps = kind_ == ToCube ? 3 : 1;
        const int levels = kind_ == ToCube ? kCubeLevels : kGrayLevels;
        for (std::size_t x = 0; x < width_; ++x, in += 4) {
            const int k = in[3];
            const int r = (in[0] * k + 127) / 255;
            const int g = (in[1] * k + 127) / 255;
            const int b = (in[2] * k + 127) / 255;
            if (kind_ == ToBgr) {
                out[3 * x] = static_cast<std::uint8_t>(b);
                out[3 * x + 1] = static_cast<std::uint8_t>(g);
                out[3 * x + 2] = static_cast<std::uint8_t>(r);
                continue;
            }
            int value[3];
            if (kind_ == ToGray) {
                value[0] = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
            } else {
                value[0] = r;
                value[1] = g;
                value[2] = b;
            }
            int index[3] = {0, 0, 0};
            for (int c = 0; c < comps; ++c) {
                int v = value[c];
                if (ordered_) {
                    v += ((2 * bayer[x & 15] + 1) - 256) * 255 / (2 * 256 * (levels - 1));
                    index[c] = NearestLevel(v, levels);
                } else {
                    int* cur = &errCur_[static_cast<std::size_t>(c) * (width_ + 2)];
                    int* next = &errNext_[static_cast<std::size_t>(c) * (width_ + 2)];
                    v += (cur[x + 1] + 8) >> 4;
                    if (v < 0) v = 0;
                    if (v > 255) v = 255;
                    index[c] = NearestLevel(v, levels);
                    int e = v - LevelValue(index[c], levels);
                    cur[x + 2] += e * 7;
                    next[x] += e * 3;
                    next[x + 1] += e * 5;
                    next[x + 2] += e;
                }
            }
            out[x] = static_cast<std::uint8_t>(
                kind_ == ToGray ? index[0]
                                : (index[0] * kCubeLevels + index[1]) * kCubeLevels + index[2]);
        }
        if (kind_ != ToBgr && !ordered_) {
            errCur_.swap(errNext_);
            std::fill(errNext_.begin(), errNext_.end(), 0);
        }
    }

private:
    Kind kind_;
    std::size_t width_;
    bool ordered_ = false;
    std::vector<JSAMPLE> cmyk_;
    std::vector<int> errCur_, errNext_;
};

// Reads rows until the pass is complete: one row per codec call, straight into the bitmap, the
// row address moving by the signed row distance (through the mapper for four-component data).
// Rows above Kept already hold what the codec gives them (other threads made them) and are read
// into Discard instead; rows above Reported have been reported to the handlers. The rows of the
// final pass are told to this thread's final-rows observer.
void ReadRows(CodecRun& R, plat::TBitmap& bmp, std::ptrdiff_t D, CmykMapper* mapper, bool final,
              JDIMENSION Kept = 0, JSAMPLE* Discard = nullptr, JDIMENSION Reported = 0) {
    j_decompress_ptr d = &R.codec.d;
    std::uint8_t* A = bmp.ScanLine(0);
    const FinalRowsObserver* observer = final ? finalRowsObserver : nullptr;
    if (!mapper) {
        // Rows above Reported were reported already: the hook still counts their work, but
        // without an owner it sends nothing and leaves the clock alone.
        struct Owner {
            CodecProgress& progress;
            TJPEGImage* owner;
            ~Owner() { progress.owner = owner; }
        } owner{R.progress, R.progress.owner};
        Guard(R, [&] {
            while (d->output_scanline < d->output_height) {
                R.progress.owner = d->output_scanline < Reported ? nullptr : owner.owner;
                JSAMPROW row = d->output_scanline < Kept ? Discard : A;
                JDIMENSION n = jpeg_read_scanlines(d, &row, 1);
                A += D * static_cast<std::ptrdiff_t>(n);
                if (observer) (*observer)(bmp, static_cast<int>(d->output_scanline));
            }
        });
    } else {
        Guard(R, [&] {
            while (d->output_scanline < d->output_height) {
                JSAMPROW row = mapper->Buffer();
                JDIMENSION y = d->output_scanline;
                JDIMENSION n = jpeg_read_scanlines(d, &row, 1);
                if (n == 1) mapper->Map(A, y);
                A += D * static_cast<std::ptrdiff_t>(n);
                if (observer) (*observer)(bmp, static_cast<int>(d->output_scanline));
            }
        });
    }
}

[[noreturn]] void RaiseCodecCode(int libraryCode) {
    std::rethrow_exception(CodecFailure(libraryCode));
}

}  // namespace

ScopedFinalRowsObserver::ScopedFinalRowsObserver(FinalRowsObserver Observer)
    : observer_(std::move(Observer)), previous_(finalRowsObserver) {
    finalRowsObserver = observer_ ? &observer_ : nullptr;
}

ScopedFinalRowsObserver::~ScopedFinalRowsObserver() { finalRowsObserver = previous_; }

void ConfigureDecoder(const TJPEGImage& P, CodecRun& R) {
    try {
        j_decompress_ptr d = &R.codec.d;
        d->scale_num = 1;
        d->scale_denom = 1u << P.ScaleRatio();
        d->do_block_smoothing = P.BlockSmoothing ? TRUE : FALSE;
        // Four-component data stays CMYK for the codec; the decode converts it itself, the
        // library refusing any other conversion of it.
        const bool fourComponent = d->out_color_space == JCS_CMYK;
        if (!fourComponent) {
            if (P.GrayscaleMode()) d->out_color_space = JCS_GRAYSCALE;
            // Colour comes out blue, green, red, ready for a 24-bit row; the colour map too.
            // Data the codec cannot map to colour fails at jpeg_start_decompress.
            if (d->out_color_space != JCS_GRAYSCALE) d->out_color_space = JCS_EXT_BGR;
            if (P.OutputDepth == Depth8 || d->out_color_space == JCS_GRAYSCALE) {
                d->quantize_colors = TRUE;
                d->desired_number_of_colors = 236;
            }
        }
        if (P.SpeedMode == FavorSpeed) {
            d->dct_method = JDCT_IFAST;
            d->two_pass_quantize = FALSE;
            d->dither_mode = JDITHER_ORDERED;
        }
        R.savedDctMethod = d->dct_method;
        R.savedTwoPass = d->two_pass_quantize != FALSE;
        R.savedDitherMode = d->dither_mode;
        if (P.StagedDisplay) {
            boolean multi = FALSE;
            Guard(R, [&] { multi = jpeg_has_multiple_scans(d); });
            if (multi) {
                d->enable_2pass_quant = d->two_pass_quantize;
                d->dct_method = JDCT_IFAST;
                d->two_pass_quantize = FALSE;
                d->dither_mode = JDITHER_ORDERED;
                d->buffered_image = TRUE;
            }
        }
    } catch (...) {
        EndCodecRun(R);
        throw;
    }
}

void PrepareDecoder(TJPEGImage& P, CodecRun& R) {
    OpenHeader(R, P.SharedData()->Bytes.get(), &P);
    ConfigureDecoder(P, R);
}

plat::HPALETTE PaletteFromColorMap(j_decompress_ptr cinfo) {
    if (!cinfo->colormap) return 0;
    plat::LOGPALETTE lp{};
    lp.palVersion = 0x300;
    int n = cinfo->actual_number_of_colors;
    if (n < 0) n = 0;
    if (n > 256) n = 256;
    lp.palNumEntries = static_cast<std::uint16_t>(n);
    const bool gray = cinfo->out_color_space == JCS_GRAYSCALE || cinfo->out_color_components == 1;
    for (int i = 0; i < n; ++i) {
        if (gray) {
            auto v = cinfo->colormap[0][i];
            lp.palPalEntry[i] = {v, v, v, 0};
        } else {
            lp.palPalEntry[i] = {cinfo->colormap[2][i], cinfo->colormap[1][i],
                                 cinfo->colormap[0][i], 0};
        }
    }
    return plat::CreatePalette(&lp);
}

void ColorMapFromPalette(j_decompress_ptr cinfo, plat::HPALETTE Palette) {
    plat::PALETTEENTRY entries[256];
    unsigned n = plat::GetPaletteEntries(Palette, 0, 256, entries);
    if (n == 0) return;
    CodecRun& R = *reinterpret_cast<CodecError*>(cinfo->err)->run;
    JSAMPARRAY map = nullptr;
    Guard(R, [&] {
        map = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, n, 3);
    });
    for (unsigned i = 0; i < n; ++i) {
        map[2][i] = entries[i].peRed;
        map[1][i] = entries[i].peGreen;
        map[0][i] = entries[i].peBlue;
    }
    cinfo->colormap = map;
    cinfo->actual_number_of_colors = static_cast<int>(n);
}

namespace {

// Palette First followed by the entries of Rest past First's length; First itself when Rest is no
// longer. Takes ownership of First.
plat::HPALETTE WithTrailingEntries(plat::HPALETTE First, plat::HPALETTE Rest) {
    const unsigned n = plat::GetPaletteEntries(First, 0, 0, nullptr);
    const unsigned m = plat::GetPaletteEntries(Rest, 0, 0, nullptr);
    if (First == 0 || m <= n) return First;
    plat::LOGPALETTE lp{};
    lp.palVersion = 0x300;
    lp.palNumEntries = static_cast<std::uint16_t>(m);
    plat::GetPaletteEntries(First, 0, n, lp.palPalEntry);
    plat::GetPaletteEntries(Rest, n, m - n, lp.palPalEntry + n);
    const plat::HPALETTE joined = plat::CreatePalette(&lp);
    if (joined == 0) return First;
    plat::DeleteObject(First);
    return joined;
}

}  // namespace

// One decode of a picture's data into a bitmap, in the order the codec needs: the decoder set-up
// (PrepareDecoder); the output chosen and checked against the limits; the starting notification;
// the work palette applied; decompression started and the bitmap sized; the staged passes; the
// final pass; the palette settled; the codec finished; the closing notification.
//
// The settings are read once, by the set-up and the output choice, before any notification (the
// WorkPalette as it stands after the starting one): a handler that changes them mid-decode
// changes the next decode, never this one's layout. The caller keeps the bitmap alive, and this
// run the data; the picture may drop either in the meantime.
class Decoding {
public:
    Decoding(TJPEGImage& P, plat::TBitmap& Bitmap) : P_(P), bmp_(Bitmap), hold_(P.SharedData_) {}
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

    // The whole decode. A cancel (EAbort) from a handler is dropped, the bitmap keeping what was
    // decoded; any other error passes on after the closing notification, the run ended.
    void Run() {
        PrepareDecoder(P_, R_);  // on failure the run is ended and nothing has been notified
        d_ = &R_.codec.d;
        try {
            ChooseOutput();
            // The closing notification comes after a failed decode too (at 0%), so that a
            // handler that saw the start always sees the end.
            P_.Progress(&P_, plat::psStarting, 0, false, plat::Rect(0, 0, 0, 0), "");
            try {
                ApplyWorkPalette();
                StartDecompress();
                if (d_->buffered_image) StagedPasses();
                FinalPass();
                SettlePalette();
                if (d_->buffered_image) Guard(R_, [&] { jpeg_finish_output(d_); });
                // After strips the last one has read to the end of the data.
                if (stripsDone_) Guard(R_, [&] { jpeg_abort_decompress(d_); });
                else Guard(R_, [&] { jpeg_finish_decompress(d_); });
            } catch (...) {
                Closing(0);
                throw;
            }
            Closing(100);
        } catch (const plat::EAbort&) {
            // A cancel from a progress handler: the bitmap keeps what was decoded.
        }
        EndCodecRun(R_);
    }

private:
    // The output kind and size, from the settings and the header. The size is refused before
    // anything is allocated when it is past the pixel-memory limit or what is left of the memory
    // budget (a picture too large at 1:1 may still be shown at 1:8), and the codec gets the rest.
    // Multi-scan data whose scan headers already ask for more than the scan limit or the scan
    // work is refused here too, before its whole-picture buffers are made. The 8-bit format is
    // chosen by the same test that turned the quantiser on, so every 8-bit bitmap receives
    // colour-map indices.
    void ChooseOutput() {
        Guard(R_, [&] { jpeg_calc_output_dimensions(d_); });
        gray_ = P_.GrayscaleMode();
        depth8_ = P_.OutputDepth == Depth8;
        fourComponent_ = d_->out_color_space == JCS_CMYK;
        eightBit_ =
            fourComponent_ ? (depth8_ || gray_) : (depth8_ || d_->out_color_space == JCS_GRAYSCALE);
        const std::uint64_t bpp = eightBit_ ? 1 : 3;
        const std::uint64_t rowBytes = (d_->output_width * bpp + 3) & ~std::uint64_t{3};
        PlanDecode(R_, rowBytes * d_->output_height);
        bool multi = false;
        Guard(R_, [&] { multi = jpeg_has_multiple_scans(d_) != FALSE; });
        if (plat::TMemoryStream* bytes = P_.SharedData()->Bytes.get(); multi && bytes)
            CheckScanScript(R_, static_cast<const std::uint8_t*>(bytes->Contents()),
                            static_cast<std::size_t>(bytes->GetSize()));
        bmp_.SetPixelFormat(eightBit_ ? plat::pf8bit : plat::pf24bit);
    }

    // A WorkPalette is the colour map at Depth8 (the bitmap gets a copy) and is deleted at
    // Depth24. Gray output and four-component data keep their own levels, so they do not take
    // it: every pixel then indexes the bitmap's palette.
    void ApplyWorkPalette() {
        if (P_.WorkPalette_ == 0) return;
        if (!depth8_) {
            plat::DeleteObject(P_.WorkPalette_);
            P_.WorkPalette_ = 0;
        } else if (!fourComponent_ && d_->out_color_space != JCS_GRAYSCALE) {
            ColorMapFromPalette(d_, P_.WorkPalette_);
            bmp_.SetPalette(plat::CopyPalette(P_.WorkPalette_));
            codecPalette_ = false;
        }
    }

    // jpeg_start_decompress (for single-pass output of multi-scan data it reads every scan here,
    // and the two-pass quantiser makes its first pass), then the bitmap at the output size.
    void StartDecompress() {
        Guard(R_, [&] { jpeg_start_decompress(d_); });
        const int expected = fourComponent_ ? 4 : (d_->quantize_colors ? 1 : 3);
        if (d_->output_components != expected) RaiseCodecCode(JERR_CONVERSION_NOTIMPL);

        if (fourComponent_) {
            const CmykMapper::Kind kind = !eightBit_ ? CmykMapper::ToBgr
                                          : gray_    ? CmykMapper::ToGray
                                                     : CmykMapper::ToCube;
            mapper_ =
                std::make_unique<CmykMapper>(kind, static_cast<std::size_t>(d_->output_width));
            mapper_->SetOrdered(d_->buffered_image || R_.savedDitherMode == JDITHER_ORDERED);
            if (eightBit_) {
                bmp_.SetPalette(mapper_->MakePalette());
                P_.PaletteModified = true;
            }
        }

        bmp_.SetSize(static_cast<int>(d_->output_width), static_cast<int>(d_->output_height));
        rowDistance_ = bmp_.ScanLine(1) - bmp_.ScanLine(0);
    }

    // One fast output pass per scan as it is read, while the staged passes stay within their
    // bound; past it the scans are only read (the progress hook, which the codec does not call
    // for input alone, still counts their work against the scan limit and the budget). The first
    // pass's colour map becomes the palette (unless the WorkPalette's copy is the palette). Then
    // the final pass's options are put back: with two-pass quantisation the codec chooses the
    // final colours anew.
    void StagedPasses() {
        bool passes = true;
        for (;;) {
            int status = 0;
            Guard(R_, [&] {
                status = jpeg_consume_input(d_);
                if (d_->progress)
                    (*d_->progress->progress_monitor)(reinterpret_cast<j_common_ptr>(d_));
            });
            if (status == JPEG_REACHED_EOI) break;
            if (!passes || !(passes = TakeStagedPass(R_))) continue;
            if (stagedPasses_ == 0) UseOnePassQuantizer();
            Guard(R_, [&] { jpeg_start_output(d_, d_->input_scan_number); });
            OnOutputPass(d_->input_scan_number, false);
            if (stagedPasses_++ == 0 && d_->colormap && eightBit_ && codecPalette_) {
                bmp_.SetPalette(PaletteFromColorMap(d_));
                P_.PaletteModified = true;
            }
            ReadRows(R_, bmp_, rowDistance_, mapper_.get(), false);
            Guard(R_, [&] { jpeg_finish_output(d_); });
        }
        d_->dct_method = R_.savedDctMethod;
        d_->dither_mode = R_.savedDitherMode;
        if (R_.savedTwoPass) {
            d_->two_pass_quantize = TRUE;
            d_->colormap = nullptr;
        }
        if (mapper_) mapper_->SetOrdered(R_.savedDitherMode == JDITHER_ORDERED);
        Guard(R_, [&] { jpeg_start_output(d_, d_->input_scan_number); });
    }

    // The two-pass quantiser, set up for the final pass, turns the ordered dither into
    // Floyd-Steinberg and is left the active one, so the staged passes would be dithered at
    // several times the cost of a plain decode. They take the one-pass quantiser's colour cube
    // with ordered dither instead (a WorkPalette's colour map stays).
    void UseOnePassQuantizer() {
        d_->dither_mode = JDITHER_ORDERED;
        if (d_->enable_2pass_quant && codecPalette_) d_->colormap = nullptr;
    }

    // The last pass, with the options the settings chose, under the colours it will use.
    void FinalPass() {
        OnOutputPass(d_->input_scan_number, true);
        // In a staged decode the two-pass quantiser chooses new colours for the final pass; the
        // bitmap takes them even when it had WorkPalette's, so its pixels index its own palette.
        // Without a staged pass (a huge picture) the final pass's colour map is the palette.
        if ((!d_->buffered_image || R_.savedTwoPass || stagedPasses_ == 0) && d_->colormap &&
            eightBit_ && (codecPalette_ || StagedTwoPass())) {
            plat::HPALETTE chosen = PaletteFromColorMap(d_);
            // Rows the final pass has not reached yet still hold the staged passes' indices,
            // which may lie past a smaller new palette when the pass stops early; the new
            // palette keeps the old entries beyond its own so that every pixel indexes it.
            if (StagedTwoPass()) chosen = WithTrailingEntries(chosen, bmp_.GetPalette());
            bmp_.SetPalette(chosen);
            P_.PaletteModified = true;
        }
        if (!InStrips()) ReadRows(R_, bmp_, rowDistance_, mapper_.get(), true);
    }

    // A single-scan 24-bit picture with restart markers, large enough, decodes in strips on
    // several threads, and this run then ends without reading further. This thread reports the
    // strips' rows in order as they come, as its own decode would have, so that the handlers see
    // the same notifications and may cancel; a cancel or failure there stops the strips and
    // leaves the rows below as this decode alone would leave them. From the first strip that
    // warns or fails on, the run decodes the rows itself (the ones above it are read past, and
    // the ones already reported read without a notification), so that its pixels and warnings
    // are the ones it gives alone.
    bool InStrips() {
        if (mapper_ || eightBit_) return false;
        plat::TMemoryStream* bytes = P_.SharedData()->Bytes.get();
        // Before the bytes are awaited: a picture read ahead decodes while the rest arrives.
        if (!bytes || !StripsMayServe(d_)) return false;
        const int threads = DecodeThreads();
        if (threads < 2) return false;
        const std::uint8_t* data = nullptr;
        try {
            data = static_cast<const std::uint8_t*>(bytes->Contents());
        } catch (...) {
            return false;  // the plain decode meets the failure at its place
        }
        const auto size = static_cast<std::size_t>(bytes->GetSize());
        StripPlan plan = PlanStrips(d_, data, size, threads);
        if (plan.spans.empty()) return false;
        auto crew =
            std::make_unique<StripCrew>(d_, data, std::move(plan), bmp_.ScanLine(0), rowDistance_);
        JDIMENSION known = 0;     // rows of clean strips, told final
        JDIMENSION reported = 0;  // rows whose progress call has been made
        std::size_t k = 0;
        try {
            for (; k < crew->Count(); ++k) {
                bool ended = false;
                std::uint32_t ready = reported;
                while (!ended) {
                    ready = crew->AwaitRows(k, ready, ended);
                    for (; reported < ready; ++reported) ReportRow(reported);
                }
                if (!crew->Clean(k)) break;
                known = crew->EndRow(k);
                if (finalRowsObserver) (*finalRowsObserver)(bmp_, static_cast<int>(known));
            }
        } catch (...) {
            crew->Stop();
            ClearRows(reported, crew->Written());
            throw;
        }
        if (k == crew->Count()) {
            stripsDone_ = true;
            return true;
        }
        crew->Stop();  // no thread writes rows any more
        const auto written = crew->Written();
        crew.reset();
        std::vector<JSAMPLE> discard(std::size_t{d_->output_width} * 3);
        try {
            ReadRows(R_, bmp_, rowDistance_, nullptr, true, known, discard.data(), reported);
        } catch (...) {
            ClearRows(std::max(known, d_->output_scanline), written);  // rows told final stay
            throw;
        }
        return true;
    }

    // The progress call the codec makes as it is asked for row Row, made for a row the strips
    // decoded: through the same hook, so the same notification, clock, and work budget.
    void ReportRow(JDIMENSION Row) {
        jpeg_progress_mgr* progress = d_->progress;
        if (!progress) return;
        // The hook reads the row from the codec object, which reads no row meanwhile.
        struct Scanline {
            j_decompress_ptr d;
            JDIMENSION saved;
            ~Scanline() { d->output_scanline = saved; }
        } scanline{d_, d_->output_scanline};
        d_->output_scanline = Row;
        progress->pass_counter = static_cast<long>(Row);
        progress->pass_limit = static_cast<long>(d_->output_height);
        Guard(R_, [&] { (*progress->progress_monitor)(R_.common()); });
    }

    // The rows from Row down that the strips wrote, as a decode stopped before them leaves them:
    // as the new bitmap had them, zero. Only those: the rest was never touched, and a huge
    // picture whose data ends at once must not be made resident here.
    void ClearRows(JDIMENSION Row,
                   const std::vector<std::pair<std::uint32_t, std::uint32_t>>& Written) {
        const auto bytes = static_cast<std::size_t>(d_->output_width) * 3;
        for (const auto& [first, end] : Written)
            for (JDIMENSION y = std::max<JDIMENSION>(Row, first); y < end; ++y)
                std::memset(bmp_.ScanLine(static_cast<int>(y)), 0, bytes);
    }

    // Every row now holds the final pass's indices: the palette is the codec's alone.
    void SettlePalette() {
        if (StagedTwoPass() && d_->colormap && eightBit_ &&
            plat::GetPaletteEntries(bmp_.GetPalette(), 0, 0, nullptr) !=
                static_cast<unsigned>(d_->actual_number_of_colors))
            bmp_.SetPalette(PaletteFromColorMap(d_));
    }

    void Closing(std::uint8_t percent) {
        P_.Progress(&P_, plat::psEnding, percent, P_.PaletteModified, plat::Rect(0, 0, 0, 0), "");
        if (P_.PaletteModified) P_.Changed(&P_);
    }

    bool StagedTwoPass() const { return d_->buffered_image && R_.savedTwoPass; }

    TJPEGImage& P_;
    plat::TBitmap& bmp_;
    DataHold hold_;  // before the run: the data outlives it
    CodecRun R_;
    j_decompress_ptr d_ = nullptr;
    bool gray_ = false;
    bool depth8_ = false;
    bool fourComponent_ = false;
    bool eightBit_ = false;
    bool codecPalette_ = true;  // cleared when the bitmap's palette is WorkPalette's copy
    int stagedPasses_ = 0;
    bool stripsDone_ = false;
    std::unique_ptr<CmykMapper> mapper_;
    std::ptrdiff_t rowDistance_ = 0;
};

std::shared_ptr<plat::TBitmap> TJPEGImage::EnsureBitmap() {
    if (CachedBitmap_) return CachedBitmap_;
    // Held here for the whole call: a handler may drop it from the cache while it is written.
    auto bitmap = std::make_shared<plat::TBitmap>();
    SetCachedBitmap(bitmap);
    try {
        Decoding(*this, *bitmap).Run();
    } catch (...) {
        // Remembered with the bitmap it left, unless a handler has replaced that meanwhile.
        if (CachedBitmap_ == bitmap) DecodeFailure_ = std::current_exception();
        throw;
    }
    return bitmap;
}

}  // namespace jpegpic
