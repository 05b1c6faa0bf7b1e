#pragma once
// The picture container and its registry of graphic classes by file extension.
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics.h"

namespace plat {

// A graphic class as the registry knows it: its name and how to make one.
class TGraphicClass {
public:
    virtual ~TGraphicClass() = default;
    virtual std::unique_ptr<TGraphic> Create() const = 0;
    virtual std::string ClassName() const = 0;
};

template <class T>
const TGraphicClass* ClassOf() {
    struct Class final : TGraphicClass {
        std::unique_ptr<TGraphic> Create() const override { return std::make_unique<T>(); }
        std::string ClassName() const override { return T().ClassName(); }
    };
    static const Class instance;
    return &instance;
}

// The part of a file name from the last "." after the last "/", the dot included; empty when
// there is no such dot.
std::string ExtractFileExt(const std::string& FileName);

class TPicture : public TPersistent {
public:
    TPicture();
    ~TPicture() override;
    std::string ClassName() const override { return "TPicture"; }

    TGraphic* Graphic() const { return graphic_.get(); }
    // Replaces the graphic by the given one (null: none) and signals a change.
    void SetGraphic(std::unique_ptr<TGraphic> Value);
    int Width() const;
    int Height() const;

    // Picks the class by the name's extension (any letter case, newest registration first),
    // loads the file into a new graphic of it and, only when that succeeds, replaces the current
    // one. Unknown extension: EInvalidGraphic "拡張子 .%s の画像形式は処理できません" with the
    // extension as written.
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName);

    TNotifyEvent OnChange;
    TProgressEvent OnProgress;

    struct FileFormat {
        std::string Extension;  // lower-cased, without the dot
        std::string Description;
        const TGraphicClass* Class;
    };
    static void RegisterFileFormat(const std::string& Extension, const std::string& Description,
                                   const TGraphicClass* Class);
    static void UnregisterGraphicClass(const TGraphicClass* Class);
    // Extension without the dot, any letter case; null when none is registered.
    static const TGraphicClass* FindGraphicClass(const std::string& Extension);
    static std::vector<FileFormat> FileFormats();  // oldest first

private:
    void Changed(TObject* Sender);
    void Attach(TGraphic* Graphic);

    std::unique_ptr<TGraphic> graphic_;
};

}  // namespace plat
