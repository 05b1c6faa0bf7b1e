#pragma once
// The application object: start, the main window, the message loop, its end, and the default
// error display. Nothing raised by a handler or a paint ever passes through Qt's event loop.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/object.h"

namespace plat::ui {

class TForm;

class TApplication : public plat::TObject {
public:
    TApplication();
    ~TApplication() override;
    std::string ClassName() const override { return "TApplication"; }

    // Shown as the title of the error display.
    std::string Title = "picview";

    // Runs InitProc when one is installed (this program installs none).
    void Initialize();
    static inline std::function<void()> InitProc;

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
    // Destroys every form, newest first (the program's end, and between tests).
    void DestroyForms();

    // The default error display for what a handler raised: EAbort is dropped; everything else is
    // shown in a modal message box (or given to ErrorDisplayHook).
    void HandleException(std::exception_ptr Error);
    void ShowException(const std::exception& E);
    // Hands the error to the display once control is back in the event loop: for errors met
    // while painting, where a modal box must not open.
    void PostException(std::exception_ptr Error);

    // Test seam: receives the text and title instead of a message box being shown.
    static inline std::function<void(const std::string& Text, const std::string& Caption)> ErrorDisplayHook;

private:
    void AddForm(std::unique_ptr<TForm> Form);

    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
};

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
