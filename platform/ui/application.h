#pragma once
// The application object: start, the main window, the message loop, its end, and the default
// error display. Nothing raised by a handler or a paint ever passes through Qt's event loop.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/object.h"

class QTranslator;
class QWidget;

namespace plat::ui {

class TForm;

class TApplication : public plat::TObject {
public:
    TApplication();
    ~TApplication() override;
    std::string ClassName() const override { return "TApplication"; }

    // Shown as the title of the error display.
    std::string Title = "picview";

    // Sets up the toolkit for a window that is Japanese by design, whatever the user's locale:
    // Qt's own texts (dialog labels, standard buttons) in Japanese, and no settings kept between
    // runs (Qt's file dialog would otherwise write its history). Then runs InitProc, the
    // platform's optional initialisation hook, when one is installed (this program installs none).
    void Initialize();
    static inline std::function<void()> InitProc;
    // Whether Qt's Japanese translations were found and loaded by Initialize.
    bool ToolkitTranslated() const { return translated_; }

    // Creates the form, stores it in Reference and, for the first form, makes it the main window;
    // then runs its OnCreate. The application owns the form.
    template <class T>
    void CreateForm(T*& Reference) {
        auto form = std::make_unique<T>();
        Reference = form.get();
        AddForm(std::move(form));
    }

    // Shows the main window and handles messages until Terminate.
    void Run();
    void Terminate();
    bool Terminated() const { return terminated_; }
    TForm* MainForm() const { return mainForm_; }
    // The window that every dialog and message box belongs to: the main form's (none before one
    // exists). A box without one would count as a window of its own, placed apart from the form.
    QWidget* DialogParent() const;
    // Destroys every form, newest first (the program's end, and between tests).
    void DestroyForms();

    // The default error display for what a handler raised: EAbort is dropped; everything else is
    // shown in a modal message box (or given to ErrorDisplayHook).
    void HandleException(const std::exception_ptr& Error);
    void ShowException(const std::exception& E);
    // Hands the error to the display once control is back in the event loop: for errors met
    // while painting, where a modal box must not open.
    void PostException(std::exception_ptr Error);

    // Test seam: receives the text and title instead of a message box being shown.
    static inline std::function<void(const std::string& Text, const std::string& Caption)>
        ErrorDisplayHook;

    // A modal message box over the main form with an OK button and the icon that Flags name
    // (MB_ICONERROR, MB_ICONWARNING, MB_ICONINFORMATION); returns IDOK once it is dismissed.
    int MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags = 0);

private:
    void AddForm(std::unique_ptr<TForm> Form);

    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
    bool translated_ = false;
    std::unique_ptr<QTranslator> translator_;
};

inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;

// The one application object.
extern TApplication* const Application;

// The error display's text: the message with "." appended when its last character sorts after ".".
std::string ErrorDisplayText(const std::string& Message);

// Runs F and sends what it raises to the default error display; nothing escapes.
template <class F>
void Guarded(F&& Body) noexcept {
    try {
        Body();
    } catch (...) {
        Application->HandleException(std::current_exception());
    }
}

}  // namespace plat::ui
