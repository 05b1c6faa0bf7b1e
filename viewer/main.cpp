// picview: the program's entry.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "jpeg_picture/jpeg.h"
#include "platform/limits.h"
#include "platform/ui/application.h"
#include "platform/units.h"
#include "viewer/Unit1.h"
#include "viewer/command_line.h"

namespace {
// --help and --version answer without a display; false when neither was asked for.
bool Informed(const viewer::CommandLine& Line) {
    if (Line.Help) std::cout << viewer::UsageText();
    else if (Line.Version) std::cout << "picview " PICVIEW_VERSION "\n";
    return Line.Help || Line.Version;
}
}  // namespace

int main(int argc, char** argv) {
    // Before Qt, which needs a display; Qt's own options (-platform and the like) are not known
    // here, so only the answer to --help or --version is taken from this first reading.
    if (Informed(viewer::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))))
        return 0;
    // A save past the file-size limit (ulimit -f) fails with EFBIG and shows the write error; the
    // signal's default would end the program and lose the shown picture.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);  // takes Qt's own options out of argv
    const viewer::CommandLine line =
        viewer::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!line.Error.empty()) {
        std::cerr << "picview: " << line.Error << "\n" << viewer::UsageText();
        return 1;
    }
    if (Informed(line)) return 0;
    // Read once, before anything is loaded. An unreadable value leaves the default limits; the
    // window says so once it is shown (and the terminal, for whoever started it from one).
    const std::optional<std::string> unreadableLimit = plat::ApplyLimitsFromEnvironment();
    if (unreadableLimit)
        std::fprintf(stderr, "picview: %s: not a byte count: '%s' (the default limits apply)\n",
                     plat::kMaxMemoryVariable, unreadableLimit->c_str());
    plat::TUnitSequence units{{plat::PlatformUnit, jpegpic::JpegUnit, viewer::Unit1Unit}};
    units.Initialize();
    {
        using plat::ui::Application;
        Application->Initialize();
        Application->CreateForm(viewer::Form1);
        // Both wait for the window's first frame: it owns what they show, and a large picture's
        // first decode (in the paint that the open asks for) then starts with the window, its
        // frame and its menu bar already on the screen.
        if (unreadableLimit)
            viewer::Form1->AfterFirstPaint(
                [value = *unreadableLimit] { viewer::Form1->WarnUnreadableMemoryLimit(value); });
        if (line.File)
            viewer::Form1->AfterFirstPaint([file = *line.File] { viewer::Form1->OpenFile(file); });
        Application->Run();
        Application->DestroyForms();
        viewer::Form1 = nullptr;
    }
    units.Finalize();
    return 0;
}
