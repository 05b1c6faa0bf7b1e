// Encoding CachedBitmap into new compressed bytes under the picture's settings.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <jpeglib.h>

#include "jpeg_picture/internal/codec_bridge.h"
#include "jpeg_picture/internal/decode.h"
#include "jpeg_picture/internal/header.h"
#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace jpegpic {

namespace {

constexpr plat::TRect kNoRect{};

// The codec's parameters for Width x Height rows under P's settings.
void SetParameters(CodecRun& R, const TJPEGImage& P, int Width, int Height) {
    j_compress_ptr c = &R.codec.c;
    c->image_width = static_cast<JDIMENSION>(Width);
    c->image_height = static_cast<JDIMENSION>(Height);
    // The codec reads the bitmap's blue, green, red bytes as they are stored; the colour space
    // must be set before the defaults, which choose the JPEG colour space from it.
    c->input_components = 3;
    c->in_color_space = JCS_EXT_BGR;

    const int quality = P.EncodeQuality;
    const bool gray = P.GrayscaleMode();
    const bool progressive = P.MultiScan;
    Guard(R, [&] {
        jpeg_set_defaults(c);
        jpeg_set_quality(c, quality, TRUE);
        if (gray) jpeg_set_colorspace(c, JCS_GRAYSCALE);
        if (progressive) jpeg_simple_progression(c);
    });
}

// The whole compression: the Carried segments right after the start of image and the codec's own
// JFIF marker, before its tables, then every row.
void Compress(CodecRun& R, const TJPEGImage::TRowSource& Row, const TJPEGMetadata* Carried) {
    j_compress_ptr c = &R.codec.c;
    Guard(R, [&] {
        jpeg_start_compress(c, TRUE);
        if (Carried)
            for (const TJPEGMetadata::Segment& m : Carried->Segments)
                jpeg_write_marker(c, m.Marker, Carried->Bytes.data() + m.Offset,
                                  static_cast<unsigned>(m.Length));
        while (c->next_scanline < c->image_height) {
            // The codec only reads input rows.
            JSAMPROW line = const_cast<JSAMPROW>(Row(static_cast<int>(c->next_scanline)));
            jpeg_write_scanlines(c, &line, 1);
        }
        jpeg_finish_compress(c);
    });
}

// The holder an encode writes its Bytes into, until the encode is complete: a failure puts back
// the fields the encode changed (another picture may share the holder) and leaves no bytes.
class WrittenData {
public:
    // New, empty Bytes in Data.
    plat::TMemoryStream* Start(TJPEGData* Data) {
        data_ = Data;
        width_ = Data->ImageWidth;
        height_ = Data->ImageHeight;
        gray_ = Data->IsGray;
        Data->Bytes = std::make_unique<plat::TMemoryStream>();
        Data->Bytes->SetPosition(0);
        return Data->Bytes.get();
    }
    void Keep() { data_ = nullptr; }
    bool Pending() const { return data_ != nullptr; }
    void PutBack() {
        if (!data_) return;
        data_->Bytes.reset();
        data_->ImageWidth = width_;
        data_->ImageHeight = height_;
        data_->IsGray = gray_;
        data_ = nullptr;
    }

private:
    TJPEGData* data_ = nullptr;
    std::int32_t width_ = 0, height_ = 0;
    bool gray_ = false;
};

}  // namespace

void TJPEGImage::Encode(int Width, int Height, const TRowSource& Row) {
    // Before the run, so that the data the codec writes into outlives it.
    std::optional<DataHold> hold;
    CodecRun R;
    // Set once our Bytes are in SharedData: from then on a failure must not leave them behind.
    WrittenData written;
    // Gives this picture fresh, empty data, so that no half-written JPEG can be saved later.
    auto discard = [&] {
        EndCodecRun(R);
        written.PutBack();
        ResetData();
    };

    try {
        BeginCompress(R, this);

        // Data that holds bytes is never written into: pictures sharing it keep it unchanged.
        if (SharedData_->Bytes) ResetData();
        TJPEGData* data = SharedData_;
        hold.emplace(data);
        plat::TMemoryStream* bytes = written.Start(data);
        Guard(R, [&] { AttachStreamDestination(&R.codec.c, bytes); });

        if (Width <= 0 || Height <= 0) {
            // Nothing to encode: an empty stream, no notifications.
            written.Keep();
            EndCodecRun(R);
            return;
        }

        SetParameters(R, *this, Width, Height);
        data->ImageWidth = Width;
        data->ImageHeight = Height;
        if (GrayscaleMode_) data->IsGray = true;
        // Held for the whole run: a handler may drop or replace the picture's own.
        const std::shared_ptr<const TJPEGMetadata> carried = CarriedMetadata;

        Progress(this, plat::psStarting, 0, false, kNoRect, std::string());
        try {
            Compress(R, Row, carried.get());
            data->Header = ReadPictureHeader(bytes);  // as a load of these bytes would read it
        } catch (...) {
            // What the closing handler raises replaces the failure in flight.
            Progress(this, plat::psEnding, 0, false, kNoRect, std::string());
            throw;
        }
        written.Keep();  // complete: the bytes stay
        Progress(this, plat::psEnding, 100, false, kNoRect, std::string());
    } catch (const plat::EAbort&) {
        // A cancel: no half-written bytes remain, and the exception is dropped.
        discard();
    } catch (...) {
        // Only a run that wrote bytes has anything to discard; complete data stays.
        if (written.Pending()) discard();
        throw;
    }
}

void TJPEGImage::EncodeBitmap() {
    if (!CachedBitmap_ || CachedBitmap_->Width() == 0 || CachedBitmap_->Height() == 0) {
        Encode(0, 0, nullptr);
        return;
    }
    // A 24-bit bitmap's copy shares its pixels; only the const row access keeps it shared.
    plat::TBitmap rgb;
    rgb.Assign(CachedBitmap_.get());
    rgb.SetPixelFormat(plat::pf24bit);
    const plat::TBitmap& rows = rgb;
    Encode(rows.Width(), rows.Height(), [&rows](int Y) { return rows.ScanLine(Y); });
}

void TJPEGImage::EncodeRows(int Width, int Height, const TRowSource& Row) {
    DropBitmap();
    Encode(Width, Height, Row);
    PaletteModified = true;
    Changed(this);
}

}  // namespace jpegpic
