#pragma once
// A device-independent bitmap: rows of 1, 4, 8, 16, 24 or 32 bits per pixel, each row padded to
// 4 bytes, bottom row first unless it was read from a top-down file. Pixels are shared
// copy-on-write between assigned bitmaps; each bitmap owns its own palette handle.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/graphics.h"

namespace plat {

enum TPixelFormat : std::uint8_t { pfDevice, pf1bit, pf4bit, pf8bit, pf16bit, pf24bit, pf32bit };

int BitsPerPixel(TPixelFormat Format);  // 0 for pfDevice

// Channel masks of 16- and 32-bit pixels. Alpha 0: no alpha (ignored for display).
struct TBitFields {
    std::uint32_t Red = 0, Green = 0, Blue = 0, Alpha = 0;
    friend bool operator==(const TBitFields&, const TBitFields&) = default;
};
TBitFields DefaultBitFields(TPixelFormat Format);  // 16: 5-5-5; 32: 8-8-8 in blue, green, red, x

struct TRGB {
    std::uint8_t R = 0, G = 0, B = 0;
    friend bool operator==(const TRGB&, const TRGB&) = default;
};

struct DibPixels;  // the shared pixel block

class TBitmap : public TGraphic {
public:
    TBitmap();
    ~TBitmap() override;
    std::string ClassName() const override { return "TBitmap"; }

    // From a TBitmap: the same pixels (shared until either changes), format, masks and a copy of
    // its palette. Null: empty. Anything else: asks the source to assign itself.
    void Assign(TPersistent* Source) override;

    TPixelFormat PixelFormat() const { return format_; }
    // Converts the pixels that there are (to 24 or 32 bits through the palette or masks); an
    // indexed target gets the nearest entry of its palette. Same format: nothing.
    void SetPixelFormat(TPixelFormat Format);

    int GetWidth() override { return width_; }
    int GetHeight() override { return height_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Keep the pixel format and palette; the overlapping part of the picture stays, new pixels are
    // 0.
    void SetWidth(int Value) override;
    void SetHeight(int Value) override;
    void SetSize(int NewWidth, int NewHeight);
    // Fresh zeroed pixels of that size and format (palette kept when the format stays indexed).
    // EOutOfMemory, before allocating, past the pixel-memory limit. Used by the file readers.
    void Allocate(int NewWidth, int NewHeight, TPixelFormat Format, bool TopDown = false);

    // Address of row Y (0 is the top row) for 0 <= Y <= height; rows lie RowDistance() apart.
    // The writable form detaches shared pixels first and marks the content changed.
    std::uint8_t* ScanLine(int Y);
    const std::uint8_t* ScanLine(int Y) const;
    std::ptrdiff_t RowDistance() const;  // negative when stored bottom row first
    std::ptrdiff_t RowBytes() const;     // row size padded to 4 bytes (64-bit: it may pass 2 GiB)
    bool TopDown() const { return topDown_; }

    TBitFields BitFields() const { return bitFields_; }
    void SetBitFields(const TBitFields& Fields);

    // The bitmap's palette, 0 when it has none. An 8-bit bitmap holds the halftone palette until
    // given another; 1- and 4-bit bitmaps start with black/white and the 16 standard colours.
    HPALETTE GetPalette() override { return palette_; }
    // Takes ownership of Value and deletes the palette it replaces.
    void SetPalette(HPALETTE Value) override;
    // Gives up the palette handle without deleting it.
    HPALETTE ReleasePalette();

    bool GetEmpty() override { return width_ == 0 || height_ == 0; }
    void Draw(TCanvas* ACanvas, const TRect& Rect) override;
    // BMP file form (bmp_file.cpp). Loading 0 bytes gives an empty bitmap.
    void LoadFromStream(TStream* Stream) override;
    void SaveToStream(TStream* Stream) override;
    void LoadFromClipboardFormat(std::uint16_t Format, THandle Data, HPALETTE Palette) override;
    void SaveToClipboardFormat(std::uint16_t& Format, THandle& Data, HPALETTE& Palette) override;

    // A pixel's colour through the palette or masks (for tests, previews and conversions).
    TRGB PixelRGB(int X, int Y) const;
    // Changes whenever pixels, size, format or palette change; unique across all bitmaps, so a
    // screen image made from the bitmap can be kept while it stays the same.
    std::uint64_t ImageId() const { return imageId_; }

private:
    void Touch();
    void Detach();
    // Row Y of a block of Rows rows of Stride bytes each, in the given order: the one place that
    // knows where rows lie (the block holds a slack row, so Y == Rows is inside it too).
    static std::uint8_t* RowIn(std::uint8_t* Block, std::ptrdiff_t Stride, int Rows, bool TopDown,
                               int Y);

    std::shared_ptr<DibPixels> pixels_;
    int width_ = 0;
    int height_ = 0;
    TPixelFormat format_ = pfDevice;
    bool topDown_ = false;
    TBitFields bitFields_;
    HPALETTE palette_ = 0;
    std::uint64_t imageId_ = 0;
};

// The in-process clipboard: bitmaps saved to it are kept under a handle until replaced.
namespace clipboard {
THandle Put(const TBitmap& Bitmap);
// Assigns the kept bitmap to Target; EInvalidGraphic when the handle is unknown.
void Get(THandle Data, TBitmap& Target);
void Clear();
}  // namespace clipboard

}  // namespace plat
