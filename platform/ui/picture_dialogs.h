#pragma once
// The open and save dialogs: Qt's own (non-native) file dialog; the picture dialogs add a preview
// panel on its right.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/forms.h"

class QFileDialog;
class QWidget;

namespace plat::ui {

enum TOpenOption : unsigned {
    ofReadOnly = 1u << 0,
    ofOverwritePrompt = 1u << 1,
    ofHideReadOnly = 1u << 2,
    ofFileMustExist = 1u << 3,
};

// One entry of a "description|pattern|description|pattern" filter; patterns are ";"-separated.
struct FilterEntry {
    std::string Description;
    std::vector<std::string> Patterns;
};
std::vector<FilterEntry> ParseFilter(const std::string& Filter);

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* Owner);
    ~TOpenDialog() override;
    std::string ClassName() const override { return "TOpenDialog"; }

    std::string Filter;
    int FilterIndex = 1;  // 1-based
    std::string DefaultExt;
    std::string FileName;
    std::string Title;  // empty: Qt's own title
    unsigned Options = ofHideReadOnly;

    // Runs the modal dialog with the last accepted FileName as the initial name. True when a name
    // was accepted: FileName then holds it with its full path and FilterIndex the filter in use;
    // a save dialog appends "." and DefaultExt to a name typed without an extension. A cancel
    // changes nothing.
    bool Execute();

    // Test seam: when set, Execute asks it instead of showing a dialog. It gets the dialog as set
    // up and answers with the name typed (nullopt: cancel).
    static inline std::function<std::optional<std::string>(const TOpenDialog&)> ExecuteHook;

    virtual bool IsSaveDialog() const { return false; }
    // The Qt dialog that Execute runs, set up from this one's settings (for tests of the set-up).
    std::unique_ptr<QFileDialog> CreateQtDialog(QWidget* Parent);

protected:
    // Picture dialogs add their preview panel here.
    virtual void Customize(QFileDialog& Dialog);

private:
    void Accept(std::string Chosen, int Index);
};

class TSaveDialog : public TOpenDialog {
public:
    using TOpenDialog::TOpenDialog;
    std::string ClassName() const override { return "TSaveDialog"; }
    bool IsSaveDialog() const override { return true; }
};

class TOpenPictureDialog : public TOpenDialog {
public:
    using TOpenDialog::TOpenDialog;
    std::string ClassName() const override { return "TOpenPictureDialog"; }

protected:
    void Customize(QFileDialog& Dialog) override;
};

class TSavePictureDialog : public TOpenPictureDialog {
public:
    using TOpenPictureDialog::TOpenPictureDialog;
    std::string ClassName() const override { return "TSavePictureDialog"; }
    bool IsSaveDialog() const override { return true; }
};

// Preview panel texts.
namespace msg {
inline constexpr const char* SPictureLabel = "画像:";
inline constexpr const char* SPictureDesc = " (%dx%d)";
inline constexpr const char* SPreviewLabel = "ﾌﾟﾚﾋﾞｭｰ";
inline constexpr const char* SNone = "(なし)";
}  // namespace msg

}  // namespace plat::ui
