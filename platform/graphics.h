#pragma once
// The graphic base, shared holders, the canvas interface and property streaming.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/gdi.h"
#include "platform/object.h"
#include "platform/streams.h"

namespace plat {

struct TRect {
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    friend bool operator==(const TRect&, const TRect&) = default;
};
inline TRect Rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    return {l, t, r, b};
}

enum TProgressStage : std::uint8_t { psStarting = 0, psRunning = 1, psEnding = 2 };

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TProgressEvent =
    std::function<void(TObject* Sender, TProgressStage Stage, std::uint8_t PercentDone,
                       bool RedrawNow, const TRect& R, const std::string& Msg)>;

using THandle = std::uintptr_t;
inline constexpr std::uint16_t CF_BITMAP = 2;

class TGraphic;
class TBitmap;

// Where a graphic draws. The viewer implements it over its toolkit; the tests have one that draws
// into a bitmap.
class TCanvas : public TObject {
public:
    std::string ClassName() const override { return "TCanvas"; }
    // Has the graphic draw itself scaled into Rect.
    void StretchDraw(const TRect& Rect, TGraphic* Graphic);
    // What a bitmap's Draw calls: the bitmap's pixels scaled into Rect.
    virtual void DrawBitmap(const TRect& Rect, const TBitmap& Bitmap) = 0;
};

// Property streaming: a graphic declares its stored-data form through DefineProperties.
class TFiler : public TObject {
public:
    using TStreamProc = std::function<void(TStream*)>;
    explicit TFiler(TPersistent* Ancestor = nullptr) : ancestor_(Ancestor) {}
    TPersistent* Ancestor() const { return ancestor_; }
    virtual void DefineBinaryProperty(const std::string& Name, TStreamProc ReadData,
                                      TStreamProc WriteData, bool HasData) = 0;

private:
    TPersistent* ancestor_;
};

// Collects the binary properties that an object writes, by name.
class TPropertyWriter : public TFiler {
public:
    using TFiler::TFiler;
    void DefineBinaryProperty(const std::string& Name, TStreamProc ReadData, TStreamProc WriteData,
                              bool HasData) override;
    std::map<std::string, std::vector<std::uint8_t>> Properties;
};

// Feeds stored binary properties back to an object by name.
class TPropertyReader : public TFiler {
public:
    explicit TPropertyReader(std::map<std::string, std::vector<std::uint8_t>> Properties)
        : properties_(std::move(Properties)) {}
    void DefineBinaryProperty(const std::string& Name, TStreamProc ReadData, TStreamProc WriteData,
                              bool HasData) override;

private:
    std::map<std::string, std::vector<std::uint8_t>> properties_;
};

class TGraphic : public TPersistent {
public:
    TGraphic() = default;
    std::string ClassName() const override { return "TGraphic"; }

    // --- virtual operations, in the order of their slots ---
    // (AssignTo, Assign: TPersistent's)
    // Declares the stored-data form under "Data"; written when WriteDataRule(Ancestor) holds.
    virtual void DefineProperties(TFiler* Filer);
    // Sets the modified flag; calls OnChange with Sender when set.
    virtual void Changed(TObject* Sender);
    virtual void Draw(TCanvas* ACanvas, const TRect& Rect) = 0;
    // Base: same class and the same saved bytes.
    virtual bool Equals(TGraphic* Graphic);
    virtual bool GetEmpty() = 0;
    virtual int GetHeight() = 0;
    virtual HPALETTE GetPalette() { return 0; }
    virtual bool GetTransparent() { return transparent_; }
    virtual int GetWidth() = 0;
    virtual void ReadData(TStream* Stream) { LoadFromStream(Stream); }
    virtual void SetHeight(int Value) = 0;
    virtual void SetPalette(HPALETTE) {}
    virtual void SetTransparent(bool Value);
    virtual void SetWidth(int Value) = 0;
    virtual void WriteData(TStream* Stream) { SaveToStream(Stream); }
    virtual void LoadFromFile(const std::string& FileName);
    virtual void SaveToFile(const std::string& FileName);
    virtual void LoadFromStream(TStream* Stream) = 0;
    virtual void SaveToStream(TStream* Stream) = 0;
    virtual void LoadFromClipboardFormat(std::uint16_t Format, THandle Data, HPALETTE Palette) = 0;
    virtual void SaveToClipboardFormat(std::uint16_t& Format, THandle& Data, HPALETTE& Palette) = 0;

    // --- convenience ---
    int Width() { return GetWidth(); }
    int Height() { return GetHeight(); }
    bool Empty() { return GetEmpty(); }
    HPALETTE Palette() { return GetPalette(); }

    // The progress notification: calls OnProgress when set.
    void Progress(TObject* Sender, TProgressStage Stage, std::uint8_t PercentDone, bool RedrawNow,
                  const TRect& R, const std::string& Msg);

    bool Modified = false;
    bool PaletteModified = false;
    TNotifyEvent OnChange;
    TProgressEvent OnProgress;

protected:
    // The "Data" write rule: no ancestor and not empty; an ancestor graphic this one does not
    // equal; an ancestor that is not a graphic.
    bool WriteDataRule(TPersistent* Ancestor);

private:
    bool transparent_ = false;
};

// A reference-counted holder. Release destroys it when the count reaches 0.
class TSharedImage : public TObject {
public:
    std::string ClassName() const override { return "TSharedImage"; }
    void Reference() { ++refCount_; }
    // Nothing for null; otherwise one reference less, and at 0 FreeHandle then destruction.
    static void Release(TSharedImage* Image);
    std::int32_t RefCount() const { return refCount_; }

protected:
    TSharedImage() = default;
    ~TSharedImage() override = default;
    virtual void FreeHandle() = 0;

private:
    std::int32_t refCount_ = 0;
};

}  // namespace plat
