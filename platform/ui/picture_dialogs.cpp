/*
 * Runs the open and save dialogs on Qt's own file dialog and adds a picture preview to it. Execute
 * builds the dialog with CreateQtDialog, runs it and passes the answer to Accept, which stores
 * FileName and FilterIndex for the next run. The filter string is parsed into entries whose order
 * matches the type combo box, so one index serves both. In the picture dialog, Customize adds a
 * panel that loads each selected file, and the panel and its larger preview window paint the same
 * picture through PicturePaintArea.
 */
#include "platform/ui/picture_dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/format.h"
#include "platform/picture.h"
#include "platform/streams.h"
#include "platform/ui/application.h"
#include "platform/ui/picture_preview.h"

namespace plat::ui {

// Splits at "|" into description and pattern parts taken in pairs, then splits each pattern part
// at ";". "Images|*.bmp; *.jpg|All|*" gives two entries, the first with the patterns "*.bmp" and
// "*.jpg".
std::vector<FilterEntry> ParseFilter(const std::string& Filter) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // The test is <= so that an empty part after a final bar still counts; at the last part, start
    // becomes size + 1 and ends the loop.
    while (start <= Filter.size()) {
        auto bar = Filter.find('|', start);
        if (bar == std::string::npos) bar = Filter.size();
        parts.push_back(Filter.substr(start, bar - start));
        start = bar + 1;
    }
    std::vector<FilterEntry> out;
    // An empty filter has produced one empty part by now, which would otherwise become an entry
    // without a description.
    if (Filter.empty()) return out;
    for (std::size_t i = 0; i < parts.size(); i += 2) {
        FilterEntry e;
        e.Description = parts[i];
        // A description without a partner, at an odd count of parts, gets an entry with no
        // patterns.
        const std::string pattern = i + 1 < parts.size() ? parts[i + 1] : std::string();
        std::string::size_type p = 0;
        while (p <= pattern.size()) {
            auto semi = pattern.find(';', p);
            if (semi == std::string::npos) semi = pattern.size();
            std::string one = pattern.substr(p, semi - p);
            while (!one.empty() && one.front() == ' ') one.erase(one.begin());
            while (!one.empty() && one.back() == ' ') one.pop_back();
            if (!one.empty()) e.Patterns.push_back(one);
            p = semi + 1;
        }
        out.push_back(std::move(e));
    }
    return out;
}

TOpenDialog::TOpenDialog(TComponent* Owner) : TComponent(Owner) {}
TOpenDialog::~TOpenDialog() = default;

namespace {
QStringList PatternsOf(const FilterEntry& E) {
    QStringList list;
    for (const auto& p : E.Patterns) list << QString::fromStdString(p);
    return list;
}
}  // namespace

// Builds the dialog without running it. The directory and file are set before Customize, so an
// override sees a dialog that is otherwise complete.
std::unique_ptr<QFileDialog> TOpenDialog::CreateQtDialog(QWidget* Parent) {
    auto dialog = std::make_unique<QFileDialog>(Parent);
    // The lookups by child type and object name, here and in Execute and Customize, need Qt's
    // widget dialog; a native one has no such children.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    if (!Title.empty()) dialog->setWindowTitle(QString::fromStdString(Title));
    if (IsSaveDialog()) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setOption(QFileDialog::DontConfirmOverwrite, !(Options & ofOverwritePrompt));
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode((Options & ofFileMustExist) ? QFileDialog::ExistingFile
                                                        : QFileDialog::AnyFile);
    }

    const auto entries = ParseFilter(Filter);
    if (!entries.empty()) {
        QStringList descriptions;
        for (const auto& e : entries) descriptions << QString::fromStdString(e.Description);
        // Qt reads the patterns out of the parentheses of a description; ours are given apart from
        // it ("*.bmp;*.jpg"), so the model gets them directly whenever a filter is chosen.
        dialog->setNameFilters(descriptions);
        auto* model = dialog->findChild<QFileSystemModel*>();
        auto* combo = dialog->findChild<QComboBox*>("fileTypeCombo");
        // The entries are captured by copy because the handler outlives this function. The combo
        // box position indexes them directly, so descriptions must be added in the same order.
        auto apply = [model, combo, entries] {
            if (!model || !combo) return;
            int i = combo->currentIndex();
            if (i >= 0 && i < static_cast<int>(entries.size()))
                model->setNameFilters(PatternsOf(entries[i]));
        };
        // Connected after the dialog's own handler of the same signal, so it has the last word.
        if (combo) QObject::connect(combo, &QComboBox::activated, dialog.get(), apply);
        // FilterIndex counts from 1; zero, a negative value or one past the end falls back to the
        // first entry.
        int index =
            FilterIndex >= 1 && FilterIndex <= static_cast<int>(entries.size()) ? FilterIndex : 1;
        dialog->selectNameFilter(descriptions[index - 1]);
        // Selecting by position as well tells apart entries that share a description.
        if (combo) combo->setCurrentIndex(index - 1);
        // The activated signal comes from a user's choice, not from setCurrentIndex, so the
        // initial patterns have to be applied by hand.
        apply();
        // Files that do not match are hidden instead of shown greyed.
        if (model) model->setNameFilterDisables(false);
    }

    if (!FileName.empty()) {
        QFileInfo info(QString::fromStdString(FileName));
        dialog->setDirectory(info.absolutePath());
        dialog->selectFile(info.fileName());
    } else {
        dialog->setDirectory(QDir::currentPath());
    }
    Customize(*dialog);
    return dialog;
}

void TOpenDialog::Customize(QFileDialog&) {}

// When saving with DefaultExt "bmp", "photo" becomes "photo.bmp", while "photo.jpg" stays as it
// is. DefaultExt is given without its dot.
void TOpenDialog::Accept(std::string Chosen, int Index) {
    if (IsSaveDialog() && !DefaultExt.empty() && plat::ExtractFileExt(Chosen).empty())
        Chosen += "." + DefaultExt;
    FileName = plat::ExpandFileName(Chosen);
    // Index 0 means that the filter choice is unknown and leaves FilterIndex alone.
    if (Index >= 1) FilterIndex = Index;
}

// Returns false on cancel or an empty selection, with FileName and FilterIndex unchanged.
bool TOpenDialog::Execute() {
    // A hook replaces the Qt dialog altogether: no value means cancel, and an answer goes through
    // Accept like a user's choice.
    if (ExecuteHook) {
        std::optional<std::string> answer = ExecuteHook(*this);
        if (!answer) return false;
        Accept(*answer, 0);
        return true;
    }
    // The form's window, not whichever is active: at this moment that may be none, or the menu
    // that is closing, and a dialog without the form would sit apart from it.
    QWidget* parent = Application->DialogParent();
    for (TComponent* c = Owner(); c; c = c->Owner())
        if (auto* form = dynamic_cast<TForm*>(c)) {
            parent = form->Window();
            break;
        }
    auto dialog = CreateQtDialog(parent);
    if (dialog->exec() != QDialog::Accepted) return false;
    const QStringList files = dialog->selectedFiles();
    if (files.isEmpty()) return false;
    int index = 0;
    // An empty combo box reports -1, which becomes 0, the value Accept ignores.
    if (auto* combo = dialog->findChild<QComboBox*>("fileTypeCombo"))
        index = combo->currentIndex() + 1;
    Accept(files.first().toStdString(), index);
    return true;
}

// --- the preview ---

PicturePaintArea::PicturePaintArea(plat::TPicture& Picture, bool Fill, int Border, QWidget* Parent)
    : QWidget(Parent), picture_(Picture), fill_(Fill), border_(Border) {}

void PicturePaintArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    plat::TGraphic* g = picture_.Graphic();
    // A failure is remembered for one graphic, so a different graphic may report its own error,
    // while repaints of the failing one stay quiet.
    if (g != failedGraphic_) paintFailed_ = false;
    auto none = [&] { painter.drawText(rect(), Qt::AlignCenter, QString::fromUtf8(msg::SNone)); };
    if (!g || g->Empty()) {
        // Without a picture to draw, there is no reason to keep a screen image.
        cache_.Clear();
        none();
        return;
    }
    try {
        const QRect box = rect().adjusted(border_, border_, -border_, -border_);
        const int w = g->Width(), h = g->Height();
        QRect target;
        if (fill_) {
            target = box;
        } else if (w <= box.width() && h <= box.height()) {
            target =
                QRect(box.left() + (box.width() - w) / 2, box.top() + (box.height() - h) / 2, w, h);
        } else {
            // A 400x200 picture in a 150x150 box shrinks to 150x75 and is placed 37 pixels down.
            // Smaller pictures are not enlarged.
            QSize s = QSize(w, h).scaled(box.size(), Qt::KeepAspectRatio);
            target = QRect(box.left() + (box.width() - s.width()) / 2,
                           box.top() + (box.height() - s.height()) / 2, s.width(), s.height());
        }
        TQtCanvas canvas(painter, cache_);
        canvas.Smooth = true;
        // The far edges are left + width and top + height, because QRect's right() and bottom()
        // are one pixel less.
        canvas.StretchDraw(plat::Rect(target.left(), target.top(), target.left() + target.width(),
                                      target.top() + target.height()),
                           g);
    } catch (...) {
        if (!paintFailed_) {
            paintFailed_ = true;
            failedGraphic_ = g;
            Application->PostException(std::current_exception());
        }
    }
}

void PicturePaintArea::mouseDoubleClickEvent(QMouseEvent* Event) {
    Event->accept();
    if (OnDoubleClick) Guarded([&] { OnDoubleClick(); });
}

PicturePreviewPanel::PicturePreviewPanel(QWidget* Parent) : QWidget(Parent) {
    setObjectName("picturePreviewPanel");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 0, 0, 0);
    auto* top = new QHBoxLayout;
    label_ = new QLabel(QString::fromUtf8(msg::SPictureLabel), this);
    label_->setObjectName("pictureLabel");
    button_ = new QToolButton(this);
    button_->setObjectName("previewButton");
    button_->setToolTip(QString::fromUtf8(msg::SPreviewLabel));
    button_->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    button_->setEnabled(false);
    top->addWidget(label_, 1);
    top->addWidget(button_);
    layout->addLayout(top);
    // The area refers to the panel's picture and does not copy it, so a new selection needs just a
    // repaint.
    area_ = new PicturePaintArea(picture_, false, 0, this);
    area_->setObjectName("previewArea");
    area_->setMinimumSize(150, 150);
    area_->OnDoubleClick = [this] { ShowPreview(); };
    layout->addWidget(area_, 1);
    QObject::connect(button_, &QToolButton::clicked, this,
                     [this] { Guarded([&] { ShowPreview(); }); });
    picture_.OnChange = [this](plat::TObject*) { area_->update(); };
}

// The callback uses area_ through this, so it is detached before the members are destroyed.
PicturePreviewPanel::~PicturePreviewPanel() { picture_.OnChange = nullptr; }

// Shows FileName if it loads as a picture. An empty name, a folder or a file that fails to load
// leaves the panel blank with the button disabled.
void PicturePreviewPanel::Select(const std::string& FileName) {
    loaded_ = false;
    QFileInfo info(QString::fromStdString(FileName));
    if (!FileName.empty() && info.isFile()) {
        try {
            picture_.LoadFromFile(FileName);
            loaded_ = true;
        } catch (...) {
            // Not a picture: the panel simply shows none.
        }
    }
    // Removes the previous picture, or whatever a failed load left behind.
    if (!loaded_) picture_.SetGraphic(nullptr);
    if (loaded_)
        label_->setText(QString::fromStdString(
            plat::Format(msg::SPictureDesc, {picture_.Width(), picture_.Height()})));
    else label_->setText(QString::fromUtf8(msg::SPictureLabel));
    button_->setEnabled(loaded_);
    area_->update();
}

// Runs a modal window and returns when it closes. The window is on the stack and takes its layout
// and paint area with it.
void PicturePreviewPanel::ShowPreview() {
    if (!loaded_ || !picture_.Graphic()) return;
    constexpr int border = 5;
    QDialog window(this, Qt::Tool);
    window.setWindowTitle(QString::fromUtf8(msg::SPreviewLabel));
    window.setObjectName("previewWindow");
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* area = new PicturePaintArea(picture_, true, border, &window);
    layout->addWidget(area);
    // The border is added on both sides: a 200x100 picture gets a 210x110 window, and the paint
    // area takes the 5 pixels off again, so the picture appears at its own size.
    QSize size(picture_.Width() + 2 * border, picture_.Height() + 2 * border);
    QRect screen = window.screen() ? window.screen()->availableGeometry() : QRect(0, 0, 1024, 768);
    // Pictures larger than the screen get a window as large as the screen.
    size = size.boundedTo(screen.size());
    window.resize(size);
    window.move(screen.center() - QPoint(size.width() / 2, size.height() / 2));
    window.exec();
}

void TOpenPictureDialog::Customize(QFileDialog& Dialog) {
    auto* panel = new PicturePreviewPanel(&Dialog);  // owned by the dialog
    // The panel becomes a new last column spanning all the existing rows.
    if (auto* grid = qobject_cast<QGridLayout*>(Dialog.layout()))
        grid->addWidget(panel, 0, grid->columnCount(), grid->rowCount(), 1);
    else if (Dialog.layout()) Dialog.layout()->addWidget(panel);
    // The panel follows the list's selection, which a click, the keys and a typed name all
    // change (the dialog's own currentChanged misses the typed name); nothing selected shows none.
    if (auto* list = Dialog.findChild<QListView*>("listView"); list && list->selectionModel()) {
        QItemSelectionModel* selection = list->selectionModel();
        // With the panel as context object, the connection ends when the panel is destroyed.
        QObject::connect(selection, &QItemSelectionModel::selectionChanged, panel,
                         [panel, selection] {
                             const QModelIndexList picked = selection->selectedIndexes();
                             std::string path;
                             if (!picked.isEmpty())
                                 path = picked.first()
                                            .data(QFileSystemModel::FilePathRole)
                                            .toString()
                                            .toStdString();
                             panel->Select(path);
                         });
    }
    // The initial file was selected before the signal was connected, so its preview has to be
    // requested here.
    if (!FileName.empty()) panel->Select(FileName);
}

}  // namespace plat::ui
