// Decoding the compressed bytes into the picture's bitmap: the decoder set-up from the settings,
// the plain and staged decodes, and the palette <-> colour map conversions.
#include <cstddef>
#include <cstdio>

#include "jpeg_picture/decode.h"

#include <jerror.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "jpeg_picture/decode_observer.h"
#include "platform/limits.h"

namespace jpegpic {

namespace {

OutputPassObserver& PassObserver() {
    static OutputPassObserver observer;
    return observer;
}

void NotePass(j_decompress_ptr d, bool final) {
    if (PassObserver()) PassObserver()(d->input_scan_number, final);
}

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

inline int LevelValue(int index, int levels) { return (index * 255 + (levels - 1) / 2) / (levels - 1); }
inline int NearestLevel(int value, int levels) {
    if (value <= 0) return 0;
    if (value >= 255) return levels - 1;
    return (value * (levels - 1) + 127) / 255;
}

class CmykMapper {
public:
    enum Kind { ToBgr, ToGray, ToCube };

    CmykMapper(Kind kind, int width) : kind_(kind), width_(width), cmyk_(static_cast<std::size_t>(width) * 4) {
        int comps = kind == ToCube ? 3 : 1;
        if (kind != ToBgr) {
            errCur_.assign(static_cast<std::size_t>(width + 2) * comps, 0);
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
        for (int x = 0; x < width_; ++x, in += 4) {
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
            out[x] = static_cast<std::uint8_t>(kind_ == ToGray
                                                   ? index[0]
                                                   : (index[0] * kCubeLevels + index[1]) * kCubeLevels + index[2]);
        }
        if (kind_ != ToBgr && !ordered_) {
            errCur_.swap(errNext_);
            std::fill(errNext_.begin(), errNext_.end(), 0);
        }
    }

private:
    Kind kind_;
    int width_;
    bool ordered_ = false;
    std::vector<JSAMPLE> cmyk_;
    std::vector<int> errCur_, errNext_;
};

// Reads rows until the pass is complete: one row per codec call, straight into the bitmap, the
// row address moving by the signed row distance (through the mapper for four-component data).
// The rows of the final pass are told to this thread's final-rows observer.
void ReadRows(CodecRun& R, plat::TBitmap& bmp, std::ptrdiff_t D, CmykMapper* mapper, bool final) {
    j_decompress_ptr d = &R.codec.d;
    std::uint8_t* A = bmp.ScanLine(0);
    const FinalRowsObserver* observer = final ? finalRowsObserver : nullptr;
    if (!mapper) {
        Guard(R, [&] {
            while (d->output_scanline < d->output_height) {
                JSAMPROW row = A;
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

[[noreturn]] void RaiseCodecCode(int libraryCode) { std::rethrow_exception(CodecFailure(libraryCode)); }

}  // namespace

void SetOutputPassObserver(OutputPassObserver Observer) { PassObserver() = std::move(Observer); }

ScopedFinalRowsObserver::ScopedFinalRowsObserver(FinalRowsObserver Observer)
    : observer_(std::move(Observer)), previous_(finalRowsObserver) {
    finalRowsObserver = observer_ ? &observer_ : nullptr;
}

ScopedFinalRowsObserver::~ScopedFinalRowsObserver() { finalRowsObserver = previous_; }

void PrepareDecoder(TJPEGImage& P, CodecRun& R) {
    try {
        BeginDecompress(R, &P);
        j_decompress_ptr d = &R.codec.d;
        plat::TMemoryStream* bytes = P.SharedData_->Bytes.get();
        if (!bytes) RaiseCodecCode(JERR_INPUT_EMPTY);  // no data reads as data of 0 bytes
        bytes->SetPosition(0);
        Guard(R, [&] { AttachStreamSource(d, bytes); });
        Guard(R, [&] { jpeg_read_header(d, TRUE); });

        d->scale_num = 1;
        d->scale_denom = 1u << P.ScaleRatio_;
        d->do_block_smoothing = P.BlockSmoothing ? TRUE : FALSE;
        // Four-component data stays CMYK for the codec; EnsureBitmap converts it itself, the
        // library refusing any other conversion of it.
        const bool fourComponent = d->out_color_space == JCS_CMYK;
        if (!fourComponent) {
            if (P.GrayscaleMode_) d->out_color_space = JCS_GRAYSCALE;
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
            lp.palPalEntry[i] = {cinfo->colormap[2][i], cinfo->colormap[1][i], cinfo->colormap[0][i], 0};
        }
    }
    return plat::CreatePalette(&lp);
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

plat::TBitmap* TJPEGImage::EnsureBitmap() {
    if (CachedBitmap_) return CachedBitmap_.get();
    CachedBitmap_ = std::make_unique<plat::TBitmap>();
    plat::TBitmap& bmp = *CachedBitmap_;
    bool codecPalette = true;

    CodecRun R;
    PrepareDecoder(*this, R);
    j_decompress_ptr d = &R.codec.d;
    try {
        // The size that will be decoded, refused before anything is allocated when it is past
        // the pixel-memory limit (a picture too large at 1:1 may still be shown at 1:8).
        Guard(R, [&] { jpeg_calc_output_dimensions(d); });
        const bool fourComponent = d->out_color_space == JCS_CMYK;
        const bool eightBit = fourComponent ? (OutputDepth == Depth8 || GrayscaleMode_)
                                            : (OutputDepth == Depth8 || d->out_color_space == JCS_GRAYSCALE);
        const std::uint64_t bpp = eightBit ? 1 : 3;
        const std::uint64_t rowBytes = (d->output_width * bpp + 3) & ~std::uint64_t{3};
        PlanDecode(R, rowBytes * d->output_height);

        // The closing notification comes after a failed decode too (at 0%), so that a handler
        // that saw the start always sees the end.
        bmp.SetPixelFormat(eightBit ? plat::pf8bit : plat::pf24bit);
        Progress(this, plat::psStarting, 0, false, plat::Rect(0, 0, 0, 0), "");
        auto closing = [&](std::uint8_t percent) {
            Progress(this, plat::psEnding, percent, PaletteModified, plat::Rect(0, 0, 0, 0), "");
            if (PaletteModified) Changed(this);
        };
        try {
            if (WorkPalette_ != 0) {
                if (OutputDepth != Depth8) {
                    plat::DeleteObject(WorkPalette_);
                    WorkPalette_ = 0;
                } else if (!fourComponent && d->out_color_space != JCS_GRAYSCALE) {
                    // Gray output and four-component data keep their own levels, so they do
                    // not take WorkPalette: every pixel then indexes the bitmap's palette.
                    ColorMapFromPalette(d, WorkPalette_);
                    bmp.SetPalette(plat::CopyPalette(WorkPalette_));
                    codecPalette = false;
                }
            }

            Guard(R, [&] { jpeg_start_decompress(d); });
            const int expected = fourComponent ? 4 : (d->quantize_colors ? 1 : 3);
            if (d->output_components != expected) RaiseCodecCode(JERR_CONVERSION_NOTIMPL);

            std::unique_ptr<CmykMapper> mapper;
            if (fourComponent) {
                CmykMapper::Kind kind = !eightBit ? CmykMapper::ToBgr
                                        : GrayscaleMode_ ? CmykMapper::ToGray
                                                         : CmykMapper::ToCube;
                mapper = std::make_unique<CmykMapper>(kind, static_cast<int>(d->output_width));
                mapper->SetOrdered(d->buffered_image || R.savedDitherMode == JDITHER_ORDERED);
                if (eightBit) {
                    bmp.SetPalette(mapper->MakePalette());
                    PaletteModified = true;
                }
            }

            bmp.SetSize(static_cast<int>(d->output_width), static_cast<int>(d->output_height));
            const std::ptrdiff_t D = bmp.ScanLine(1) - bmp.ScanLine(0);

            if (d->buffered_image) {
                for (;;) {
                    int status = 0;
                    Guard(R, [&] { status = jpeg_consume_input(d); });
                    if (status == JPEG_REACHED_EOI) break;
                    Guard(R, [&] { jpeg_start_output(d, d->input_scan_number); });
                    NotePass(d, false);
                    if (R.progress.pub.completed_passes == 0 && d->colormap && eightBit && codecPalette) {
                        bmp.SetPalette(PaletteFromColorMap(d));
                        PaletteModified = true;
                    }
                    ReadRows(R, bmp, D, mapper.get(), false);
                    Guard(R, [&] { jpeg_finish_output(d); });
                }
                d->dct_method = R.savedDctMethod;
                d->dither_mode = R.savedDitherMode;
                if (R.savedTwoPass) {
                    d->two_pass_quantize = TRUE;
                    d->colormap = nullptr;
                }
                if (mapper) mapper->SetOrdered(R.savedDitherMode == JDITHER_ORDERED);
                Guard(R, [&] { jpeg_start_output(d, d->input_scan_number); });
            }
            NotePass(d, true);
            // In a staged decode the two-pass quantiser chooses new colours for the final pass;
            // the bitmap takes them even when it had WorkPalette's, so its pixels index its own
            // palette.
            const bool stagedTwoPass = d->buffered_image && R.savedTwoPass;
            if ((!d->buffered_image || R.savedTwoPass) && d->colormap && eightBit &&
                (codecPalette || stagedTwoPass)) {
                plat::HPALETTE chosen = PaletteFromColorMap(d);
                // Rows the final pass has not reached yet still hold the staged passes' indices,
                // which may lie past a smaller new palette when the pass stops early; the new
                // palette keeps the old entries beyond its own so that every pixel indexes it.
                if (stagedTwoPass) chosen = WithTrailingEntries(chosen, bmp.GetPalette());
                bmp.SetPalette(chosen);
                PaletteModified = true;
            }
            ReadRows(R, bmp, D, mapper.get(), true);
            // Every row now holds the final pass's indices: the palette is the codec's alone.
            if (stagedTwoPass && d->colormap && eightBit &&
                plat::GetPaletteEntries(bmp.GetPalette(), 0, 0, nullptr) !=
                    static_cast<unsigned>(d->actual_number_of_colors))
                bmp.SetPalette(PaletteFromColorMap(d));
            if (d->buffered_image) Guard(R, [&] { jpeg_finish_output(d); });
            Guard(R, [&] { jpeg_finish_decompress(d); });
        } catch (...) {
            closing(0);
            throw;
        }
        closing(100);
    } catch (const plat::EAbort&) {
        // A cancel from a progress handler: the bitmap keeps what was decoded.
    }
    EndCodecRun(R);
    return &bmp;
}

}  // namespace jpegpic
