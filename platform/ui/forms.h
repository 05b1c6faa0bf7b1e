#pragma once
// Components and the form: a form owns its components and one Qt main window, which owns the Qt
// objects of those components.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/object.h"

class QMainWindow;
class QFont;

namespace plat::ui {

class TComponent : public plat::TObject {
public:
    explicit TComponent(TComponent* Owner);
    ~TComponent() override;
    std::string ClassName() const override { return "TComponent"; }

    TComponent* Owner() const { return owner_; }
    // Makes a component owned by this one (destroyed with it, newest first).
    template <class T, class... Args>
    T* CreateComponent(Args&&... A) {
        auto c = std::make_unique<T>(this, std::forward<Args>(A)...);
        T* raw = c.get();
        components_.push_back(std::move(c));
        return raw;
    }
    int ComponentCount() const { return static_cast<int>(components_.size()); }

    std::string Name;
    int Tag = 0;

protected:
    void DestroyComponents();

private:
    TComponent* owner_;
    std::vector<std::unique_ptr<TComponent>> components_;
};

class TMainMenu;
class FormWindow;

class TForm : public TComponent {
public:
    TForm();
    ~TForm() override;
    std::string ClassName() const override { return "TForm"; }

    QMainWindow* Window() const;

    void SetCaption(const std::string& Value);
    std::string Caption() const;
    // Position and outer size as a Win32 frame would have them: the client area under the menu bar
    // is the outer size less that frame (4-pixel borders, 19-pixel caption, 19-pixel menu bar).
    // Without such a frame (X11 without decorations, offscreen) the window gets that client area
    // plus its own menu bar.
    void SetBounds(int Left, int Top, int Width, int Height);
    // Height is given as the platform does: negative for a character height in pixels.
    void SetFont(const std::string& FontName, int Height);
    const QFont& Font() const;
    void SetMenu(TMainMenu* Menu);
    TMainMenu* Menu() const { return menu_; }
    int ClientWidth() const { return clientWidth_; }
    int ClientHeight() const { return clientHeight_; }

    void Show();
    // Closes the window; closing the main window terminates the application.
    void Close();
    bool Visible() const;

    plat::TNotifyEvent OnCreate;
    // Runs OnCreate (the application calls it once the form is built).
    void DoCreate();

    // Files dropped on the window (local files only, in the order given): the window accepts a
    // drop while this is set. It runs once the drop has ended, with errors sent to the error
    // display, so that a box it shows does not hold the dragging program.
    std::function<void(plat::TObject* Sender, const std::vector<std::string>& Files)> OnDropFiles;

    // Runs Then from the event loop once the window's first frame has been painted and handed to
    // the window system (soon after the call when it already has), errors going to the error
    // display; several run in the order given. What starts a long paint (a picture opened at
    // start) waits for it, so that the window and its menu bar are on the screen first.
    void AfterFirstPaint(std::function<void()> Then);

    // Frame metrics of the layout's platform (96 pixels per inch).
    static constexpr int kFrameBorder = 4;
    static constexpr int kCaptionHeight = 19;
    static constexpr int kMenuHeight = 19;

private:
    friend class FormWindow;
    void ApplyGeometry();
    void WindowClosed();

    std::unique_ptr<FormWindow> window_;
    TMainMenu* menu_ = nullptr;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
};

}  // namespace plat::ui
