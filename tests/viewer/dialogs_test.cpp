// Qt's own file dialog as the picture dialogs set it up, run and answered through its widgets.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTimer>
#include <QToolButton>

#include "platform/ui/application.h"
#include "platform/ui/picture_dialogs.h"
#include "platform/ui/picture_preview.h"
#include "viewer_fixture.h"

namespace viewer_test {
namespace {

using plat::ui::TOpenDialog;

// The string is a flat list split at "|", descriptions and pattern groups by turns, and each group
// is split again at ";". The six fields here give three entries, the first with two patterns.
TEST(Filter, PairsOfDescriptionAndPatterns) {
    auto e = plat::ui::ParseFilter(
        "すべてのﾌｧｲﾙ (*.bmp;*.jpg)|*.bmp;*.jpg|ﾋﾞｯﾄﾏｯﾌﾟ (*.bmp)|*.bmp|JPEGﾌｧｲﾙ(*.jpg)|*.jpg");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].Description, "すべてのﾌｧｲﾙ (*.bmp;*.jpg)");
    EXPECT_EQ(e[0].Patterns, (std::vector<std::string>{"*.bmp", "*.jpg"}));
    EXPECT_EQ(e[2].Description, "JPEGﾌｧｲﾙ(*.jpg)");
    EXPECT_EQ(e[2].Patterns, std::vector<std::string>{"*.jpg"});
    // An empty filter gives no entries, but a description with no pattern field after it still
    // gives one, with an empty pattern list.
    EXPECT_TRUE(plat::ui::ParseFilter("").empty());
    EXPECT_TRUE(plat::ui::ParseFilter("only a description")[0].Patterns.empty());
}

// Runs the dialog with the real Qt dialog: Typed goes into its name field and is accepted (or
// the dialog is cancelled when Typed is empty). Inspect sees the dialog first.
bool RunReal(TOpenDialog& D, const std::string& Typed,
             std::function<void(QFileDialog&)> Inspect = {}) {
    // The hook is static, so it is shared by every dialog. It is cleared to reach the Qt dialog
    // and put back after Execute for whatever runs next.
    auto saved = TOpenDialog::ExecuteHook;
    TOpenDialog::ExecuteHook = nullptr;
    // Execute does not return while the dialog is open, so the steps are queued beforehand and run
    // from inside its modal event loop. The captured references stay valid because this function
    // is still waiting in Execute.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "no file dialog is open";
            return;
        }
        // A failed ASSERT inside Inspect leaves only Inspect, so the dialog is still answered
        // below and Execute can return.
        if (Inspect) Inspect(*dialog);
        if (Typed.empty()) {
            dialog->reject();
            return;
        }
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (!edit) {
            ADD_FAILURE() << "no name field";
            // Without an answer the modal loop would keep running and Execute would never come
            // back.
            dialog->reject();
            return;
        }
        // Typing into the focused field is what replaces the selection in the list.
        dialog->activateWindow();
        edit->setFocus();
        // Lets the activation and the focus change take effect before the text is set.
        QApplication::processEvents();
        edit->setText(QString::fromStdString(Typed));
        // QFileDialog makes accept protected, while in QDialog it is public and virtual. The call
        // through the base class therefore compiles and still runs the file dialog's own handling
        // of the typed name.
        static_cast<QDialog*>(dialog)->accept();  // as the Open or Save button does
    });
    bool ok = D.Execute();
    TOpenDialog::ExecuteHook = saved;
    return ok;
}

class RealDialogTest : public ViewerTest {};

TEST_F(RealDialogTest, OpenShowsTheFiltersAndReturnsATypedMissingName) {
    WriteQuadrantBmp(Path("a.bmp"), 4, 4);
    WriteQuadrantJpeg(Path("b.jpg"), 8, 8);
    WriteBytes(Path("c.txt"), {'x'});
    auto& d = *F->OpenPictureDialog1;
    d.FileName = Path("a.bmp");
    // FilterIndex counts from one and the combo box from zero, so 3 must show up as index 2 below,
    // and choosing index 0 must come back as 1.
    d.FilterIndex = 3;
    QStringList shown, patterns;
    bool ok = RunReal(d, Path("nothing-here.bmp"), [&](QFileDialog& q) {
        auto* combo = q.findChild<QComboBox*>("fileTypeCombo");
        ASSERT_NE(combo, nullptr);
        for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
        EXPECT_EQ(combo->currentIndex(), 2);
        combo->setCurrentIndex(0);
        // setCurrentIndex alone does not emit activated, which Qt sends for a user's choice and on
        // which the file dialog switches its name filters.
        emit combo->activated(0);
        patterns = q.findChild<QFileSystemModel*>()->nameFilters();
        // The dialog starts in the folder part of the FileName it was given.
        EXPECT_EQ(q.directory().absolutePath().toStdString(), dir_.string());
        EXPECT_TRUE(q.testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_NE(q.findChild<QWidget*>("picturePreviewPanel"), nullptr);
    });
    // The typed file does not exist, yet the open dialog accepts it and hands the name back, so a
    // caller of Execute has to expect names of missing files.
    ASSERT_TRUE(ok);
    EXPECT_EQ(shown, (QStringList{QString::fromUtf8("すべてのﾌｧｲﾙ (*.bmp;*.jpg)"),
                                  QString::fromUtf8("ﾋﾞｯﾄﾏｯﾌﾟ (*.bmp)"),
                                  QString::fromUtf8("JPEGﾌｧｲﾙ(*.jpg)")}));
    EXPECT_EQ(patterns, (QStringList{"*.bmp", "*.jpg"}));
    EXPECT_EQ(d.FileName, Path("nothing-here.bmp"));
    EXPECT_EQ(d.FilterIndex, 1);

    // A cancel keeps both.
    d.FilterIndex = 2;
    EXPECT_FALSE(RunReal(d, ""));
    EXPECT_EQ(d.FileName, Path("nothing-here.bmp"));
    EXPECT_EQ(d.FilterIndex, 2);
}

TEST_F(RealDialogTest, SaveAppendsTheDefaultExtensionAndReplacesWithoutAsking) {
    auto& d = *F->SavePictureDialog1;
    d.Filter = "JPEGﾌｧｲﾙ(*.jpg)|*.jpg";
    d.DefaultExt = "jpg";
    // The typed name has no extension, so "out" comes back as "out.jpg" through DefaultExt.
    ASSERT_TRUE(RunReal(d, Path("out")));
    EXPECT_EQ(d.FileName, Path("out.jpg"));
    // The file has to exist beforehand, since only then could accepting its name raise a question
    // about replacing it.
    WriteBytes(Path("there.jpg"), {1});
    ASSERT_TRUE(RunReal(d, Path("there.jpg"), [&](QFileDialog& q) {
        EXPECT_EQ(q.acceptMode(), QFileDialog::AcceptSave);
        EXPECT_TRUE(q.testOption(QFileDialog::DontConfirmOverwrite));
        // The last accepted name is offered.
        EXPECT_EQ(q.findChild<QLineEdit*>("fileNameEdit")->text(), "out.jpg");
    }));
    EXPECT_EQ(d.FileName, Path("there.jpg"));
    // A name with an extension of its own keeps it.
    ASSERT_TRUE(RunReal(d, Path("name.bmp")));
    EXPECT_EQ(d.FileName, Path("name.bmp"));
}

// Qt's own texts are Japanese like the rest of the window, whatever the user's locale.
TEST_F(RealDialogTest, QtsOwnTextsAreJapanese) {
    // Stops with a hint at the missing package, as the text comparisons below cannot succeed
    // without the translations.
    ASSERT_TRUE(plat::ui::Application->ToolkitTranslated())
        << "Qt's translations (qt6-translations-l10n) not found";
    // findChildren searches the whole widget tree, so labels and buttons nested in inner panels
    // are included.
    auto texts = [](QWidget& W) {
        QStringList out;
        for (auto* l : W.findChildren<QLabel*>()) out << l->text();
        for (auto* b : W.findChildren<QAbstractButton*>()) out << b->text();
        return out;
    };
    QStringList open, save;
    // The empty name cancels the dialog; the texts are copied out while it is still open.
    RunReal(*F->OpenPictureDialog1, "", [&](QFileDialog& q) { open = texts(q); });
    RunReal(*F->SavePictureDialog1, "", [&](QFileDialog& q) { save = texts(q); });
    for (const char* t :
         {"アドレス:", "ファイル名(&N):", "ファイルの種類:", "開く(&O)", "キャンセル"}) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(open.contains(QString::fromUtf8(t))) << open.join('|').toStdString();
    }
    // The accept button is the one whose text depends on the mode: 開く in the open dialog, 保存 here.
    EXPECT_TRUE(save.contains(QString::fromUtf8("保存(&S)"))) << save.join('|').toStdString();
}

TEST_F(RealDialogTest, PreviewPanel) {
    WriteQuadrantJpeg(Path("big.jpg"), 400, 100);
    WriteQuadrantBmp(Path("small.bmp"), 20, 10);
    WriteBytes(Path("bad.bmp"), {'n', 'o'});
    plat::ui::PicturePreviewPanel panel(nullptr);
    panel.resize(200, 240);
    panel.show();
    // The area needs its laid-out size before the pixel positions below mean anything.
    QApplication::processEvents();
    const QColor bg = panel.Area()->palette().window().color();

    panel.Select(Path("big.jpg"));
    EXPECT_EQ(panel.Label()->text(), QString::fromUtf8(" (400x100)"));
    EXPECT_TRUE(panel.PreviewButton()->isEnabled());
    EXPECT_EQ(panel.PreviewButton()->toolTip(), QString::fromUtf8("ﾌﾟﾚﾋﾞｭｰ"));
    EXPECT_EQ(panel.Picture().Graphic()->ClassName(), "TJPEGImage");
    // Scaled down to the area's width with its proportions: 4:1, centred vertically.
    QImage big = panel.Area()->grab().toImage();
    const int w = big.width(), h = big.height();
    // A 400x100 picture fitted to width w is w / 4 high. If w were 160, the band would be 40 high,
    // from 20 above the middle to 20 below it. The samples lie two or three pixels inside its
    // top-left and bottom-right corners, and Near allows for JPEG loss and scaling.
    const int ph = w / 4;
    EXPECT_TRUE(Near(QColor(big.pixel(2, h / 2 - ph / 2 + 2)), QColor(220, 0, 0)));
    EXPECT_TRUE(Near(QColor(big.pixel(w - 3, h / 2 + ph / 2 - 3)), QColor(230, 230, 0)));
    // Two rows below the top edge is still above the band, so the plain background must show.
    EXPECT_EQ(QColor(big.pixel(w / 2, 2)), bg);

    panel.Select(Path("small.bmp"));
    EXPECT_EQ(panel.Label()->text(), QString::fromUtf8(" (20x10)"));
    QImage small = panel.Area()->grab().toImage();
    const QPoint c(small.width() / 2, small.height() / 2);
    // At its own size the 20x10 picture reaches 10 pixels left of the centre and 5 above it, so
    // (-8, -3) falls just inside its red corner.
    EXPECT_TRUE(Near(QColor(small.pixel(c.x() - 8, c.y() - 3)), QColor(220, 0, 0)))
        << "centred at its own size";
    // Twelve pixels left of the centre is two beyond the picture's edge; a picture enlarged to
    // fill the area would cover this point.
    EXPECT_EQ(QColor(small.pixel(c.x() - 12, c.y())), bg);

    for (const char* none : {"bad.bmp", "missing.jpg", ""}) {
        SCOPED_TRACE(none);
        // When the entry has no characters the folder itself is selected: a path that exists but
        // is no picture file.
        panel.Select(none[0] ? Path(none) : dir_.string());
        EXPECT_EQ(panel.Label()->text(), QString::fromUtf8("画像:"));
        EXPECT_FALSE(panel.PreviewButton()->isEnabled());
        EXPECT_EQ(panel.Picture().Graphic(), nullptr);
    }
    // Files that cannot be shown only clear the panel; no error reaches the user while browsing.
    EXPECT_TRUE(errors_.empty());
}

// The panel follows every change of the selection: a typed name that names another file, one
// that names none, and a click in the list; in both picture dialogs.
TEST_F(RealDialogTest, PreviewFollowsTypedAndClickedSelections) {
    WriteQuadrantBmp(Path("a.bmp"), 4, 4);
    WriteQuadrantJpeg(Path("b.jpg"), 8, 8);
    // The casts give both entries one type, so the braced list can be looped over.
    for (TOpenDialog* d : {static_cast<TOpenDialog*>(F->OpenPictureDialog1),
                           static_cast<TOpenDialog*>(F->SavePictureDialog1)}) {
        SCOPED_TRACE(d->ClassName());
        // One filter covering both kinds keeps a.bmp and b.jpg in the list together, which the row
        // number used below relies on.
        d->Filter = "all|*.bmp;*.jpg";
        d->FileName = Path("a.bmp");
        // Collects five readings for each dialog: the starting selection, three typed names and
        // the click.
        QStringList labels;
        RunReal(*d, "", [&](QFileDialog& q) {
            auto* label = q.findChild<QLabel*>("pictureLabel");
            auto* edit = q.findChild<QLineEdit*>("fileNameEdit");
            auto* list = q.findChild<QListView*>("listView");
            ASSERT_TRUE(label && edit && list);
            labels << label->text();
            q.activateWindow();
            edit->setFocus();
            QApplication::processEvents();
            for (const char* typed : {"b.jpg", "nothing.jpg", "a.bmp"}) {
                edit->setText(QString::fromUtf8(typed));
                // The label is read only after pending events have run, so that a selection change
                // caused by the typing has arrived.
                QApplication::processEvents();
                labels << label->text();
            }
            // A click on b.jpg's row: it becomes the current and only selected one.
            const QModelIndex row = list->model()->index(1, 0, list->rootIndex());
            // Row 1 is expected to be b.jpg, after a.bmp; the check stops the test if the list is
            // ordered otherwise.
            ASSERT_EQ(row.data().toString(), "b.jpg");
            list->selectionModel()->setCurrentIndex(
                row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            // No events are processed here, so the label has to follow the selection change
            // directly.
            labels << label->text();
        });
        EXPECT_EQ(labels, (QStringList{QString::fromUtf8(" (4x4)"), QString::fromUtf8(" (8x8)"),
                                       QString::fromUtf8("画像:"), QString::fromUtf8(" (4x4)"),
                                       QString::fromUtf8(" (8x8)")}));
    }
    EXPECT_TRUE(errors_.empty());
}

TEST_F(RealDialogTest, PreviewWindowShowsThePictureInsideABorder) {
    WriteQuadrantBmp(Path("small.bmp"), 20, 10);
    plat::ui::PicturePreviewPanel panel(nullptr);
    panel.Select(Path("small.bmp"));
    QString title;
    QSize size;
    QColor corner, inside;
    // Queued first because ShowPreview blocks until its window closes. Everything is copied into
    // the locals before the reject that ends it.
    QTimer::singleShot(0, [&] {
        auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(w, nullptr);
        title = w->windowTitle();
        size = w->size();
        QImage img = w->grab().toImage();
        corner = QColor(img.pixel(1, 1));
        inside = QColor(img.pixel(6, 6));
        w->reject();  // what Esc does
    });
    panel.ShowPreview();
    EXPECT_EQ(title, QString::fromUtf8("ﾌﾟﾚﾋﾞｭｰ"));
    // The 20x10 picture has 5 pixels of border on each side: 20 + 2 * 5 = 30 and 10 + 2 * 5 = 20.
    // Point (1, 1) is therefore border, and (6, 6) is just inside the red quadrant.
    EXPECT_EQ(size, QSize(30, 20));
    EXPECT_TRUE(Near(inside, QColor(220, 0, 0)));
    EXPECT_FALSE(Near(corner, QColor(220, 0, 0)));
}

}  // namespace
}  // namespace viewer_test
