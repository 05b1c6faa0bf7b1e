#include "platform/ui/application.h"

#include <new>
#include <utility>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMainWindow>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QTranslator>

#include "platform/exceptions.h"
#include "platform/ui/forms.h"

namespace plat::ui {

namespace {
TApplication& TheApplication() {
    static TApplication instance;
    return instance;
}
}  // namespace

TApplication* const Application = &TheApplication();

TApplication::TApplication() = default;
TApplication::~TApplication() = default;

void TApplication::Initialize() {
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    if (!translated_) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(QStringLiteral("qt_ja"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
            QCoreApplication::installTranslator(translator.get())) {
            translator_ = std::move(translator);
            translated_ = true;
        }
    }
    // Qt's file dialog reads and writes its history in the user's settings (QtProject.conf)
    // whatever the program asks. A path below a file that is no folder can be neither read nor
    // created, so nothing is kept between runs and nothing is written.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
    if (InitProc) InitProc();
}

QWidget* TApplication::DialogParent() const { return mainForm_ ? mainForm_->Window() : nullptr; }

void TApplication::AddForm(std::unique_ptr<TForm> Form) {
    TForm* form = Form.get();
    forms_.push_back(std::move(Form));
    if (!mainForm_) mainForm_ = form;
    form->DoCreate();
}

void TApplication::Run() {
    terminated_ = false;
    if (!mainForm_) return;
    // Only Terminate ends the loop (Exit, the main window's close box): not the closing of the
    // last window Qt counts, which a box or dialog can be at times.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    mainForm_->Show();
    // A Terminate raised while showing (or before) must not leave a loop running that nobody ends.
    if (terminated_) return;
    QApplication::exec();
}

void TApplication::Terminate() {
    terminated_ = true;
    QCoreApplication::quit();
}

void TApplication::DestroyForms() {
    mainForm_ = nullptr;
    while (!forms_.empty()) forms_.pop_back();
}

std::string ErrorDisplayText(const std::string& Message) {
    if (Message.empty()) return Message;
    // The last character's first byte decides; for UTF-8 every non-ASCII character sorts after ".".
    std::size_t last = Message.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(Message[last]) & 0xC0) == 0x80) --last;
    if (static_cast<unsigned char>(Message[last]) > static_cast<unsigned char>('.'))
        return Message + ".";
    return Message;
}

void TApplication::ShowException(const std::exception& E) {
    std::string message;
    if (auto* pe = dynamic_cast<const plat::Exception*>(&E)) message = pe->Message();
    else message = E.what();
    const std::string text = ErrorDisplayText(message);
    if (ErrorDisplayHook) {
        ErrorDisplayHook(text, Title);
        return;
    }
    MessageBox(text, Title, MB_ICONERROR);
}

int TApplication::MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (Flags & 0xF0) {
        case MB_ICONERROR: icon = QMessageBox::Critical; break;
        case MB_ICONWARNING: icon = QMessageBox::Warning; break;
        case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
        default: break;
    }
    QMessageBox box(icon, QString::fromStdString(Caption), QString::fromStdString(Text),
                    QMessageBox::Ok, DialogParent());
    box.exec();
    return IDOK;
}

void TApplication::HandleException(const std::exception_ptr& Error) {
    try {
        try {
            std::rethrow_exception(Error);
        } catch (const plat::EAbort&) {
            // a silent cancel
        } catch (const std::bad_alloc&) {
            // From the standard library or Qt: the platform's own message for every failed
            // allocation.
            ShowException(plat::EOutOfMemory());
        } catch (const std::exception& e) {
            ShowException(e);
        } catch (...) {
            ShowException(plat::Exception("Exception"));
        }
    } catch (...) {
        // The display itself failed (no memory for the box): nothing more can be shown.
    }
}

void TApplication::PostException(std::exception_ptr Error) {
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [this, Error = std::move(Error)] { HandleException(Error); });
}

}  // namespace plat::ui
