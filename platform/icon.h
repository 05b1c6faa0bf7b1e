#pragma once
// Icons (.ico): the largest entry, stored as a device-independent bitmap with its mask or as PNG
// data.
#include "platform/bitmap.h"

namespace plat {

class TIcon : public TGraphic {
public:
    std::string ClassName() const override { return "TIcon"; }
    void Assign(TPersistent* Source) override;  // from another TIcon; else the base
    void Draw(TCanvas* ACanvas, const TRect& Rect) override;
    bool GetEmpty() override;
    int GetHeight() override;
    int GetWidth() override;
    void SetHeight(int Value) override;  // EInvalidGraphicOperation: an icon's size is fixed
    void SetWidth(int Value) override;
    // Shows the largest entry (then the deepest) that can be read, DIB or PNG; an entry the file
    // cuts short shows what it holds. None usable: EInvalidGraphic "ｱｲｺﾝｲﾒｰｼﾞが不正です".
    void LoadFromStream(TStream* Stream) override;
    void SaveToStream(TStream* Stream) override;
    void LoadFromClipboardFormat(std::uint16_t Format, THandle Data, HPALETTE Palette) override;
    void SaveToClipboardFormat(std::uint16_t& Format, THandle& Data, HPALETTE& Palette) override;

    // The entry shown: 32 bits with alpha from its mask (or its own alpha).
    const TBitmap& Image() const { return image_; }
    // Whether the directory names a larger picture than the entry shown whose data could not be
    // read (cut short, damaged or too large), so that the entry shown stands in for it.
    bool LargerEntryUnreadable() const { return largerEntryUnreadable_; }

    // Rows of the entry shown that its data does not reach (shown as 0, their mask opaque).
    std::int64_t MissingRows() const { return missingRows_; }

private:
    TBitmap image_;
    bool largerEntryUnreadable_ = false;
    std::int64_t missingRows_ = 0;
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;  // the file as loaded, for saving
};

}  // namespace plat
