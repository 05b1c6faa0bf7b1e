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

}  // namespace

void TJPEGImage::Encode(int Width, int Height, const TRowSource& Row) {
    // Before the run, so that the data the codec writes into outlives it.
    std::optional<DataHold> hold;
    CodecRun R;
    // Set once our Bytes are in SharedData: from then on a failure must not leave them behind.
    TJPEGData* written = nullptr;
    std::int32_t oldWidth = 0, oldHeight = 0;
    bool oldGray = false;

    // Puts back what this run wrote into the holder (another picture may share it) and gives
    // this picture fresh, empty data, so that no half-written JPEG can be saved later.
    auto discard = [&] {
        EndCodecRun(R);
        if (written) {
            written->Bytes.reset();
            written->ImageWidth = oldWidth;
            written->ImageHeight = oldHeight;
            written->IsGray = oldGray;
            written = nullptr;
        }
        ResetData();
    };

    try {
        BeginCompress(R, this);
        j_compress_ptr c = &R.codec.c;

        // Data that holds bytes is never written into: pictures sharing it keep it unchanged.
        if (SharedData_->Bytes) ResetData();
        TJPEGData* data = SharedData_;
        hold.emplace(data);
        oldWidth = data->ImageWidth;
        oldHeight = data->ImageHeight;
        oldGray = data->IsGray;
        data->Bytes = std::make_unique<plat::TMemoryStream>();
        written = data;
        plat::TMemoryStream* bytes = data->Bytes.get();
        bytes->SetPosition(0);
        Guard(R, [&] { AttachStreamDestination(c, bytes); });

        if (Width <= 0 || Height <= 0) {
            // Nothing to encode: an empty stream, no notifications.
            written = nullptr;
            EndCodecRun(R);
            return;
        }

        c->image_width = static_cast<JDIMENSION>(Width);
        c->image_height = static_cast<JDIMENSION>(Height);
        data->ImageWidth = Width;
        data->ImageHeight = Height;
        // The codec reads the bitmap's blue, green, red bytes as they are stored; the colour space
        // must be set before the defaults, which choose the JPEG colour space from it.
        c->input_components = 3;
        c->in_color_space = JCS_EXT_BGR;

        const int quality = EncodeQuality;
        const bool gray = GrayscaleMode_;
        const bool progressive = MultiScan;
        const TJPEGMetadata* carried = CarriedMetadata.get();
        Guard(R, [&] {
            jpeg_set_defaults(c);
            jpeg_set_quality(c, quality, TRUE);
            if (gray) jpeg_set_colorspace(c, JCS_GRAYSCALE);
            if (progressive) jpeg_simple_progression(c);
        });
        if (gray) data->IsGray = true;

        Progress(this, plat::psStarting, 0, false, kNoRect, std::string());
        try {
            Guard(R, [&] {
                jpeg_start_compress(c, TRUE);
                // After the start of image and the codec's own JFIF marker, before its tables.
                if (carried)
                    for (const TJPEGMetadata::Segment& m : carried->Segments)
                        jpeg_write_marker(c, m.Marker, carried->Bytes.data() + m.Offset,
                                          static_cast<unsigned>(m.Length));
                while (c->next_scanline < c->image_height) {
                    // The codec only reads input rows.
                    JSAMPROW line = const_cast<JSAMPROW>(Row(static_cast<int>(c->next_scanline)));
                    jpeg_write_scanlines(c, &line, 1);
                }
                jpeg_finish_compress(c);
            });
            data->Header = ReadPictureHeader(bytes);  // as a load of these bytes would read it
        } catch (...) {
            // What the closing handler raises replaces the failure in flight.
            Progress(this, plat::psEnding, 0, false, kNoRect, std::string());
            throw;
        }
        written = nullptr;  // complete: the bytes stay
        Progress(this, plat::psEnding, 100, false, kNoRect, std::string());
    } catch (const plat::EAbort&) {
        // A cancel: no half-written bytes remain, and the exception is dropped.
        discard();
    } catch (...) {
        // Only a run that wrote bytes has anything to discard; complete data stays.
        if (written) discard();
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
