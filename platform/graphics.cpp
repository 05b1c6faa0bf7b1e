/*
 * Shared behaviour of graphics: property streaming, comparison, change notices, file access and
 * reference-counted holders. DefineProperties hands a filer both a read and a write callback; the
 * writer runs only the write one and the reader only the read one, each through a memory stream.
 * File access and the base comparison rest on the subclass's LoadFromStream and SaveToStream.
 */
#include "platform/graphics.h"

#include <cstring>
#include <typeinfo>

#include "platform/safe_file.h"

namespace plat {

void TCanvas::StretchDraw(const TRect& Rect, TGraphic* Graphic) {
    if (Graphic != nullptr) Graphic->Draw(this, Rect);
}

// ---------------------------------------------------------------- property streaming

void TPropertyWriter::DefineBinaryProperty(const std::string& Name, TStreamProc,
                                           TStreamProc WriteData, bool HasData) {
    if (!HasData || !WriteData) return;
    TMemoryStream stream;
    WriteData(&stream);
    const auto* bytes = static_cast<const std::uint8_t*>(stream.Memory());
    // A callback that writes nothing still leaves an entry, with no bytes, under Name.
    Properties[Name] = std::vector<std::uint8_t>(bytes, bytes + stream.GetSize());
}

void TPropertyReader::DefineBinaryProperty(const std::string& Name, TStreamProc ReadData,
                                           TStreamProc, bool) {
    auto it = properties_.find(Name);
    if (it == properties_.end() || !ReadData) return;
    TMemoryStream stream;
    stream.WriteBuffer(it->second.data(), static_cast<std::int64_t>(it->second.size()));
    // Writing leaves the position at the end, so without this ReadData would find nothing to read.
    stream.SetPosition(0);
    ReadData(&stream);
}

// ---------------------------------------------------------------- TGraphic

bool TGraphic::WriteDataRule(TPersistent* Ancestor) {
    if (Ancestor == nullptr) return !Empty();
    auto* graphic = dynamic_cast<TGraphic*>(Ancestor);
    return graphic == nullptr || !Equals(graphic);
}

void TGraphic::DefineProperties(TFiler* Filer) {
    Filer->DefineBinaryProperty(
        "Data", [this](TStream* Stream) { ReadData(Stream); },
        [this](TStream* Stream) { WriteData(Stream); }, WriteDataRule(Filer->Ancestor()));
}

void TGraphic::Changed(TObject*) {
    Modified = true;
    if (OnChange) OnChange(this);
}

bool TGraphic::Equals(TGraphic* Graphic) {
    // typeid compares the exact runtime classes, so a graphic never equals one of a derived class.
    if (Graphic == nullptr || typeid(*this) != typeid(*Graphic)) return false;
    // Two empty graphics of one class are equal; settling this first means only graphics with
    // content are saved below.
    if (Empty() || Graphic->Empty()) return Empty() && Graphic->Empty();
    if (Graphic == this) return true;
    TMemoryStream mine, theirs;
    SaveToStream(&mine);
    Graphic->SaveToStream(&theirs);
    // Sizes are compared first so that memcmp cannot run past the shorter stream.
    return mine.GetSize() == theirs.GetSize() &&
           (mine.GetSize() == 0 || std::memcmp(mine.Memory(), theirs.Memory(),
                                               static_cast<std::size_t>(mine.GetSize())) == 0);
}

void TGraphic::SetTransparent(bool Value) {
    if (Value == transparent_) return;
    transparent_ = Value;
    Changed(this);
}

void TGraphic::LoadFromFile(const std::string& FileName) {
    TFileStream stream(FileName, fmOpenRead);
    LoadFromStream(&stream);
}

void TGraphic::SaveToFile(const std::string& FileName) {
    SaveFileSafely(FileName, [this](TStream* Stream) { SaveToStream(Stream); });
}

void TGraphic::Progress(TObject* Sender, TProgressStage Stage, std::uint8_t PercentDone,
                        bool RedrawNow, const TRect& R, const std::string& Msg) {
    if (OnProgress) OnProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
}

// ---------------------------------------------------------------- TSharedImage

void TSharedImage::Release(TSharedImage* Image) {
    if (Image == nullptr) return;
    // The count starts at 0, so an owner must call Reference before its Release.
    if (--Image->refCount_ == 0) {
        // This must precede delete: inside the base destructor the derived override could no
        // longer be reached.
        Image->FreeHandle();
        delete Image;
    }
}

}  // namespace plat
