#include "platform/ui/application.h"

#include <new>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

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
    if (InitProc) InitProc();
}

void TApplication::AddForm(std::unique_ptr<TForm> Form) {
    TForm* form = Form.get();
    forms_.push_back(std::move(Form));
    if (!mainForm_) mainForm_ = form;
    form->DoCreate();
}

void TApplication::Run() {
    terminated_ = false;
    if (!mainForm_) return;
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
    if (static_cast<unsigned char>(Message[last]) > static_cast<unsigned char>('.')) return Message + ".";
    return Message;
}

void TApplication::ShowException(const std::exception& E) {
    std::string message;
    if (auto* pe = dynamic_cast<const plat::Exception*>(&E))
        message = pe->Message();
    else
        message = E.what();
    const std::string text = ErrorDisplayText(message);
    if (ErrorDisplayHook) {
        ErrorDisplayHook(text, Title);
        return;
    }
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(Title), QString::fromStdString(text),
                    QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void TApplication::HandleException(std::exception_ptr Error) {
    try {
        try {
            std::rethrow_exception(Error);
        } catch (const plat::EAbort&) {
            // a silent cancel
        } catch (const std::bad_alloc&) {
            // From the standard library or Qt: the platform's own message for every failed allocation.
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
    QTimer::singleShot(0, QCoreApplication::instance(), [this, Error] { HandleException(Error); });
}

}  // namespace plat::ui
