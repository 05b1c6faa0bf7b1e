// The window: start state, Open and its menu states and errors, the view commands, Exit.
#include <functional>
#include <memory>
#include <new>

#include <QApplication>
#include <QFontInfo>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/memory_budget.h"
#include "platform/ui/application.h"
#include "tests/limits_scope.h"
#include "viewer_fixture.h"

namespace viewer_test {
namespace {

using plat::ui::Application;

TEST_F(ViewerTest, StoredLayoutAndStartState) {
    EXPECT_EQ(F->Caption(), "Form1");
    EXPECT_EQ(F->Window()->pos(), QPoint(133, 109));
    EXPECT_EQ(F->Image1->Widget()->size(), QSize(688, 434)) << "client area under the menu bar";
    EXPECT_EQ(F->Window()->font().family(), QString::fromUtf8("ＭＳ Ｐゴシック"));
    EXPECT_EQ(F->Window()->font().pixelSize(), 12);
    // The face actually used is IPA P Gothic.
    EXPECT_EQ(QFontInfo(F->Window()->font()).family(), "IPAPGothic");
    EXPECT_EQ(MenuState(), "0 0 0");
    EXPECT_TRUE(F->Open1->Selectable());
    EXPECT_TRUE(F->Exit1->Selectable());
    // The disabled View menu takes its submenus with it.
    EXPECT_TRUE(F->N121->Enabled());
    EXPECT_FALSE(F->N121->Selectable());
    EXPECT_FALSE(F->Show1->Action()->isEnabled());
    EXPECT_EQ(F->Image1->Picture.Graphic(), nullptr);
}

TEST_F(ViewerTest, MenuTable) {
    struct Row {
        plat::ui::TMenuItem* Item;
        plat::ui::TMenuItem* Parent;
        const char* Caption;
        int Tag;
        bool Handler;
    };
    const Row rows[] = {
        {F->F1, nullptr, "ファイル(&F)", 0, false},
        {F->Open1, F->F1, "開く(&O)", 0, true},
        {F->N1, F->F1, "-", 0, false},
        {F->BMPJPEG1, F->F1, "BMP→JPEG", 0, true},
        {F->JPEGBMP1, F->F1, "JPEG→BMP", 0, true},
        {F->N2, F->F1, "-", 0, false},
        {F->Exit1, F->F1, "終了(&X)", 0, true},
        {F->Show1, nullptr, "表示(&V)", 0, false},
        {F->S1, F->Show1, "サイズ(&S)", 0, false},
        {F->N111, F->S1, "1:1", 0, true},
        {F->N121, F->S1, "1:2", 1, true},
        {F->N141, F->S1, "1:4", 2, true},
        {F->N181, F->S1, "1:8", 3, true},
        {F->C1, F->Show1, "色(&C)", 0, false},
        {F->N3, F->C1, "カラー", 0, true},
        {F->N4, F->C1, "白黒", 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Caption);
        EXPECT_EQ(r.Item->Parent(), r.Parent);
        EXPECT_EQ(r.Item->Caption(), r.Caption);
        EXPECT_EQ(r.Item->Tag, r.Tag);
        EXPECT_EQ(static_cast<bool>(r.Item->OnClick), r.Handler);
        EXPECT_EQ(r.Item->Action()->isSeparator(), std::string(r.Caption) == "-");
        EXPECT_TRUE(r.Item->Action()->shortcut().isEmpty());
        EXPECT_FALSE(r.Item->Action()->isCheckable());
    }
    // Order within each menu, and the menu bar itself.
    ASSERT_EQ(F->MainMenu1->Count(), 2);
    EXPECT_EQ(F->MainMenu1->Items(0), F->F1);
    EXPECT_EQ(F->MainMenu1->Items(1), F->Show1);
    const QList<QAction*> bar = F->Window()->menuBar()->actions();
    ASSERT_EQ(bar.size(), 2);
    EXPECT_EQ(bar[0]->text(), QString::fromUtf8("ファイル(&F)"));
    const QList<QAction*> file = F->F1->SubMenu()->actions();
    ASSERT_EQ(file.size(), 6);
    EXPECT_EQ(file[3]->text(), QString::fromUtf8("JPEG→BMP"));
    EXPECT_EQ(F->S1->Items(3), F->N181);
    EXPECT_EQ(F->C1->Items(1), F->N4);
}

TEST_F(ViewerTest, OpenSetsTheMenuByTheExactExtension) {
    WriteQuadrantJpeg(Path("photo.jpg"), 64, 48);
    fs::copy_file(Path("photo.jpg"), Path("photo.JPG"));
    fs::copy_file(Path("photo.jpg"), Path("photo.jpeg"));
    WriteQuadrantBmp(Path("pic.bmp"), 30, 20);
    WriteBytes(Path("empty.bmp"), {});
    struct Case {
        const char* Name;
        const char* Class;
        const char* Menu;
        int Width;
    };
    for (const Case& c :
         {Case{"photo.jpg", "TJPEGImage", "0 1 1", 64}, Case{"pic.bmp", "TBitmap", "1 0 0", 30},
          Case{"photo.JPG", "TJPEGImage", "1 0 0", 64},
          Case{"photo.jpg", "TJPEGImage", "0 1 1", 64},
          Case{"photo.jpeg", "TJPEGImage", "1 0 0", 64},
          Case{"empty.bmp", "TBitmap", "1 0 0", 0}}) {
        SCOPED_TRACE(c.Name);
        Open(Path(c.Name));
        EXPECT_TRUE(errors_.empty()) << (errors_.empty() ? "" : errors_.front());
        EXPECT_NE(F->Image1->Picture.Graphic(), nullptr);
        if (F->Image1->Picture.Graphic() == nullptr) continue;
        EXPECT_EQ(F->Image1->Picture.Graphic()->ClassName(), c.Class);
        EXPECT_EQ(F->Image1->Picture.Width(), c.Width);
        EXPECT_EQ(MenuState(), c.Menu);
        EXPECT_EQ(F->OpenPictureDialog1->FileName, Path(c.Name));
        Grab();  // paints without error, the empty bitmap included
        EXPECT_TRUE(errors_.empty());
    }
}

TEST_F(ViewerTest, CancelChangesNothing) {
    Answer(std::nullopt);
    Choose(F->Open1);
    EXPECT_EQ(F->Image1->Picture.Graphic(), nullptr);
    EXPECT_EQ(MenuState(), "0 0 0");
    EXPECT_EQ(F->OpenPictureDialog1->FileName, "");

    WriteQuadrantJpeg(Path("photo.jpg"), 64, 48);
    Open(Path("photo.jpg"));
    plat::TGraphic* shown = F->Image1->Picture.Graphic();
    Answer(std::nullopt);
    Choose(F->Open1);
    EXPECT_EQ(F->Image1->Picture.Graphic(), shown);
    EXPECT_EQ(MenuState(), "0 1 1");
    EXPECT_EQ(F->OpenPictureDialog1->FileName, Path("photo.jpg"));
    EXPECT_TRUE(errors_.empty());
    // The dialog was offered the last accepted name and its stored filter.
    ASSERT_EQ(uses_.size(), 3u);
    EXPECT_EQ(uses_[2].FileName, Path("photo.jpg"));
    EXPECT_EQ(
        uses_[2].Filter,
        "すべてのﾌｧｲﾙ (*.bmp;*.jpg)|*.bmp;*.jpg|ﾋﾞｯﾄﾏｯﾌﾟ (*.bmp)|*.bmp|JPEGﾌｧｲﾙ(*.jpg)|*.jpg");
    EXPECT_EQ(uses_[2].FilterIndex, 1);
    EXPECT_EQ(uses_[2].Class, "TOpenPictureDialog");
}

TEST_F(ViewerTest, OpenErrorsKeepPictureAndMenu) {
    WriteQuadrantBmp(Path("good.bmp"), 16, 16);
    WriteBytes(Path("bad.bmp"), {'X', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    WriteBytes(Path("short.bmp"), {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0});
    WriteBytes(Path("X.GIF"), {'G', 'I', 'F', '8', '9', 'a'});
    fs::create_directories(dir_ / "photos.old");
    WriteBytes(Path("photos.old/readme"), {'h', 'i'});
    WriteBytes(Path("broken.jpg"), {0xFF, 0xD8, 0xFF, 0xD9});
    struct Case {
        std::string Name, Message;
    };
    const Case cases[] = {
        {"missing.bmp", "ﾌｧｲﾙ " + Path("missing.bmp") + " は開けません."},
        {"X.GIF", "拡張子 .GIF の画像形式は処理できません."},
        {"photos.old/readme", "拡張子 . の画像形式は処理できません."},
        {"bad.bmp", "ﾋﾞｯﾄﾏｯﾌﾟｲﾒｰｼﾞが不正です."},
        {"short.bmp", "ｽﾄﾘｰﾑからの読み込みｴﾗｰ."},
    };
    Open(Path("good.bmp"));
    ASSERT_TRUE(errors_.empty());
    plat::TGraphic* shown = F->Image1->Picture.Graphic();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        errors_.clear();
        Open(Path(c.Name));
        EXPECT_EQ(errors_.size(), 1u);
        if (errors_.empty()) continue;
        EXPECT_EQ(errors_[0], c.Message);
        EXPECT_EQ(F->Image1->Picture.Graphic(), shown);
        EXPECT_EQ(MenuState(), "1 0 0");
    }
    // A JPEG whose header cannot be read fails with the codec's error, also after a JPEG.
    errors_.clear();
    Open(Path("broken.jpg"));
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].rfind("JPEG ｴﾗｰ #", 0), 0u) << errors_[0];
    EXPECT_EQ(F->Image1->Picture.Graphic(), shown);
    EXPECT_EQ(MenuState(), "1 0 0");
}

// Files of other writers open and show as drawn: ImageMagick's and GraphicsMagick's run-length
// BMPs (runs past the row's end) as TBitmap, Pillow's PNG icons as TIcon.
TEST_F(ViewerTest, FilesOfOtherWritersOpen) {
    const std::string data = std::string(PICVIEW_SOURCE_DIR) + "/tests/data/";
    const auto drawnRle = [](int X, int Y) {  // tests/data/rle/make.sh
        const int i = (X / 5 + 3 * Y + X * Y / 17) % 40;
        return QColor(i * 53 % 256, i * 97 % 256, (i * 31 + 40) % 256);
    };
    struct Case {
        std::string File, Class;
        int X, Y;
        QColor Colour;
    };
    const Case cases[] = {
        {"rle/im-rle8-w29.bmp", "TBitmap", 28, 6, drawnRle(28, 6)},
        {"rle/gm-rle8-w333.bmp", "TBitmap", 332, 3, drawnRle(332, 3)},
        {"icon/pillow-48-red.ico", "TIcon", 47, 47, QColor(255, 0, 0)},
        {"icon/pillow-64-three-sizes.ico", "TIcon", 40, 20, QColor(160, 80, 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        errors_.clear();
        Open(data + c.File);
        ASSERT_TRUE(errors_.empty()) << errors_.front();
        EXPECT_EQ(F->Image1->Picture.Graphic()->ClassName(), c.Class);
        const QImage shown = Grab();
        EXPECT_EQ(QColor(shown.pixel(c.X, c.Y)), c.Colour);
        EXPECT_EQ(MenuState(), "1 0 0");
    }
}

TEST_F(ViewerTest, ErrorDisplayTitleAndAbort) {
    std::vector<std::string> titles;
    plat::ui::TApplication::ErrorDisplayHook = [&](const std::string& Text,
                                                   const std::string& Title) {
        errors_.push_back(Text);
        titles.push_back(Title);
    };
    Application->HandleException(std::make_exception_ptr(plat::EAbort("")));
    EXPECT_TRUE(errors_.empty());
    Application->HandleException(std::make_exception_ptr(plat::EReadError("done.")));
    Application->HandleException(std::make_exception_ptr(plat::EReadError("A")));
    Application->HandleException(std::make_exception_ptr(plat::EReadError("")));
    EXPECT_EQ(errors_, (std::vector<std::string>{"done.", "A.", ""}));
    EXPECT_EQ(titles.front(), Application->Title);
}

// Memory that a handler could not have (a container or string of the library's own) shows the
// platform's out-of-memory message, as every failed allocation does, not the library's name.
TEST_F(ViewerTest, FailedAllocationShowsTheOutOfMemoryMessage) {
    plat::ui::Application->HandleException(std::make_exception_ptr(std::bad_alloc()));
    EXPECT_EQ(errors_, std::vector<std::string>{std::string(plat::msg::SOutOfMemory) + "."});
}

TEST_F(ViewerTest, DefaultErrorDisplayIsAModalErrorBox) {
    plat::ui::TApplication::ErrorDisplayHook = nullptr;
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        title = box->windowTitle();
        icon = box->icon();
        buttons = box->standardButtons();
        box->button(QMessageBox::Ok)->click();
    });
    Open(Path("none.bmp"));
    EXPECT_EQ(text.toStdString(), "ﾌｧｲﾙ " + Path("none.bmp") + " は開けません.");
    EXPECT_EQ(title.toStdString(), Application->Title);
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

// Pixel checks on the grabbed control: the picture at the top-left, the background elsewhere.
class ViewTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        WriteQuadrantJpeg(Path("photo.jpg"), 640, 480);
        Open(Path("photo.jpg"));
        background = F->Image1->Widget()->palette().window().color();
    }
    QColor At(const QImage& I, int X, int Y) { return QColor(I.pixel(X, Y)); }
    jpegpic::TJPEGImage* Jpeg() {
        return dynamic_cast<jpegpic::TJPEGImage*>(F->Image1->Picture.Graphic());
    }
    QColor background;
};

TEST_F(ViewTest, HalfSizeDrawsAtTopLeftWithBackgroundAround) {
    QImage full = Grab();
    ASSERT_EQ(full.size(), QSize(688, 434));
    EXPECT_TRUE(Near(At(full, 600, 10), QColor(0, 200, 0)));
    EXPECT_TRUE(Near(At(full, 10, 433), QColor(0, 0, 210))) << "cut off at the bottom";
    EXPECT_EQ(At(full, 660, 10), background) << "right of the picture";

    Choose(F->N121);
    ASSERT_NE(Jpeg(), nullptr);
    EXPECT_EQ(Jpeg()->ScaleRatio(), jpegpic::Ratio1to2);
    QImage half = Grab();
    EXPECT_TRUE(Near(At(half, 10, 10), QColor(220, 0, 0)));
    EXPECT_TRUE(Near(At(half, 310, 10), QColor(0, 200, 0)));
    EXPECT_TRUE(Near(At(half, 10, 230), QColor(0, 0, 210)));
    EXPECT_TRUE(Near(At(half, 310, 230), QColor(230, 230, 0)));
    for (QPoint p : {QPoint(321, 5), QPoint(5, 241), QPoint(400, 300), QPoint(687, 433)})
        EXPECT_EQ(At(half, p.x(), p.y()), background) << p.x() << "," << p.y();
    EXPECT_EQ(F->Image1->Picture.Width(), 320);

    // Again: nothing changes, not even the decoded bitmap.
    plat::TBitmap* decoded = Jpeg()->CachedBitmap();
    ASSERT_NE(decoded, nullptr);
    int changes = 0;
    auto chained = F->Image1->Picture.Graphic()->OnChange;
    F->Image1->Picture.Graphic()->OnChange = [&](plat::TObject* S) {
        ++changes;
        chained(S);
    };
    Choose(F->N121);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(Jpeg()->CachedBitmap(), decoded);

    Choose(F->N111);
    EXPECT_GE(changes, 1);
    QImage back = Grab();
    EXPECT_TRUE(Near(At(back, 600, 10), QColor(0, 200, 0)));
    EXPECT_EQ(F->Image1->Picture.Width(), 640);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(ViewTest, GrayThenColour) {
    Choose(F->N4);
    EXPECT_TRUE(Jpeg()->GrayscaleMode());
    QColor g = At(Grab(), 10, 10);
    EXPECT_EQ(g.red(), g.green());
    EXPECT_EQ(g.green(), g.blue());
    EXPECT_GT(g.red(), 20);
    Choose(F->N3);
    EXPECT_FALSE(Jpeg()->GrayscaleMode());
    EXPECT_TRUE(Near(At(Grab(), 10, 10), QColor(220, 0, 0)));
}

TEST_F(ViewTest, SettingsDoNotCarryOverToTheNextFile) {
    Choose(F->N141);
    Choose(F->N4);
    Grab();
    Open(Path("photo.jpg"));
    ASSERT_NE(Jpeg(), nullptr);
    EXPECT_EQ(Jpeg()->ScaleRatio(), jpegpic::Ratio1to1);
    EXPECT_FALSE(Jpeg()->GrayscaleMode());
    EXPECT_TRUE(Near(At(Grab(), 600, 10), QColor(0, 200, 0)));
}

// The control keeps the screen image of the decoded bitmap from one paint to the next.
TEST_F(ViewTest, ScreenImageIsKeptBetweenPaints) {
    Grab();
    ASSERT_NE(Jpeg()->CachedBitmap(), nullptr);
    EXPECT_TRUE(F->Image1->Cache().Holds(*Jpeg()->CachedBitmap()));
    Choose(F->N181);
    Grab();
    EXPECT_TRUE(F->Image1->Cache().Holds(*Jpeg()->CachedBitmap()));
}

// A graphic whose drawing fails the first Failures times.
class FailingGraphic : public plat::TBitmap {
public:
    explicit FailingGraphic(int Failures) : failures_(Failures) { SetSize(8, 8); }
    void Draw(plat::TCanvas* C, const plat::TRect& R) override {
        ++draws;
        if (failures_ > 0) {
            --failures_;
            throw jpegpic::EJPEG("JPEG ｴﾗｰ #68");
        }
        plat::TBitmap::Draw(C, R);
    }
    int draws = 0;

private:
    int failures_;
};

TEST_F(ViewerTest, PaintErrorReachesTheDisplayOnceAfterThePaint) {
    auto owned = std::make_unique<FailingGraphic>(1000);
    FailingGraphic* g = owned.get();
    F->Image1->Picture.SetGraphic(std::move(owned));
    F->Image1->Widget()->repaint();
    EXPECT_TRUE(errors_.empty()) << "shown inside the paint";
    ProcessEvents();
    EXPECT_EQ(errors_, std::vector<std::string>{"JPEG ｴﾗｰ #68."});
    Grab();
    Grab();
    EXPECT_GE(g->draws, 3);
    EXPECT_EQ(errors_.size(), 1u) << "the same failure again is not shown again";
    // A change of the picture makes a new failure worth showing.
    g->Changed(g);
    Grab();
    EXPECT_EQ(errors_.size(), 2u);
}

// The screen copy of a 1-bit picture (a byte per pixel) is charged to the budget: when the
// picture fits but its copy does not, the paint shows the out-of-memory error instead of
// allocating past the budget.
TEST_F(ViewerTest, ScreenCopyPastTheBudgetShowsTheOutOfMemoryError) {
    auto b = std::make_unique<plat::TBitmap>();
    b->Allocate(512, 512, plat::pf1bit);
    F->Image1->Picture.SetGraphic(std::move(b));
    testsupport::LimitsScope limits;
    limits->MaxMemory = plat::MemoryInUse() + 512 * 512 / 2;
    Grab();
    ProcessEvents();
    EXPECT_EQ(errors_, std::vector<std::string>{std::string(plat::msg::SOutOfMemory) + "."});
    EXPECT_FALSE(
        F->Image1->Cache().Holds(*static_cast<plat::TBitmap*>(F->Image1->Picture.Graphic())));
}

// Runs the program's loop with Action queued first; false when the loop did not end by itself
// and had to be stopped after five seconds (so a failure does not hang the test).
bool RunEndsAfter(const std::function<void()>& Action) {
    QTimer::singleShot(0, Action);
    bool timedOut = false;
    QTimer::singleShot(5000, [&] {
        timedOut = true;
        QApplication::exit(1);
    });
    Application->Run();
    return !timedOut;
}

// Answers the next modal window (a message box or a file dialog) once it is open: Inspect sees
// it, then it is dismissed with OK or Cancel.
void WhenModalOpens(const std::function<void(QWidget&)>& Inspect) {
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) {
        QTimer::singleShot(10, [Inspect] { WhenModalOpens(Inspect); });
        return;
    }
    Inspect(*w);
    if (auto* box = qobject_cast<QMessageBox*>(w)) box->button(QMessageBox::Ok)->click();
    else if (auto* dialog = qobject_cast<QDialog*>(w)) dialog->reject();
}

// Seen without a window manager and after a mouse-chosen menu: no window is active when the
// handler runs, and a box or dialog that took its parent from the active window stood alone;
// dismissing it closed Qt's last window and ended the program. Boxes and dialogs belong to the
// form, and only Exit ends the program.
TEST_F(ViewerTest, DismissingABoxOrCancellingADialogKeepsTheProgramRunning) {
    plat::ui::TApplication::ErrorDisplayHook = nullptr;
    std::vector<std::string> steps;
    auto check = [&](const std::string& Step, QWidget& W) {
        steps.push_back(Step);
        EXPECT_EQ(W.parentWidget(), F->Window()) << Step;
        // Placed over the form, not in the middle of the screen.
        const QPoint offset = W.frameGeometry().center() - F->Window()->frameGeometry().center();
        EXPECT_LE(offset.manhattanLength(), 40) << Step << ": " << offset.x() << "," << offset.y();
    };
    EXPECT_TRUE(RunEndsAfter([&] {
        F->Window()->clearFocus();
        QApplication::setActiveWindow(nullptr);
        QTimer::singleShot(0, [&] { WhenModalOpens([&](QWidget& W) { check("open error", W); }); });
        Open(Path("missing.bmp"));
        steps.push_back("after the box");
        QApplication::setActiveWindow(nullptr);
        auto hook = plat::ui::TOpenDialog::ExecuteHook;
        plat::ui::TOpenDialog::ExecuteHook = nullptr;
        QTimer::singleShot(0, [&] { WhenModalOpens([&](QWidget& W) { check("dialog", W); }); });
        F->Open1->Click();
        plat::ui::TOpenDialog::ExecuteHook = hook;
        // Queued, so that it runs only while the loop still runs.
        QTimer::singleShot(0, [&] {
            steps.push_back("still running");
            Choose(F->Exit1);
        });
    }));
    EXPECT_EQ(steps,
              (std::vector<std::string>{"open error", "after the box", "dialog", "still running"}));
    EXPECT_TRUE(Application->Terminated());
}

// A picture opened at start decodes in the paint its open asks for: that work waits for the
// window's first frame (menu bar and all) and runs from the loop after it, in order, with its
// errors on the display; asked for once the frame is out, it runs soon, not within the call.
TEST_F(ViewerTest, WorkAfterTheFirstPaintWaitsForTheWindowsFirstFrame) {
    plat::ui::TForm form;
    std::vector<std::string> log;
    struct PaintSpy : QObject {
        std::vector<std::string>* Log;
        bool eventFilter(QObject*, QEvent* E) override {
            if (E->type() == QEvent::Paint) Log->push_back("paint");
            return false;
        }
    } spy;
    spy.Log = &log;
    form.Window()->menuBar()->installEventFilter(&spy);
    form.Window()->menuBar()->addMenu("F");
    form.AfterFirstPaint([&] { log.push_back("first"); });
    form.AfterFirstPaint([&] { throw plat::EInvalidGraphic("second"); });
    form.AfterFirstPaint([&] { log.push_back("third"); });
    ProcessEvents();
    EXPECT_TRUE(log.empty()) << "ran before the window was shown";
    form.Show();
    for (int i = 0; i < 50 && log.size() < 3; ++i) ProcessEvents();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "paint");
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(errors_, std::vector<std::string>{"second."});
    log.clear();
    form.AfterFirstPaint([&] { log.push_back("later"); });
    EXPECT_TRUE(log.empty());
    ProcessEvents();
    EXPECT_EQ(log, std::vector<std::string>{"later"});
}

TEST_F(ViewerTest, ExitEndsTheProgram) {
    EXPECT_TRUE(RunEndsAfter([this] { Choose(F->Exit1); }));
    EXPECT_TRUE(Application->Terminated());
    EXPECT_FALSE(F->Visible());
}

TEST_F(ViewerTest, CloseBoxEndsTheProgramToo) {
    EXPECT_TRUE(RunEndsAfter([this] { F->Window()->close(); }));
    EXPECT_TRUE(Application->Terminated());
}

}  // namespace
}  // namespace viewer_test
