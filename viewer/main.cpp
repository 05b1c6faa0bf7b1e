// picview: the program's entry.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <QApplication>
#include <QTimer>

#include "jpeg_picture/jpeg.h"
#include "platform/limits.h"
#include "platform/ui/application.h"
#include "platform/ui/picture_dialogs.h"
#include "platform/units.h"
#include "viewer/Unit1.h"

namespace {
// Testing aid (screenshots, benchmarks): PICVIEW_OPEN names a file that is opened once at start,
// as if chosen in the open dialog. The program reads no command line of its own.
void OpenFromEnvironment() {
    const char* name = std::getenv("PICVIEW_OPEN");
    if (!name || !*name) return;
    std::string file = name;
    QTimer::singleShot(0, [file] {
        auto saved = plat::ui::TOpenDialog::ExecuteHook;
        plat::ui::TOpenDialog::ExecuteHook = [file](const plat::ui::TOpenDialog&) {
            return std::optional<std::string>(file);
        };
        viewer::Form1->Open1->Click();
        plat::ui::TOpenDialog::ExecuteHook = saved;
    });
}
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Read once, before anything is loaded. An unreadable value leaves the default limits.
    if (const auto unreadable = plat::ApplyLimitsFromEnvironment())
        std::fprintf(stderr, "picview: %s: not a byte count: '%s' (the default limits apply)\n", plat::kMaxMemoryVariable,
                     unreadable->c_str());
    plat::TUnitSequence units{{plat::PlatformUnit, jpegpic::JpegUnit, viewer::Unit1Unit}};
    units.Initialize();
    {
        using plat::ui::Application;
        Application->Initialize();
        Application->CreateForm(viewer::Form1);
        OpenFromEnvironment();
        Application->Run();
        Application->DestroyForms();
        viewer::Form1 = nullptr;
    }
    units.Finalize();
    return 0;
}
