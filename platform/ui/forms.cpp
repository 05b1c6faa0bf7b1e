#include "platform/ui/forms.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFont>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include "platform/ui/application.h"
#include "platform/ui/menus.h"

namespace plat::ui {

TComponent::TComponent(TComponent* Owner) : owner_(Owner) {}

// For a form the list is already empty here, since ~TForm runs first and clears it while the
// window still exists.
TComponent::~TComponent() { DestroyComponents(); }

void TComponent::DestroyComponents() {
    while (!components_.empty()) components_.pop_back();
}

namespace {
// The local files among a drag's URLs, as the file system names them.
std::vector<std::string> LocalFiles(const QMimeData* Data) {
    std::vector<std::string> files;
    if (!Data || !Data->hasUrls()) return files;
    for (const QUrl& url : Data->urls())
        if (url.isLocalFile()) files.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
    return files;
}
}  // namespace

class FormWindow : public QMainWindow {
public:
    explicit FormWindow(TForm& Owner) : owner_(Owner) { setAcceptDrops(true); }

    void AfterFirstPaint(std::function<void()> Then) {
        if (!painted_) {
            afterPaint_.push_back(std::move(Then));
            return;
        }
        QTimer::singleShot(0, this, [Then = std::move(Then)] { Guarded(Then); });
    }

protected:
    bool event(QEvent* Event) override {
        // The window is painted before its children, and the whole frame is flushed before the
        // loop goes on: a timer started here runs once that frame is out.
        if (Event->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            QTimer::singleShot(0, this, [this] {
                std::vector<std::function<void()>> waiting;
                waiting.swap(afterPaint_);
                for (auto& f : waiting) Guarded(f);
            });
        }
        return QMainWindow::event(Event);
    }
    void closeEvent(QCloseEvent* Event) override {
        Event->accept();
        Guarded([&] { owner_.WindowClosed(); });
    }
    void dragEnterEvent(QDragEnterEvent* Event) override {
        if (owner_.OnDropFiles && !LocalFiles(Event->mimeData()).empty())
            Event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* Event) override {
        if (owner_.OnDropFiles && !LocalFiles(Event->mimeData()).empty())
            Event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* Event) override {
        std::vector<std::string> files = LocalFiles(Event->mimeData());
        if (!owner_.OnDropFiles || files.empty()) return;
        Event->acceptProposedAction();
        // Timed on the window, so that it is dropped with it.
        QTimer::singleShot(0, this, [this, files] {
            if (owner_.OnDropFiles) Guarded([&] { owner_.OnDropFiles(&owner_, files); });
        });
    }

private:
    TForm& owner_;
    bool painted_ = false;
    std::vector<std::function<void()>> afterPaint_;
};

TForm::TForm() : TComponent(nullptr), window_(std::make_unique<FormWindow>(*this)) {
    // Qt would end the loop on its own when the last window closes; the application decides.
    window_->setAttribute(Qt::WA_QuitOnClose, false);
}

TForm::~TForm() {
    // The components hold only guarded pointers into the window, so either order is safe; this
    // one lets them see their Qt objects alive while they go.
    DestroyComponents();
}

QMainWindow* TForm::Window() const { return window_.get(); }

void TForm::SetCaption(const std::string& Value) {
    window_->setWindowTitle(QString::fromStdString(Value));
}

std::string TForm::Caption() const { return window_->windowTitle().toStdString(); }

void TForm::SetBounds(int Left, int Top, int Width, int Height) {
    window_->move(Left, Top);
    // An outer size of 640 x 480 gives 632 x 453, or 632 x 434 with a menu; setting the menu
    // afterwards subtracts the same 19.
    clientWidth_ = Width - 2 * kFrameBorder;
    clientHeight_ = Height - 2 * kFrameBorder - kCaptionHeight - (menu_ ? kMenuHeight : 0);
    ApplyGeometry();
}

void TForm::ApplyGeometry() {
    if (clientWidth_ <= 0 && clientHeight_ <= 0) return;
    int bar = 0;
    // menu_ is tested first because menuBar() creates a bar when the window has none.
    if (menu_ && window_->menuBar()) bar = window_->menuBar()->sizeHint().height();
    window_->resize(clientWidth_, clientHeight_ + bar);
}

void TForm::SetFont(const std::string& FontName, int Height) {
    QFont font(QString::fromStdString(FontName));
    if (Height < 0) font.setPixelSize(-Height);
    else if (Height > 0) font.setPixelSize(Height);
    window_->setFont(font);
    if (menu_) menu_->AttachTo(window_->menuBar());
    ApplyGeometry();
}

const QFont& TForm::Font() const { return window_->font(); }

void TForm::SetMenu(TMainMenu* Menu) {
    // Setting the same menu twice must not take its height off twice.
    if (menu_ == Menu) return;
    bool hadMenu = menu_ != nullptr;
    menu_ = Menu;
    if (menu_) {
        menu_->AttachTo(window_->menuBar());
        // Swapping one menu for another leaves the height alone.
        if (!hadMenu) clientHeight_ -= kMenuHeight;
    } else {
        window_->menuBar()->clear();
        if (hadMenu) clientHeight_ += kMenuHeight;
    }
    ApplyGeometry();
}

void TForm::Show() {
    ApplyGeometry();
    window_->show();
}

void TForm::AfterFirstPaint(std::function<void()> Then) {
    window_->AfterFirstPaint(std::move(Then));
}

void TForm::Close() { window_->close(); }

bool TForm::Visible() const { return window_->isVisible(); }

void TForm::DoCreate() {
    if (OnCreate) Guarded([&] { OnCreate(this); });
}

void TForm::WindowClosed() {
    // Closing any other form leaves the message loop running.
    if (Application->MainForm() == this) Application->Terminate();
}

}  // namespace plat::ui
