#pragma once
// The JPEG picture: compressed bytes shared by reference count, read lazily, decoded on demand
// under the object's settings, and encoded from a bitmap. Nothing of libjpeg appears here.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/graphics.h"
#include "platform/memory_budget.h"
#include "platform/streams.h"
#include "platform/units.h"

namespace jpegpic {

enum TJPEGOutputDepth : std::uint8_t { Depth24 = 0, Depth8 = 1 };
enum TJPEGSpeedMode : std::uint8_t { FavorQuality = 0, FavorSpeed = 1 };
enum TJPEGScaleRatio : std::uint8_t { Ratio1to1 = 0, Ratio1to2 = 1, Ratio1to4 = 2, Ratio1to8 = 3 };

class EJPEG : public plat::EInvalidGraphic {
public:
    using plat::EInvalidGraphic::EInvalidGraphic;
    std::string ClassName() const override { return "EJPEG"; }
};

// The colour space a header gives its data, as the codec reads its markers.
enum class TJPEGColorSpace : std::uint8_t { Unknown, Gray, RGB, YCbCr, CMYK, YCCK };

// What a picture's header says, read once as its data is loaded or encoded (header.cpp).
struct TJPEGHeader {
    static constexpr int kMostComponents = 10;

    bool Read = false;  // false: no header was read (no data, or data whose header failed)
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    TJPEGColorSpace ColorSpace = TJPEGColorSpace::Unknown;
    std::uint8_t Components = 0;
    // Each component's sampling factors in frame order, horizontal and vertical (1 to 4).
    std::uint8_t HSampling[kMostComponents]{};
    std::uint8_t VSampling[kMostComponents]{};
    bool Progressive = false;
    bool MultiScan = false;             // more than one scan: progressive, or sequential in parts
    std::uint16_t RestartInterval = 0;  // MCUs from one restart marker to the next; 0: none
};

// One picture's compressed bytes with its full size and gray flag, and what its header says.
// Once it holds Bytes, neither they nor the other fields change: new data always goes into a new
// TJPEGData.
class TJPEGData : public plat::TSharedImage {
public:
    TJPEGData() = default;
    std::string ClassName() const override { return "TJPEGData"; }

    std::unique_ptr<plat::TMemoryStream> Bytes;
    std::int32_t ImageHeight = 0;
    std::int32_t ImageWidth = 0;
    bool IsGray = false;
    TJPEGHeader Header;

protected:
    ~TJPEGData() override = default;
    void FreeHandle() override {}
};

struct TJPEGDefaults {
    std::uint8_t EncodeQuality = 90;
    bool GrayscaleMode = false;
    TJPEGSpeedMode SpeedMode = FavorQuality;
    TJPEGOutputDepth OutputDepth = Depth24;
    bool StagedDisplay = false;
    bool MultiScan = false;
    TJPEGScaleRatio ScaleRatio = Ratio1to1;
    bool BlockSmoothing = true;
};
// Every new TJPEGImage starts with these; written once by ReadDisplayDefaults at start-up, read
// only (from any thread) after it.
extern TJPEGDefaults DefaultSettings;

class TJPEGImage;

// The segments of a JPEG that describe its picture rather than code it: APP1 (EXIF, XMP), APP2
// (ICC profile), APP13 (IPTC) and COM, as they stand before the first scan, in their order. A copy,
// to be written into a new encoding of the same picture; its bytes are charged to the memory
// budget while it lives.
class TJPEGMetadata {
public:
    struct Segment {
        std::uint8_t Marker;  // 0xE1, 0xE2, 0xED or 0xFE
        std::size_t Offset;   // of its content (what follows the length field) in Bytes
        std::size_t Length;   // at most 65533
    };
    std::vector<Segment> Segments;
    std::vector<std::uint8_t> Bytes;
    bool Empty() const { return Segments.empty(); }

private:
    friend std::shared_ptr<const TJPEGMetadata> ReadJpegMetadata(TJPEGImage& Picture);
    plat::TMemoryCharge charge_;
};

struct CodecRun;  // codec_bridge.h
class Decoding;   // decode.cpp

class TJPEGImage : public plat::TGraphic {
public:
    TJPEGImage();
    ~TJPEGImage() override;
    std::string ClassName() const override { return "TJPEGImage"; }

    void Assign(plat::TPersistent* Source) override;
    void AssignTo(plat::TPersistent* Dest) override;
    void Draw(plat::TCanvas* ACanvas, const plat::TRect& Rect) override;
    bool Equals(plat::TGraphic* Graphic) override;
    bool GetEmpty() override;
    int GetHeight() override;
    int GetWidth() override;
    plat::HPALETTE GetPalette() override;
    void SetPalette(plat::HPALETTE Value) override;
    void SetHeight(int Value) override;
    void SetWidth(int Value) override;
    void ReadData(plat::TStream* Stream) override;
    void WriteData(plat::TStream* Stream) override;
    void LoadFromStream(plat::TStream* Stream) override;
    void SaveToStream(plat::TStream* Stream) override;
    void LoadFromClipboardFormat(std::uint16_t Format, plat::THandle Data,
                                 plat::HPALETTE Palette) override;
    void SaveToClipboardFormat(std::uint16_t& Format, plat::THandle& Data,
                               plat::HPALETTE& Palette) override;

    void ResetData();
    void ResetBitmap();
    void DropBitmap();
    void LoadEncoded(std::int64_t N, plat::TStream* Source);
    void EnsureEncoded();
    void ComputeScaledSize();
    // The decoded bitmap, decoding first when there is none (decode.cpp). The caller shares it:
    // a handler that changes a setting during the decode drops the cache, not the bitmap being
    // written and returned; the change shows at the next decode.
    std::shared_ptr<plat::TBitmap> EnsureBitmap();
    // New Bytes encoded from CachedBitmap (encode.cpp).
    void EncodeBitmap();
    // New Bytes encoded from Height rows of Width pixels of 3 bytes (blue, green, red) that Row
    // gives top row first, each valid until the next call: what assigning a 24-bit bitmap of
    // those rows and saving would write, under the same settings, without holding the picture
    // (encode.cpp). The picture then holds those bytes and no bitmap, as after loading them.
    // What Row throws ends the encode and leaves the picture empty.
    using TRowSource = std::function<const std::uint8_t*(int Y)>;
    void EncodeRows(int Width, int Height, const TRowSource& Row);

    void SetGrayscaleMode(bool Value);
    void SetScaleRatio(TJPEGScaleRatio Value);
    bool GrayscaleMode() const { return GrayscaleMode_; }
    TJPEGScaleRatio ScaleRatio() const { return ScaleRatio_; }

    // Settings without an operation of their own: read and written directly, taking effect at the
    // next decode or encode.
    bool BlockSmoothing = false;
    TJPEGOutputDepth OutputDepth = Depth24;
    std::uint8_t EncodeQuality = 0;
    bool StagedDisplay = false;
    bool MultiScan = false;
    TJPEGSpeedMode SpeedMode = FavorQuality;
    // Segments every encode writes after the encoder's own JFIF marker, in their order; none
    // unless a caller sets them (picconv's JPEG re-encode: the source's metadata).
    std::shared_ptr<const TJPEGMetadata> CarriedMetadata;

    // State, for callers that inspect it.
    TJPEGData* SharedData() const { return SharedData_; }
    plat::TBitmap* CachedBitmap() const { return CachedBitmap_.get(); }
    plat::HPALETTE WorkPalette() const { return WorkPalette_; }
    std::int32_t DisplayWidth() const { return DisplayWidth_; }
    std::int32_t DisplayHeight() const { return DisplayHeight_; }
    bool SizeStale() const { return SizeStale_; }
    // True when CachedBitmap is what a failed decode left (empty or partial). Drawing shows it
    // as it is; handing it to a bitmap or the clipboard raises that decode's error instead.
    bool DecodeFailed() const { return DecodeFailure_ != nullptr; }

private:
    void Encode(int Width, int Height, const TRowSource& Row);
    friend void PrepareDecoder(TJPEGImage& P, CodecRun& R);
    friend class Decoding;

    // The cached bitmap for hand-over: raises the error of the decode that made it, if it failed.
    std::shared_ptr<plat::TBitmap> DecodedForHandOver();
    void SetCachedBitmap(std::shared_ptr<plat::TBitmap> Bitmap);

    TJPEGData* SharedData_ = nullptr;  // holds one reference
    std::shared_ptr<plat::TBitmap> CachedBitmap_;
    // The error of the decode that made CachedBitmap_; none when it succeeded.
    std::exception_ptr DecodeFailure_;
    std::int32_t DisplayWidth_ = 0;
    std::int32_t DisplayHeight_ = 0;
    plat::HPALETTE WorkPalette_ = 0;  // owned
    bool GrayscaleMode_ = false;
    TJPEGScaleRatio ScaleRatio_ = Ratio1to1;
    bool SizeStale_ = false;
};

// The metadata segments of Picture's compressed bytes (none when it holds none). Segments after
// the first scan are left out, as the codec reads only those before it; a segment cut short by
// the data's end ends the list. EOutOfMemory when the copy does not fit in the memory budget.
std::shared_ptr<const TJPEGMetadata> ReadJpegMetadata(TJPEGImage& Picture);
// Picture's compressed bytes without any metadata segment, before or between its scans; every
// other byte as it was (what follows the end of the picture too).
void WriteJpegWithoutMetadata(TJPEGImage& Picture, plat::TStream& Out);

// Our codes of EJPEG's message beside the release-6a ones: more scans than the scan limit allows,
// and data that asks for more decoding work than its size and picture justify (the work budget).
inline constexpr int kTooManyScansCode = 2000;
inline constexpr int kOverWorkBudgetCode = 2001;

// The threads one decode may use, the calling one included; 1 keeps every decode on its calling
// thread. The default is the cores this process may run on. Read as each decode starts.
void SetDecodeThreads(int Threads) noexcept;
int DecodeThreads() noexcept;

// Sets DefaultSettings.OutputDepth from the display's colour depth.
void ReadDisplayDefaults();

// The unit's start-up (ReadDisplayDefaults; "jpeg" and "jpg" registered as "JPEG Image File") and
// shut-down (TJPEGImage unregistered), each acting once through a shared counter.
void InitializeUnit();
void FinalizeUnit();
inline constexpr plat::TUnit JpegUnit{"jpeg", &InitializeUnit, &FinalizeUnit};

}  // namespace jpegpic
