// Opening a file from outside the open dialog: the start-up file, a dropped file, the command line;
// and the start-up warning about an unreadable memory limit.
#include <QApplication>
#include <QDropEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <sstream>
#include <string>

#include "platform/ui/application.h"
#include "tests/support/terminal_columns.h"
#include "viewer/command_line.h"
#include "viewer_fixture.h"

namespace viewer_test {
namespace {

// What an Open left behind: the errors shown, the menu, the graphic and the dialog's name.
struct Outcome {
    std::vector<std::string> Errors;
    std::string Menu, Graphic, DialogName;
    // Compares all the members, so a single EXPECT_EQ covers errors, menu, graphic and name.
    bool operator==(const Outcome&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print both outcomes when a
// comparison fails, so it must stay in the namespace of Outcome.
void PrintTo(const Outcome& O, std::ostream* Out) {
    *Out << "menu " << O.Menu << ", " << O.Graphic << ", name " << O.DialogName << ", errors:";
    for (const auto& e : O.Errors) *Out << " " << e;
}

class OpenFromOutsideTest : public ViewerTest {
protected:
    // Takes the snapshot and empties errors_, so the next call reports only errors raised since
    // this one. Calls that ignore the result are there for that clearing.
    Outcome Now() {
        // Null when no picture is shown, which is recorded as "none".
        plat::TGraphic* g = F->Image1->Picture.Graphic();
        Outcome o{errors_, MenuState(),
                  g ? g->ClassName() + " " + std::to_string(g->Width()) : "none",
                  F->OpenPictureDialog1->FileName};
        errors_.clear();
        return o;
    }
    // Sends the enter and the drop straight to the window, and both must be answered alike. The
    // data dies when this function returns, so a window that opens the file later must have taken
    // the name out by then.
    void Drop(const QList<QUrl>& Urls, bool Accepted) {
        QMimeData data;
        data.setUrls(Urls);
        const QPointF at(100, 100);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(F->Window(), &enter);
        EXPECT_EQ(enter.isAccepted(), Accepted);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(F->Window(), &drop);
        EXPECT_EQ(drop.isAccepted(), Accepted);
    }
};

// The start-up file and a dropped file give exactly what choosing the same name in the open
// dialog gives, one after the other on the same window, failures included.
TEST_F(OpenFromOutsideTest, StartUpFileAndDropOpenAsTheDialogDoes) {
    WriteQuadrantJpeg(Path("photo.jpg"), 64, 48);
    // The same picture under an upper-case extension, so that the handling of case is compared
    // across all the ways of opening.
    fs::copy_file(Path("photo.jpg"), Path("photo.JPG"));
    WriteQuadrantBmp(Path("pic.bmp"), 30, 20);
    WriteBytes(Path("bad.bmp"), {'X', 'Y', 0, 0});
    // Good and failing names alternate, and photo.jpg returns at the end to show that earlier
    // failures leave nothing behind that changes the result.
    const char* names[] = {"photo.jpg", "missing.bmp", "pic.bmp",  "X.GIF",
                           "photo.JPG", "bad.bmp",     "photo.jpg"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Each way starts from the same shown picture.
        Open(Path("pic.bmp"));
        // Discards what opening the starting picture reported, so that it does not count towards
        // the next outcome.
        Now();
        Open(Path(name));
        const Outcome viaDialog = Now();
        Open(Path("pic.bmp"));
        Now();
        plat::ui::Guarded([&] { F->OpenFile(Path(name)); });  // as the program's start runs it
        EXPECT_EQ(Now(), viaDialog) << "start-up file";
        Open(Path("pic.bmp"));
        Now();
        Drop({QUrl::fromLocalFile(QString::fromStdString(Path(name)))}, true);
        // pic.bmp is 30 wide and must still be shown, since the drop handler only schedules the
        // open. For the name pic.bmp itself this holds either way.
        EXPECT_EQ(Now().Graphic, "TBitmap 30") << "opened only once the drop has ended";
        Open(Path("pic.bmp"));
        Now();
        Drop({QUrl::fromLocalFile(QString::fromStdString(Path(name)))}, true);
        // Runs the scheduled open, after which the outcome must equal the dialog's.
        ProcessEvents();
        EXPECT_EQ(Now(), viaDialog) << "drop";
    }
}

TEST_F(OpenFromOutsideTest, RelativeStartUpNameIsTakenFromTheCurrentFolder) {
    WriteQuadrantBmp(Path("pic.bmp"), 30, 20);
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    F->OpenFile("pic.bmp");
    // The old folder is restored before the checks. The name kept in the dialog must then be a
    // full path, since "pic.bmp" alone would no longer lead to the file.
    fs::current_path(before);
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(F->OpenPictureDialog1->FileName, Path("pic.bmp"));
    EXPECT_EQ(MenuState(), "1 0 0");
}

TEST_F(OpenFromOutsideTest, DropOpensTheFirstLocalFileAndRefusesOthers) {
    WriteQuadrantBmp(Path("a.bmp"), 30, 20);
    WriteQuadrantJpeg(Path("b.jpg"), 64, 48);
    Drop({QUrl("https://example.invalid/c.jpg")}, false);
    Drop({}, false);
    ProcessEvents();
    // Checked after the events have run, so a scheduled open would have been noticed.
    EXPECT_EQ(F->Image1->Picture.Graphic(), nullptr);
    // The web address is skipped and b.jpg is taken because it is the first local file in the
    // list; a.bmp is ignored although it sorts earlier.
    Drop({QUrl("https://example.invalid/c.jpg"),
          QUrl::fromLocalFile(QString::fromStdString(Path("b.jpg"))),
          QUrl::fromLocalFile(QString::fromStdString(Path("a.bmp")))},
         true);
    ProcessEvents();
    EXPECT_EQ(F->OpenPictureDialog1->FileName, Path("b.jpg"));
    EXPECT_EQ(MenuState(), "0 1 1");
    EXPECT_TRUE(errors_.empty());
}

TEST_F(OpenFromOutsideTest, UnreadableMemoryLimitIsAWarningOverTheWindow) {
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    // The message box blocks its caller, so the answer is queued before the warning is raised.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        icon = box->icon();
        parent = box->parentWidget();
        // Closes the box, which lets WarnUnreadableMemoryLimit return; text, icon and parent have
        // been read by then.
        box->button(QMessageBox::Ok)->click();
    });
    F->WarnUnreadableMemoryLimit("12Q");
    EXPECT_EQ(
        text.toStdString(),
        "環境変数 PICVIEW_MAX_MEMORY の値 \"12Q\" は読み取れません。既定のメモリ上限を使います");
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(parent, F->Window());
    EXPECT_TRUE(errors_.empty()) << "a warning, not an error";
}

TEST(CommandLine, FileHelpVersionAndUsageErrors) {
    // Selects the English messages that the table expects.
    setenv("LC_ALL", "C", 1);
    struct Case {
        std::vector<std::string> Args;
        std::optional<std::string> File;
        bool Help, Version;
        std::string Error;
    };
    // "--" ends the options, so what follows is a file name even if it looks like one, and a lone
    // "-" is a name too. An error does not stop the parsing: "-x --help" still sets Help, and a
    // second file is reported while the first is kept.
    const Case cases[] = {
        {{}, std::nullopt, false, false, ""},
        {{"a.jpg"}, "a.jpg", false, false, ""},
        {{"-"}, "-", false, false, ""},
        {{"--", "-x.bmp"}, "-x.bmp", false, false, ""},
        {{"--", "--help"}, "--help", false, false, ""},
        {{"a.jpg", "--help"}, "a.jpg", true, false, ""},
        {{"--version"}, std::nullopt, false, true, ""},
        {{"-x"}, std::nullopt, false, false, "unknown option: -x"},
        {{"-x", "--help"}, std::nullopt, true, false, "unknown option: -x"},
        {{"a.jpg", "b.jpg"}, "a.jpg", false, false, "only one file can be opened: b.jpg"},
    };
    for (const Case& c : cases) {
        std::string args;
        for (const auto& a : c.Args) args += a + " ";
        SCOPED_TRACE(args);
        const viewer::CommandLine line = viewer::ParseCommandLine(c.Args);
        EXPECT_EQ(line.File, c.File);
        EXPECT_EQ(line.Help, c.Help);
        EXPECT_EQ(line.Version, c.Version);
        EXPECT_EQ(line.Error, c.Error);
    }
    // The locale changes within the same process, so these checks need the language to be looked
    // up anew and not fixed by the calls above.
    setenv("LC_ALL", "ja_JP.UTF-8", 1);
    EXPECT_EQ(viewer::ParseCommandLine({"-x"}).Error, "不明なオプションです: -x");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(viewer::UsageText().rfind("使い方: picview [ファイル]", 0), 0u);
    unsetenv("LC_ALL");
}

using testsupport::Columns;

// The help is read on an 80-column terminal in either language.
TEST(CommandLine, UsageFitsEightyColumns) {
    for (const char* locale : {"C", "ja_JP.UTF-8"}) {
        SCOPED_TRACE(locale);
        setenv("LC_ALL", locale, 1);
        std::istringstream text(viewer::UsageText());
        // Counting bytes would not do: a Japanese character usually takes three bytes in UTF-8 but
        // two columns on the terminal.
        for (std::string line; std::getline(text, line);) EXPECT_LE(Columns(line), 80) << line;
    }
    unsetenv("LC_ALL");
}

}  // namespace
}  // namespace viewer_test
