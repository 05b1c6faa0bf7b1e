// TJPEGImage: the compressed data and its sharing, the header read, sizes, palette, drawing,
// streaming, the settings that drop the decoded bitmap, and the unit's start-up and shut-down.
//
// Choices where the picture's behaviour was open:
// - Loading drops a present CachedBitmap, so that the new data is what is drawn and measured.
// - Assigning from a TJPEGImage without a bitmap drops the receiver's bitmap, for the same reason;
//   assigning an object to itself changes nothing (its bitmap stays).
// - A palette change deletes the WorkPalette it replaces (unless that is the handle given). The
//   object owns the handle it is given: a caller that goes on using a palette passes a copy
//   (CopyPalette). Giving the bitmap's own palette handle (not 0) changes nothing: that handle
//   already has an owner, the bitmap.
// - With neither Bytes nor a bitmap: width and height 0 at every scale, drawing draws nothing,
//   assign-to a bitmap empties it, save to clipboard hands over an empty bitmap; no codec call.
//   0 bytes of data do go to the codec at a reduced scale or when drawn (its empty-input error).
// - Load from clipboard loads into a new bitmap and, once that succeeded, replaces the compressed
//   data, as assigning a bitmap does: a later save encodes the clipboard picture.
// - Saving after a cancelled encode (no Bytes) writes nothing.
// - A decode that failed leaves its empty or partial bitmap cached, drawn as it is without a new
//   error; handing that bitmap over (assign-to a bitmap, save to clipboard) raises the decode's
//   error again, so that no conversion saves a picture that was never decoded.
// - A stored-data count below 0 cannot be read: EReadError.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <jpeglib.h>

#include "jpeg_picture/internal/codec_bridge.h"
#include "jpeg_picture/internal/decode.h"
#include "jpeg_picture/internal/header.h"
#include "jpeg_picture/jconsts.h"
#include "jpeg_picture/jpeg.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"
#include "platform/gdi.h"
#include "platform/picture.h"

namespace jpegpic {

TJPEGDefaults DefaultSettings;

namespace {

// The screen's device context for the length of a query.
class ScreenDC {
public:
    ScreenDC() : dc_(plat::GetDC(0)) {}
    ~ScreenDC() { plat::ReleaseDC(0, dc_); }
    ScreenDC(const ScreenDC&) = delete;
    ScreenDC& operator=(const ScreenDC&) = delete;
    plat::HDC get() const { return dc_; }
    int ColorBits() const {
        return plat::GetDeviceCaps(dc_, plat::BITSPIXEL) * plat::GetDeviceCaps(dc_, plat::PLANES);
    }

private:
    plat::HDC dc_;
};

plat::TUnitCounter unitCounter;

}  // namespace

TJPEGImage::TJPEGImage() {
    ResetData();
    const TJPEGDefaults& d = DefaultSettings;
    EncodeQuality = d.EncodeQuality;
    GrayscaleMode_ = d.GrayscaleMode;
    SpeedMode = d.SpeedMode;
    OutputDepth = d.OutputDepth;
    StagedDisplay = d.StagedDisplay;
    MultiScan = d.MultiScan;
    ScaleRatio_ = d.ScaleRatio;
    BlockSmoothing = d.BlockSmoothing;
}

TJPEGImage::~TJPEGImage() {
    if (WorkPalette_ != 0) plat::DeleteObject(WorkPalette_);
    CachedBitmap_.reset();
    plat::TSharedImage::Release(SharedData_);
}

void TJPEGImage::ResetData() {
    // The new holder first, so that SharedData is never absent, even when memory runs out.
    TJPEGData* fresh = new TJPEGData();
    fresh->Reference();
    plat::TSharedImage::Release(SharedData_);
    SharedData_ = fresh;
}

void TJPEGImage::ResetBitmap() {
    CachedBitmap_.reset();
    SetCachedBitmap(std::make_shared<plat::TBitmap>());
}

void TJPEGImage::DropBitmap() { SetCachedBitmap(nullptr); }

void TJPEGImage::SetCachedBitmap(std::shared_ptr<plat::TBitmap> Bitmap) {
    CachedBitmap_ = std::move(Bitmap);
    DecodeFailure_ = nullptr;
}

std::shared_ptr<plat::TBitmap> TJPEGImage::DecodedForHandOver() {
    std::shared_ptr<plat::TBitmap> bitmap = EnsureBitmap();  // a decode made now raises by itself
    if (DecodeFailure_ && bitmap == CachedBitmap_) std::rethrow_exception(DecodeFailure_);
    return bitmap;
}

void TJPEGImage::LoadEncoded(std::int64_t N, plat::TStream* Source) {
    DropBitmap();
    ResetData();
    SharedData_->Bytes = std::make_unique<plat::TMemoryStream>();
    plat::TMemoryStream* bytes = SharedData_->Bytes.get();
    bytes->SetSize(N);
    if (N > 0) {
        Source->ReadBuffer(bytes->Memory(), N);
        const TJPEGHeader& h = SharedData_->Header = ReadPictureHeader(bytes);
        SharedData_->ImageWidth = h.Width;
        SharedData_->ImageHeight = h.Height;
        SharedData_->IsGray = h.ColorSpace == TJPEGColorSpace::Gray;
        MultiScan = h.MultiScan;
    }
    PaletteModified = true;
    Changed(this);
}

void TJPEGImage::EnsureEncoded() {
    if (!SharedData_->Bytes) EncodeBitmap();
}

void TJPEGImage::ComputeScaledSize() {
    if (!SizeStale_) return;
    if (!SharedData_->Bytes) {
        // Nothing to measure: an empty picture is 0 x 0 at every scale.
        DisplayWidth_ = 0;
        DisplayHeight_ = 0;
        return;
    }
    // The header and the settings, without progress: measuring sends no notifications.
    CodecRun run;
    OpenHeader(run, SharedData_->Bytes.get(), nullptr);
    ConfigureDecoder(*this, run);
    int w = 0, h = 0;
    bool multi = false;
    Guard(run, [&] {
        jpeg_calc_output_dimensions(&run.codec.d);
        w = static_cast<int>(run.codec.d.output_width);
        h = static_cast<int>(run.codec.d.output_height);
        multi = jpeg_has_multiple_scans(&run.codec.d) != FALSE;
    });
    EndCodecRun(run);
    DisplayWidth_ = w;
    DisplayHeight_ = h;
    MultiScan = multi;
}

void TJPEGImage::Assign(plat::TPersistent* Source) {
    if (auto* jpeg = dynamic_cast<TJPEGImage*>(Source)) {
        // The reference first: assigning an object to itself, or to one that shares its data,
        // keeps the data alive.
        TJPEGData* data = jpeg->SharedData_;
        data->Reference();
        plat::TSharedImage::Release(SharedData_);
        SharedData_ = data;
        if (jpeg == this) return;
        if (jpeg->CachedBitmap_) {
            auto copy = std::make_shared<plat::TBitmap>();
            copy->Assign(jpeg->CachedBitmap_.get());
            SetCachedBitmap(std::move(copy));
            DecodeFailure_ = jpeg->DecodeFailure_;  // the copy is of the same failed decode
        } else {
            DropBitmap();
        }
        return;
    }
    if (auto* bitmap = dynamic_cast<plat::TBitmap*>(Source)) {
        // Copied before anything is dropped: the source may be this object's own bitmap.
        auto copy = std::make_shared<plat::TBitmap>();
        copy->Assign(bitmap);
        ResetData();
        SetCachedBitmap(std::move(copy));
        return;
    }
    plat::TGraphic::Assign(Source);
}

void TJPEGImage::AssignTo(plat::TPersistent* Dest) {
    if (auto* bitmap = dynamic_cast<plat::TBitmap*>(Dest)) {
        if (!CachedBitmap_ && !SharedData_->Bytes) {
            bitmap->Assign(nullptr);
            return;
        }
        bitmap->Assign(DecodedForHandOver().get());
        return;
    }
    plat::TGraphic::AssignTo(Dest);
}

void TJPEGImage::Draw(plat::TCanvas* ACanvas, const plat::TRect& Rect) {
    if (!CachedBitmap_ && !SharedData_->Bytes) return;
    const std::shared_ptr<plat::TBitmap> bitmap = EnsureBitmap();
    ACanvas->StretchDraw(Rect, bitmap.get());
}

bool TJPEGImage::Equals(plat::TGraphic* Graphic) {
    auto* other = dynamic_cast<TJPEGImage*>(Graphic);
    return other && other->SharedData_ == SharedData_;
}

bool TJPEGImage::GetEmpty() {
    if (SharedData_->Bytes) return false;
    if (CachedBitmap_) return CachedBitmap_->GetEmpty();
    return true;
}

int TJPEGImage::GetWidth() {
    if (CachedBitmap_) return CachedBitmap_->GetWidth();
    if (ScaleRatio_ == Ratio1to1) return SharedData_->ImageWidth;
    ComputeScaledSize();
    return DisplayWidth_;
}

int TJPEGImage::GetHeight() {
    if (CachedBitmap_) return CachedBitmap_->GetHeight();
    if (ScaleRatio_ == Ratio1to1) return SharedData_->ImageHeight;
    ComputeScaledSize();
    return DisplayHeight_;
}

plat::HPALETTE TJPEGImage::GetPalette() {
    if (CachedBitmap_) return CachedBitmap_->GetPalette();
    if (WorkPalette_ != 0) return WorkPalette_;
    if (OutputDepth == Depth8) return 0;
    ScreenDC dc;
    if (dc.ColorBits() <= 8) WorkPalette_ = plat::CreateHalftonePalette(dc.get());
    return WorkPalette_;
}

void TJPEGImage::SetPalette(plat::HPALETTE Value) {
    if (Value == WorkPalette_) return;
    // A handle the bitmap already owns is not taken a second time; 0 (none) has no owner.
    if (Value != 0 && CachedBitmap_ && CachedBitmap_->GetPalette() == Value) return;
    const bool differs = CachedBitmap_ && CachedBitmap_->GetPalette() != Value;
    if (differs) DropBitmap();
    plat::HPALETTE replaced = std::exchange(WorkPalette_, Value);
    if (replaced != 0) plat::DeleteObject(replaced);
    if (differs) {
        PaletteModified = true;
        Changed(this);
    }
}

void TJPEGImage::SetHeight(int) { RaiseInvalidOperation(sChangeJPGSize); }
void TJPEGImage::SetWidth(int) { RaiseInvalidOperation(sChangeJPGSize); }

void TJPEGImage::ReadData(plat::TStream* Stream) {
    std::uint8_t count[4];
    Stream->ReadBuffer(count, 4);
    const auto n = static_cast<std::int32_t>(plat::Le32(count));
    if (n < 0) throw plat::EReadError(plat::msg::SReadError);
    LoadEncoded(n, Stream);
}

void TJPEGImage::WriteData(plat::TStream* Stream) {
    plat::TMemoryStream* bytes = SharedData_->Bytes.get();
    const std::int64_t size = bytes ? bytes->GetSize() : 0;
    if (size > INT32_MAX) throw plat::EWriteError(plat::msg::SWriteError);
    std::uint8_t count[4];
    plat::PutLe32(count, static_cast<std::uint32_t>(size));
    Stream->WriteBuffer(count, 4);
    if (size > 0) Stream->WriteBuffer(bytes->Contents(), size);
}

void TJPEGImage::LoadFromStream(plat::TStream* Stream) {
    const std::int64_t n = Stream->GetSize() - Stream->GetPosition();
    LoadEncoded(n > 0 ? n : 0, Stream);
}

void TJPEGImage::SaveToStream(plat::TStream* Stream) {
    EnsureEncoded();
    plat::TMemoryStream* bytes = SharedData_->Bytes.get();
    if (!bytes) return;  // a cancelled encode leaves nothing to write
    // From the block's first byte, whatever the stream's position.
    Stream->WriteBuffer(bytes->Contents(), bytes->GetSize());
}

void TJPEGImage::LoadFromClipboardFormat(std::uint16_t Format, plat::THandle Data,
                                         plat::HPALETTE Palette) {
    auto loaded = std::make_shared<plat::TBitmap>();
    loaded->LoadFromClipboardFormat(Format, Data, Palette);
    ResetData();
    SetCachedBitmap(std::move(loaded));
}

void TJPEGImage::SaveToClipboardFormat(std::uint16_t& Format, plat::THandle& Data,
                                       plat::HPALETTE& Palette) {
    if (!CachedBitmap_ && !SharedData_->Bytes) {
        plat::TBitmap empty;
        empty.SaveToClipboardFormat(Format, Data, Palette);
        return;
    }
    DecodedForHandOver()->SaveToClipboardFormat(Format, Data, Palette);
}

void TJPEGImage::SetGrayscaleMode(bool Value) {
    if (Value == GrayscaleMode_) return;
    DropBitmap();
    GrayscaleMode_ = Value;
    PaletteModified = true;
    Changed(this);
}

void TJPEGImage::SetScaleRatio(TJPEGScaleRatio Value) {
    if (Value == ScaleRatio_) return;
    DropBitmap();
    ScaleRatio_ = Value;
    SizeStale_ = true;
    Changed(this);
}

void ReadDisplayDefaults() {
    ScreenDC dc;
    DefaultSettings.OutputDepth = dc.ColorBits() <= 8 ? Depth8 : Depth24;
}

void InitializeUnit() {
    if (!unitCounter.Enter()) return;
    ReadDisplayDefaults();
    plat::TPicture::RegisterFileFormat("jpeg", "JPEG Image File", plat::ClassOf<TJPEGImage>());
    plat::TPicture::RegisterFileFormat("jpg", "JPEG Image File", plat::ClassOf<TJPEGImage>());
}

void FinalizeUnit() {
    if (!unitCounter.Leave()) return;
    plat::TPicture::UnregisterGraphicClass(plat::ClassOf<TJPEGImage>());
}

}  // namespace jpegpic
