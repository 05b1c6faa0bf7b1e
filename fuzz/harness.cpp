/*
 * Feeds arbitrary bytes to the BMP, icon and JPEG loaders, and to an encode and decode round trip,
 * and sums up each run in one line of text. Each Run function puts limits in force for its input
 * and then works inside Checked, which turns a platform exception into an ordinary line and keeps
 * the FAULT prefix for broken expectations, foreign exceptions and leaked palette handles. The
 * bodies load or build a picture, walk its rows, then convert, draw or save it and compare the
 * outcome with what they worked out themselves. StartUp brings up the units these runs rely on.
 */
#include "fuzz/harness.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"
#include "platform/gdi.h"
#include "platform/icon.h"
#include "platform/limits.h"
#include "platform/picture.h"
#include "platform/streams.h"
#include "platform/units.h"
#include "tests/driven_clock.h"
#include "tests/limits_scope.h"
#include "tests/support/bitmap_canvas.h"

namespace fuzzharness {
namespace {

using plat::TBitmap;
using plat::TMemoryStream;

// A refused input is a normal outcome: the line carries no FAULT prefix, so a caller can tell it
// from a broken expectation.
std::string Describe(const plat::Exception& E) { return E.ClassName() + ": " + E.Message(); }

// Checked recognises a fault by this prefix at the very start of the line, so the two must change
// together.
std::string Fault(const std::string& What) { return "FAULT " + What; }

// Whether kDefaultLimitsVariable asks for the program's own limits (read once).
bool DefaultLimitsWanted() {
    // Only the exact value "1" counts; unset, empty or anything else keeps the fuzzing limits.
    static const bool wanted = [] {
        const char* v = std::getenv(kDefaultLimitsVariable);
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return wanted;
}

// The fuzzing limits (or the program's own, when asked) for the length of one input, whoever
// calls; the caller's afterwards.
class FuzzLimits : public testsupport::LimitsScope {
public:
    explicit FuzzLimits(std::uint64_t PixelBytes = kFuzzPixelBytes) {
        plat::Limits& limits = **this;
        if (DefaultLimitsWanted()) {
            // PixelBytes is ignored in this case: the program's own limits apply whole.
            limits = plat::Limits{};
            return;
        }
        // A PixelBytes above the process budget also raises that budget, to PixelBytes plus 64
        // MiB; a smaller one leaves it as it was.
        limits.MaxPixelBytes = PixelBytes;
        limits.MaxCodecMemory = kFuzzCodecMemory;
        // The process budget holds such a block beside the input and the writer's buffer.
        if (PixelBytes > limits.MaxMemory) limits.MaxMemory = PixelBytes + (64ull << 20);
    }
};

// A BMP file whose info header (of 40 bytes or more) says it is one row high.
bool OneRowBmp(const std::uint8_t* Data, std::size_t Size) {
    // The info header starts at byte 14 with its own size, and the height takes bytes 22 to 25, so
    // 26 bytes are the least that can be read here. The length test must come first, as it guards
    // the reads after it. Headers under 40 bytes are turned down because their height may not be a
    // 32-bit field at that place.
    if (Size < 26 || Data[0] != 'B' || Data[1] != 'M' || plat::Le32(Data + 14) < 40) return false;
    // The height is signed: FF FF FF FF reads as -1, a single row stored top-down.
    const auto height = static_cast<std::int32_t>(plat::Le32(Data + 22));
    return height == 1 || height == -1;
}

// Takes what is written and keeps only its length and first bytes.
class CountingSink : public plat::TStream {
public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override {
        const auto* p = static_cast<const std::uint8_t*>(Buffer);
        // Stores just the bytes that land in the first 54 positions. With 50 bytes already
        // written, a write of 10 stores its first 4 and raises the length to 60.
        for (std::int64_t k = 0; k < Count && size_ + k < std::int64_t{sizeof head_}; ++k)
            head_[size_ + k] = p[k];
        size_ += Count;
        return Count;
    }
    // Moves nothing, since writes append whatever was sought. A rewind to the start answers 0 and
    // any other seek the length so far, which makes a query of the current position come out right
    // for a writer that goes straight through.
    std::int64_t Seek(std::int64_t Offset, plat::TSeekOrigin Origin) override {
        return Origin == plat::TSeekOrigin::soBeginning && Offset == 0 ? 0 : size_;
    }
    std::int64_t GetSize() override { return size_; }
    std::int64_t Written() const { return size_; }
    const std::uint8_t* Head() const { return head_; }

private:
    std::int64_t size_ = 0;
    std::uint8_t head_[54] = {};
};

// Writing leaves the position at the end, so without the rewind a loader would find nothing to
// read. Expects a new, empty stream, and returns it so that the call can stand inside a
// LoadFromStream argument.
TMemoryStream* Fill(TMemoryStream& Stream, const std::uint8_t* Data, std::size_t Size) {
    Stream.WriteBuffer(Data, static_cast<std::int64_t>(Size));
    Stream.SetPosition(0);
    return &Stream;
}

// Copies the whole stream from its first byte whatever its position, so callers need no rewind
// after saving.
std::vector<std::uint8_t> Contents(TMemoryStream& Stream) {
    const auto* p = static_cast<const std::uint8_t*>(Stream.Memory());
    return std::vector<std::uint8_t>(p, p + Stream.GetSize());
}

// Whether every colour of the bitmap can be walked (and a 24-bit copy made) within the limit.
bool Walkable(const TBitmap& Bitmap) {
    // The product is taken in 64 bits: 50000 x 50000 x 3 is 7,500,000,000, which an int could not
    // hold. Row padding is not counted.
    return std::uint64_t(Bitmap.Width()) * std::uint64_t(Bitmap.Height()) * 3 <= kFuzzPixelBytes;
}

// The stored bytes of every row: with PixelsOnly, up to the row's last pixel; else padding too.
std::uint64_t RawHash(const TBitmap& Bitmap, bool PixelsOnly = false) {
    std::uint64_t h = 1469598103934665603ull;
    const int bpp = plat::BitsPerPixel(Bitmap.PixelFormat());
    // The pixel length rounds up to whole bytes: 10 pixels at 1 bit give (10 + 7) / 8 = 2 bytes,
    // where the padded row has 4. Leaving the padding out lets two bitmaps match whose unused
    // bytes differ.
    const std::ptrdiff_t rowBytes =
        PixelsOnly ? (std::ptrdiff_t{Bitmap.Width()} * bpp + 7) / 8 : Bitmap.RowBytes();
    const int height = Bitmap.Height();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = Bitmap.ScanLine(y);
        for (std::ptrdiff_t i = 0; i < rowBytes; ++i) h = (h ^ row[i]) * 1099511628211ull;
    }
    return h;
}

// Scales the graphic into a small bitmap to exercise its drawing code. The drawn pixels are not
// examined; what matters is that the call finishes.
void DrawSmall(plat::TGraphic& Graphic) {
    TBitmap target;
    target.Allocate(17, 13, plat::pf24bit);
    testsupport::TBitmapCanvas canvas(target);
    Graphic.Draw(&canvas, plat::Rect(0, 0, 17, 13));
}

// Runs Body, turning platform errors into their line and anything else into a fault; then checks
// that no palette handle outlived the objects Body made.
template <class F>
std::string Checked(F&& Body) {
    // Counted before Body runs and again after it has returned or thrown, when its local objects
    // are gone, so the two counts must agree. Objects that are meant to outlive Body must
    // therefore not take palettes inside it.
    const std::size_t palettes = plat::LivePaletteCount();
    std::string result;
    try {
        // The platform handler has to stay first, because the handlers after it report whatever
        // they catch as a fault.
        result = Body();
    } catch (const plat::Exception& e) {
        result = Describe(e);
    } catch (const std::exception& e) {
        result = Fault(std::string("non-platform exception: ") + e.what());
    } catch (...) {
        result = Fault("unknown exception");
    }
    // A leak replaces an ordinary line or an error line, but not a fault already found, which is
    // the more telling of the two.
    if (plat::LivePaletteCount() != palettes && result.rfind("FAULT", 0) != 0)
        result =
            Fault("palette handles leaked: " + std::to_string(plat::LivePaletteCount() - palettes) +
                  " after " + result);
    return result;
}

}  // namespace

void StartUp() {
    // The registry is made first so that it outlives the units' shut-down at exit.
    (void)plat::TPicture::FileFormats();
    static plat::TUnitSequence units({plat::PlatformUnit, jpegpic::JpegUnit});
    static bool started = false;
    // Later calls do nothing. The flag is set after Initialize returns, so if that throws, the
    // next call tries again.
    if (!started) {
        units.Initialize();
        started = true;
    }
}

// A value outside the enumeration matches no case and comes out as "pf?", so a fault line can be
// built even for a damaged format.
const char* FormatName(plat::TPixelFormat Format) {
    switch (Format) {
        case plat::pfDevice: return "pfDevice";
        case plat::pf1bit: return "pf1bit";
        case plat::pf4bit: return "pf4bit";
        case plat::pf8bit: return "pf8bit";
        case plat::pf16bit: return "pf16bit";
        case plat::pf24bit: return "pf24bit";
        case plat::pf32bit: return "pf32bit";
    }
    return "pf?";
}

// Gives for example "640x480 pf24bit". Result lines and fault messages share this form.
std::string DescribeBitmap(const TBitmap& Bitmap) {
    return std::to_string(Bitmap.Width()) + "x" + std::to_string(Bitmap.Height()) + " " +
           FormatName(Bitmap.PixelFormat());
}

// Hashes colours rather than storage: the bitmap is brought to 24 bits first, so an 8-bit picture
// and a 24-bit one that show the same colours get the same value.
std::uint64_t ColourHash(const TBitmap& Bitmap) {
    TBitmap copy;
    copy.Assign(
        const_cast<TBitmap*>(&Bitmap));  // shares the pixels; converted only when not 24-bit
    copy.SetPixelFormat(plat::pf24bit);
    std::uint64_t h = 1469598103934665603ull;
    // Three bytes a pixel and no more: row padding is not part of the colours.
    const int bytes = 3 * copy.Width(), height = copy.Height();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = std::as_const(copy).ScanLine(y);
        for (int i = 0; i < bytes; ++i) h = (h ^ row[i]) * 1099511628211ull;
    }
    return h;
}

// Checks the conversion against PixelRGB, a separate way to the same colour, and returns an empty
// string when they agree. Copy24 must be a 24-bit bitmap of the same size.
std::string CompareSampledPixels(const TBitmap& Original, const TBitmap& Copy24) {
    const int w = Original.Width(), h = Original.Height();
    // At most 257 samples, fewer for tiny pictures and none when a side is zero. In 640x480,
    // sample 1 falls at x = 7919 % 640 = 239 and y = 104729 % 480 = 89. Positions can repeat, so
    // even a tiny picture may not be covered in full.
    const long long count = std::min<long long>(257, 1ll * w * h);
    for (long long i = 0; i < count; ++i) {
        // The last sample is the bottom-right corner; the others spread over the picture.
        const int x = i == count - 1 ? w - 1 : int((i * 7919) % w);
        const int y = i == count - 1 ? h - 1 : int((i * 104729) % h);
        const plat::TRGB c = Original.PixelRGB(x, y);
        // A 24-bit row stores blue, green, red, hence the order of the comparison below.
        const std::uint8_t* p = Copy24.ScanLine(y) + 3 * std::ptrdiff_t{x};
        if (p[0] != c.B || p[1] != c.G || p[2] != c.R)
            return Fault("the 24-bit copy of " + DescribeBitmap(Original) +
                         " differs from PixelRGB at (" + std::to_string(x) + "," +
                         std::to_string(y) + ")");
    }
    return {};
}

// Reads the rows to bring a bad address or length to light and returns an empty string when all is
// in order. A bitmap without pixels passes at once. CheckIndices adds a test of 8-bit pixels
// against the palette, for bitmaps whose indices come from our own decoder rather than from the
// input.
std::string TouchRows(const TBitmap& Bitmap, bool CheckIndices) {
    if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0) return {};
    const std::ptrdiff_t rowBytes = Bitmap.RowBytes();
    // The least a row can take, rounded up to bytes: 5 pixels at 4 bits need (20 + 7) / 8 = 3. The
    // real row must be at least that long and a multiple of 4.
    const std::ptrdiff_t minBytes =
        (std::ptrdiff_t{Bitmap.Width()} * plat::BitsPerPixel(Bitmap.PixelFormat()) + 7) / 8;
    if (rowBytes < minBytes || rowBytes % 4 != 0)
        return Fault("row of " + std::to_string(rowBytes) + " bytes for " + DescribeBitmap(Bitmap));
    unsigned entries = 256;
    // With a null buffer GetPaletteEntries returns how many entries there are. Without a palette
    // the count stays 256, which no byte value can exceed.
    if (CheckIndices && Bitmap.PixelFormat() == plat::pf8bit) {
        // GetPalette is not const; the handle is only read here.
        const plat::HPALETTE pal = const_cast<TBitmap&>(Bitmap).GetPalette();
        entries = pal ? plat::GetPaletteEntries(pal, 0, 0, nullptr) : 256;
    }
    // The sum ends up in a volatile, so the compiler cannot drop the row reads as unused.
    volatile unsigned sink = 0;
    unsigned sum = 0;
    const int height = Bitmap.Height();
    const std::ptrdiff_t distance = Bitmap.RowDistance();
    const bool indices = CheckIndices && Bitmap.PixelFormat() == plat::pf8bit;
    // A row past a megabyte (a one-row picture of a hostile width) is read at both ends: that is
    // where a wrong row address or length shows, and reading all of it would take seconds.
    constexpr std::ptrdiff_t kWhole = std::ptrdiff_t{1} << 20, kEnd = 4096;
    // For a row up to a megabyte both bounds equal rowBytes and the second loop below has nothing
    // to do. A row of 3,000,000 bytes is read at 0 to 4095 and at 2,995,904 to 2,999,999.
    const std::ptrdiff_t headEnd = rowBytes <= kWhole ? rowBytes : kEnd;
    const std::ptrdiff_t tailStart = rowBytes <= kWhole ? rowBytes : rowBytes - kEnd;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = Bitmap.ScanLine(y);
        // On the last pass this asks for the row just past the bitmap; the address is compared but
        // not read. ScanLine therefore has to accept y equal to the height.
        if (Bitmap.ScanLine(y + 1) - row != distance)
            return Fault("rows " + std::to_string(y) + " and " + std::to_string(y + 1) +
                         " not RowDistance apart");
        for (std::ptrdiff_t i = 0; i < headEnd; ++i) sum += row[i];
        for (std::ptrdiff_t i = tailStart; i < rowBytes; ++i) sum += row[i];
        // Covers the full width even where the byte walk above skipped the middle. With 16
        // entries, index 15 passes and 16 is a fault.
        if (indices)
            for (std::ptrdiff_t x = 0; x < Bitmap.Width(); ++x)
                if (row[x] >= entries)
                    return Fault("index " + std::to_string(row[x]) + " past a palette of " +
                                 std::to_string(entries) + " at (" + std::to_string(x) + "," +
                                 std::to_string(y) + ")");
    }
    sink = sum;
    (void)sink;
    return {};
}

std::string RunBmp(const std::uint8_t* Data, std::size_t Size) {
    // The header is looked at before loading, because the limit must be in force when the loader
    // allocates the pixels. The limits stand outside the lambda and so last until Checked has
    // finished.
    FuzzLimits limits(OneRowBmp(Data, Size) ? kFuzzOneRowBytes : kFuzzPixelBytes);
    return Checked([&]() -> std::string {
        TMemoryStream in;
        TBitmap bmp;
        // A file the loader refuses throws here; Checked makes that the result line and the steps
        // below do not run.
        bmp.LoadFromStream(Fill(in, Data, Size));
        std::string result = "TBitmap " + DescribeBitmap(bmp);
        if (bmp.GetEmpty()) return result;
        if (std::string f = TouchRows(bmp, false); !f.empty()) return f;
        DrawSmall(bmp);
        if (!Walkable(bmp)) {
            // Too large to walk: written, its length must be what its own header says.
            CountingSink sink;
            // The BMP header holds the file length at byte 2 and the width at byte 18, both within
            // the bytes the sink keeps. Counting instead of storing avoids a second block as large
            // as the picture.
            bmp.SaveToStream(&sink);
            if (sink.Written() != plat::Le32(sink.Head() + 2) ||
                static_cast<std::int32_t>(plat::Le32(sink.Head() + 18)) != bmp.Width())
                return Fault("written, " + DescribeBitmap(bmp) + " gave " +
                             std::to_string(sink.Written()) + " bytes, not what its header says");
            return result;
        }

        // A 24-bit copy keeps every colour and leaves the original's pixels alone.
        const std::uint64_t raw = RawHash(bmp);
        TBitmap copy;
        copy.Assign(&bmp);
        copy.SetPixelFormat(plat::pf24bit);
        if (copy.PixelFormat() != plat::pf24bit)
            return Fault("24-bit copy is " + DescribeBitmap(copy));
        if (std::string f = TouchRows(copy, false); !f.empty()) return f;
        if (std::string f = CompareSampledPixels(bmp, copy); !f.empty()) return f;
        // Assign let the two bitmaps share one pixel block, so a conversion that wrote in place
        // would show here as a changed hash.
        if (RawHash(bmp) != raw) return Fault("converting a copy changed the original");

        // Written and read back, the picture keeps its size and colours.
        const std::uint64_t colours = ColourHash(copy);
        TMemoryStream saved;
        bmp.SaveToStream(&saved);
        saved.SetPosition(0);
        TBitmap back;
        // Caught here because, left to Checked, the error would pass for an ordinary refusal of
        // the input, whereas failing to read our own output is a fault.
        try {
            back.LoadFromStream(&saved);
        } catch (const plat::Exception& e) {
            return Fault("reading back what was written: " + Describe(e));
        }
        // Same format and masks: equal pixel bytes settle it cheaply; else compare colours.
        const bool sameBytes = back.PixelFormat() == bmp.PixelFormat() &&
                               back.BitFields() == bmp.BitFields() && back.Width() == bmp.Width() &&
                               back.Height() == bmp.Height() && back.PixelFormat() > plat::pf8bit &&
                               RawHash(back, true) == RawHash(bmp, true);
        // Palette formats never take the shortcut, since equal indices can stand for different
        // colours under another palette. The sizes are compared before the rows are hashed, and
        // the costlier ColourHash runs only if the bytes did not settle the matter.
        if (back.Width() != bmp.Width() || back.Height() != bmp.Height() ||
            (!sameBytes && ColourHash(back) != colours))
            return Fault("written and read back, " + DescribeBitmap(bmp) + " became " +
                         DescribeBitmap(back) + " or changed colour");
        return result;
    });
}

std::string RunIcon(const std::uint8_t* Data, std::size_t Size) {
    FuzzLimits limits;
    return Checked([&]() -> std::string {
        TMemoryStream in;
        plat::TIcon icon;
        icon.LoadFromStream(Fill(in, Data, Size));
        const TBitmap& image = icon.Image();
        std::string result =
            "TIcon " + std::to_string(icon.GetWidth()) + "x" + std::to_string(icon.GetHeight());
        if (!icon.GetEmpty()) result += " " + DescribeBitmap(image);
        if (!icon.GetEmpty() &&
            (image.Width() != icon.GetWidth() || image.Height() != icon.GetHeight()))
            return Fault(result + ": the image's size differs from the icon's");
        // Runs before the test for an empty icon, as TouchRows accepts an image without pixels.
        if (std::string f = TouchRows(image, false); !f.empty()) return f;
        if (icon.GetEmpty()) return result;
        DrawSmall(icon);
        // An image too large to walk has been loaded, touched and drawn by now; the save and
        // reload below are left out for it.
        if (!Walkable(image)) return result;

        const std::uint64_t colours = ColourHash(image);
        TMemoryStream saved;
        icon.SaveToStream(&saved);
        saved.SetPosition(0);
        plat::TIcon back;
        // As in RunBmp, an error on our own output must become a fault here and not an ordinary
        // error line.
        try {
            back.LoadFromStream(&saved);
        } catch (const plat::Exception& e) {
            return Fault("reading back the saved icon: " + Describe(e));
        }
        // What must survive is the icon's size and its image's colours at 24 bits; the stored
        // bytes themselves may differ.
        if (back.GetWidth() != icon.GetWidth() || back.GetHeight() != icon.GetHeight() ||
            ColourHash(back.Image()) != colours)
            return Fault("saved and read back, the icon changed");
        return result;
    });
}

std::string RunJpeg(const std::uint8_t* Data, std::size_t Size) {
    using namespace jpegpic;
    FuzzLimits limits;
    // A clock that moves 700 ms at every reading, so that every progress check may notify and an
    // abort can land anywhere in a decode.
    testsupport::DrivenClock clock(0, 700);
    // The first two bytes choose the settings and the rest is the JPEG: 10 bytes of input leave 8
    // for the decoder. A missing settings byte counts as 0, and an input of two bytes or fewer
    // gives an empty JPEG.
    const std::uint8_t f0 = Size > 0 ? Data[0] : 0;
    const std::uint8_t f1 = Size > 1 ? Data[1] : 0;
    const std::uint8_t* jpeg = Data + (Size > 2 ? 2 : Size);
    const std::size_t jpegSize = Size > 2 ? Size - 2 : 0;

    return Checked([&]() -> std::string {
        // Bits of the first byte: 0x85 is 1000 0101, so scale 1 (half size), gray, and the size
        // queried before decoding. Moving a bit changes what stored inputs mean.
        const auto scale = static_cast<TJPEGScaleRatio>(f0 & 3);
        const bool gray = f0 & 4;
        const bool queryFirst = f0 & 128;
        // Bits of the second byte: 0x2B is 0010 1011, so the third notification raises a hard
        // error and the picture is rescaled afterwards.
        const int abortAt = f1 & 7;     // which progress notification raises; 0: none
        const bool abortHard = f1 & 8;  // raise an error rather than EAbort
        const bool paletteQuery = f1 & 16;
        const bool rescale = f1 & 32;
        const bool saveAndAssign = f1 & 64;
        const bool shareFirst = f1 & 128;

        TJPEGImage img;
        img.SetScaleRatio(scale);
        img.SetGrayscaleMode(gray);
        img.OutputDepth = (f0 & 8) ? Depth8 : Depth24;
        img.SpeedMode = (f0 & 16) ? FavorSpeed : FavorQuality;
        img.StagedDisplay = f0 & 32;
        img.BlockSmoothing = f0 & 64;
        int notifications = 0;
        bool aborted = false;
        img.OnProgress = [&](plat::TObject*, plat::TProgressStage, std::uint8_t, bool,
                             const plat::TRect&, const std::string&) {
            // The count is raised before the comparison, so it starts at 1 and an abortAt of 0
            // never matches. One notification at most raises; later decodes of the same picture
            // run undisturbed.
            if (++notifications != abortAt) return;
            // Noted before the throw, because a quiet abort gives the code below no exception to
            // go by.
            aborted = true;
            if (abortHard) throw plat::EInvalidGraphic("progress handler failed");
            plat::Abort();
        };

        TMemoryStream in;
        try {
            img.LoadFromStream(Fill(in, jpeg, jpegSize));
        } catch (const plat::Exception& e) {
            // After a refused load the picture must still have a data object, with both sizes at
            // zero. The error itself is an ordinary result.
            if (img.SharedData()->ImageWidth != 0 || img.SharedData()->ImageHeight != 0)
                return Fault("a failed load left a size");
            return "load " + Describe(e);
        }
        const TJPEGData* data = img.SharedData();
        std::string result = "TJPEGImage " + std::to_string(data->ImageWidth) + "x" +
                             std::to_string(data->ImageHeight) + (data->IsGray ? " gray" : "");
        const int shift = int(scale);
        // Scaled sizes round up: a width of 101 at shift 3 gives (101 + 7) >> 3 = 13, not 12. The
        // sum is taken in 64 bits so that a width near the int limit cannot overflow.
        const int wantW = int((std::int64_t(data->ImageWidth) + (1 << shift) - 1) >> shift);
        const int wantH = int((std::int64_t(data->ImageHeight) + (1 << shift) - 1) >> shift);

        TJPEGImage shared;  // shares the data; decoded under its own (default) settings
        if (shareFirst) shared.Assign(&img);
        // Sharing means the very same data object, so the pointers are compared rather than the
        // contents.
        if (shareFirst && shared.SharedData() != data)
            return Fault("assigning did not share the data");

        if (queryFirst) {
            // Asks for the size while nothing has been decoded yet, so the answer cannot come from
            // a finished bitmap. An error here is an ordinary result.
            try {
                const int w = img.GetWidth(), h = img.GetHeight();
                if (w != wantW || h != wantH)
                    return Fault(result + ": queried " + std::to_string(w) + "x" +
                                 std::to_string(h) + ", expected " + std::to_string(wantW) + "x" +
                                 std::to_string(wantH));
            } catch (const plat::Exception& e) {
                return result + " query " + Describe(e);
            }
        }
        // Only the call matters: it puts a palette query ahead of the first EnsureBitmap, an order
        // the rest of the body does not try.
        if (paletteQuery) (void)img.GetPalette();

        std::shared_ptr<TBitmap> decoded;  // the bitmap stays alive whatever a handler drops
        TBitmap* bmp = nullptr;
        std::string failure;
        try {
            decoded = img.EnsureBitmap();
            bmp = decoded.get();
        } catch (const plat::Exception& e) {
            failure = Describe(e);
        }
        // A quiet abort has to end inside the decode; only the hard error may come out to the
        // caller.
        if (aborted && !failure.empty() && !abortHard)
            return Fault("EAbort escaped the decode: " + failure);
        // When the decode threw, the picture must still hold a bitmap, and its rows have to stand
        // the same walk as those of a finished one.
        if (!bmp) bmp = img.CachedBitmap();
        if (!bmp) return Fault(result + ": no bitmap after a decode");
        if (std::string f = TouchRows(*bmp, true); !f.empty()) return f;
        if (!failure.empty()) return result + " decode " + failure;
        result += " -> " + DescribeBitmap(*bmp);
        // An aborted decode ends here, since the size, format and caching checks below are meant
        // for a finished one.
        if (aborted) return result + " (aborted)";

        if (bmp->Width() != wantW || bmp->Height() != wantH)
            return Fault(result + ": expected " + std::to_string(wantW) + "x" +
                         std::to_string(wantH));
        // Any one of the three gives 8-bit output: the grayscale setting, a gray source or the
        // chosen depth. Otherwise the bitmap must be 24-bit.
        const bool eightBit = gray || data->IsGray || img.OutputDepth == Depth8;
        if (bmp->PixelFormat() != (eightBit ? plat::pf8bit : plat::pf24bit))
            return Fault(result + ": wrong pixel format for the settings");
        if (img.GetWidth() != wantW || img.GetHeight() != wantH)
            return Fault(result + ": size queries disagree");
        // With no setting changed the kept bitmap must come back. decoded still holds the first
        // one, so a new bitmap could not turn up at the same address and pass unnoticed.
        if (img.EnsureBitmap().get() != bmp) return Fault("a second EnsureBitmap decoded again");
        DrawSmall(img);

        // Later steps may fail on their own (another scale meets other corrupt data); their
        // outcome is added to the line.
        auto step = [&](const char* name, auto&& body) -> std::string {
            try {
                return body();
            } catch (const plat::Exception& e) {
                result += std::string(" ") + name + " " + Describe(e);
                return {};
            }
        };
        // Stays empty while the steps find nothing wrong, and each later step runs only in that
        // case. A platform error inside a step goes into the result line instead.
        std::string fault;
        if (rescale)
            fault = step("rescale", [&]() {
                // The next ratio always differs from the current one; 3 wraps round to 0, so an
                // eighth is followed by full size.
                img.SetScaleRatio(static_cast<TJPEGScaleRatio>((shift + 1) & 3));
                return TouchRows(*img.EnsureBitmap(), true);
            });
        if (fault.empty() && shareFirst)
            fault = step("shared", [&]() { return TouchRows(*shared.EnsureBitmap(), true); });
        if (fault.empty() && saveAndAssign)
            fault = step("save", [&]() -> std::string {
                TMemoryStream saved;
                img.SaveToStream(&saved);
                const std::vector<std::uint8_t> bytes = Contents(saved);
                // The loaded bytes must come back as they were, not encoded afresh, even if the
                // scale was changed in between. The length is compared first, and memcmp is
                // skipped for empty data.
                if (bytes.size() != jpegSize ||
                    (jpegSize && std::memcmp(bytes.data(), jpeg, jpegSize) != 0))
                    return Fault("saving a loaded picture did not write its bytes unchanged");
                // Assigning the picture to a bitmap takes the decoded image, whose indices must
                // fit the palette that came with it.
                TBitmap copy;
                copy.Assign(&img);
                return TouchRows(copy, true);
            });
        if (!fault.empty()) return fault;
        return result;
    });
}

std::string RunRoundTrip(const std::uint8_t* Data, std::size_t Size) {
    using namespace jpegpic;
    FuzzLimits limits;
    std::size_t pos = 0;
    // Once the input runs out this yields zeros, so even an empty input describes a valid picture.
    // The order of the calls below is the input's layout; reordering them gives stored inputs
    // another meaning.
    auto next = [&]() -> std::uint8_t { return pos < Size ? Data[pos++] : 0; };

    return Checked([&]() -> std::string {
        static constexpr plat::TPixelFormat kFormats[] = {
            plat::pf1bit, plat::pf4bit, plat::pf8bit, plat::pf16bit, plat::pf24bit, plat::pf32bit};
        const std::uint8_t shape = next();
        // The values 6 and 7 wrap round to the first two formats. A shape of 0x0C selects entry 4,
        // pf24bit, stored top-down.
        const plat::TPixelFormat format = kFormats[(shape & 7) % 6];
        const bool topDown = shape & 8;
        const bool ownMasks = shape & 16;
        const bool ownPalette = shape & 32;
        // Both sides lie between 1 and 64: a byte of 200 gives 1 + 200 % 64 = 9. The quality lies
        // between 1 and 100 in the same way.
        const int width = 1 + next() % 64;
        const int height = 1 + next() % 64;
        const std::uint8_t quality = std::uint8_t(1 + next() % 100);
        const std::uint8_t flags = next();
        const bool gray = flags & 1;
        const bool multiScan = flags & 2;
        const auto scale = static_cast<TJPEGScaleRatio>((flags >> 2) & 3);

        TBitmap bmp;
        bmp.Allocate(width, height, format, topDown);
        const int bits = plat::BitsPerPixel(format);
        // The palette gets an entry for each value a pixel can hold (2, 16 or 256), so no index
        // read from the input can point past it. The bitmap is left to release the handle; Checked
        // would report one that stayed alive.
        if (ownPalette && bits <= 8) {
            plat::LOGPALETTE lp{};
            lp.palVersion = 0x300;
            lp.palNumEntries = std::uint16_t(1u << bits);
            for (unsigned i = 0; i < lp.palNumEntries; ++i)
                lp.palPalEntry[i] = {next(), next(), next(), 0};
            bmp.SetPalette(plat::CreatePalette(&lp));
        }
        if (ownMasks && (bits == 16 || bits == 32)) {
            plat::TBitFields f;
            // Builds a mask from the input, high byte first: 7C then 00 gives 0x7C00 at 16 bits.
            // Nothing filters the result, so masks may be zero, overlap or have gaps.
            auto mask = [&]() {
                std::uint32_t m = 0;
                for (int i = 0; i < (bits == 16 ? 2 : 4); ++i) m = (m << 8) | next();
                return m;
            };
            f.Red = mask();
            f.Green = mask();
            f.Blue = mask();
            bmp.SetBitFields(f);
        }
        const std::size_t pixelStart = pos;
        // Fills whole rows, padding included, by repeating the bytes that are left: with 5 left
        // and rows of 8, byte 2 of row 1 takes (8 + 2) % 5 = 0, the first of them. The size test
        // keeps the remainder from dividing by zero; with nothing left the pixels are zero.
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = bmp.ScanLine(y);
            for (int i = 0; i < bmp.RowBytes(); ++i)
                row[i] = Size > pixelStart
                             ? Data[pixelStart +
                                    (std::size_t(y) * bmp.RowBytes() + i) % (Size - pixelStart)]
                             : 0;
        }
        std::string result = "round trip " + DescribeBitmap(bmp) + " q" + std::to_string(quality) +
                             (gray ? " gray" : "") + (multiScan ? " multiscan" : "");

        // Encodes under the settings read above, the same for each call, so two results can differ
        // only through the source bitmap.
        auto encode = [&](TBitmap& source) {
            TJPEGImage j;
            j.SetGrayscaleMode(gray);  // before the bitmap: changing it drops the bitmap
            j.Assign(&source);
            j.EncodeQuality = quality;
            j.MultiScan = multiScan;
            TMemoryStream out;
            j.SaveToStream(&out);
            return Contents(out);
        };
        const std::vector<std::uint8_t> bytes = encode(bmp);
        if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
            return Fault(result + ": the encoded data does not start with a start-of-image marker");
        TBitmap as24;
        as24.Assign(&bmp);
        as24.SetPixelFormat(plat::pf24bit);
        // The encoder must depend on the colours alone: the original format, its masks, palette
        // and padding bytes may leave no trace in the output.
        if (encode(as24) != bytes)
            return Fault(result + ": encoding its 24-bit copy gives other bytes");

        TJPEGImage k;
        TMemoryStream in;
        k.LoadFromStream(Fill(in, bytes.data(), bytes.size()));
        // Checked before a scale is set, so the sizes must be the full ones. The data must be gray
        // exactly when the grayscale mode was on during encoding.
        if (k.GetWidth() != width || k.GetHeight() != height || k.SharedData()->IsGray != gray)
            return Fault(result + ": decoded header says " + std::to_string(k.GetWidth()) + "x" +
                         std::to_string(k.GetHeight()));
        // The flag was not set on k, so a true value has to come from the loaded data.
        if (k.MultiScan != multiScan) return Fault(result + ": multi-scan flag lost");
        k.SetScaleRatio(scale);
        const std::shared_ptr<TBitmap> back = k.EnsureBitmap();
        // Sizes round up as in RunJpeg: a width of 9 at shift 2 gives (9 + 3) >> 2 = 3.
        const int shift = int(scale);
        if (back->Width() != ((width + (1 << shift) - 1) >> shift) ||
            back->Height() != ((height + (1 << shift) - 1) >> shift))
            return Fault(result + ": decoded at 1/" + std::to_string(1 << shift) + " as " +
                         DescribeBitmap(*back));
        if (std::string f = TouchRows(*back, true); !f.empty()) return f;
        return result;
    });
}

}  // namespace fuzzharness
