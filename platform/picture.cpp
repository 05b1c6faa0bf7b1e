#include "platform/picture.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/format.h"

namespace plat {

namespace {

// Filled by the units' start-up and emptied by their shut-down, both before and after any worker
// thread runs; in between it is only read, from any thread, and needs no lock.
std::vector<TPicture::FileFormat>& Registry() {
    static std::vector<TPicture::FileFormat> registry;
    return registry;
}

// Extensions are compared in ASCII case only; other bytes (UTF-8) are kept as they are.
std::string LowerAscii(std::string Text) {
    for (char& c : Text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return Text;
}

}  // namespace

std::string ExtractFileExt(const std::string& FileName) {
    // Byte-wise is safe: no byte of a multi-byte UTF-8 character is '.' or '/'.
    for (std::size_t i = FileName.size(); i-- > 0;) {
        if (FileName[i] == '/') break;
        if (FileName[i] == '.') return FileName.substr(i);
    }
    return {};
}

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::RegisterFileFormat(const std::string& Extension, const std::string& Description,
                                  const TGraphicClass* Class) {
    Registry().push_back({LowerAscii(Extension), Description, Class});
}

void TPicture::UnregisterGraphicClass(const TGraphicClass* Class) {
    auto& r = Registry();
    r.erase(std::remove_if(r.begin(), r.end(),
                           [Class](const FileFormat& f) { return f.Class == Class; }),
            r.end());
}

const TGraphicClass* TPicture::FindGraphicClass(const std::string& Extension) {
    const std::string key = LowerAscii(Extension);
    const auto& r = Registry();
    for (auto it = r.rbegin(); it != r.rend(); ++it)
        if (it->Extension == key) return it->Class;
    return nullptr;
}

std::vector<TPicture::FileFormat> TPicture::FileFormats() { return Registry(); }

void TPicture::Changed(TObject*) {
    if (OnChange) OnChange(this);
}

void TPicture::Attach(TGraphic* Graphic) {
    Graphic->OnChange = [this](TObject* Sender) { Changed(Sender); };
    Graphic->OnProgress = [this](TObject* Sender, TProgressStage Stage, std::uint8_t PercentDone,
                                 bool RedrawNow, const TRect& R, const std::string& Msg) {
        if (OnProgress) OnProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
    };
}

void TPicture::SetGraphic(std::unique_ptr<TGraphic> Value) {
    graphic_ = std::move(Value);
    if (graphic_) Attach(graphic_.get());
    Changed(this);
}

int TPicture::Width() const { return graphic_ ? graphic_->Width() : 0; }
int TPicture::Height() const { return graphic_ ? graphic_->Height() : 0; }

void TPicture::LoadFromFile(const std::string& FileName) {
    std::string ext = ExtractFileExt(FileName);
    if (!ext.empty()) ext.erase(0, 1);
    const TGraphicClass* graphicClass = FindGraphicClass(ext);
    if (graphicClass == nullptr) throw EInvalidGraphic(Format(msg::SUnknownExtension, {ext}));
    std::unique_ptr<TGraphic> graphic = graphicClass->Create();
    // Progress is passed on while loading; change notifications only once the graphic is ours.
    graphic->OnProgress = [this](TObject* Sender, TProgressStage Stage, std::uint8_t PercentDone,
                                 bool RedrawNow, const TRect& R, const std::string& Msg) {
        if (OnProgress) OnProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
    };
    graphic->LoadFromFile(FileName);
    graphic_ = std::move(graphic);
    Attach(graphic_.get());
    Changed(this);
}

void TPicture::SaveToFile(const std::string& FileName) {
    if (graphic_) graphic_->SaveToFile(FileName);
}

}  // namespace plat
