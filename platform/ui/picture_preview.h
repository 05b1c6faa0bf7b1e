#pragma once
// The preview panel of the picture dialogs: a label with the picture's size, a button that opens
// the picture in a tool window, and the preview area.
#include <string>

#include <QDialog>
#include <QWidget>

#include "platform/picture.h"
#include "platform/ui/canvas.h"

class QLabel;
class QToolButton;

namespace plat::ui {

// Draws a picture container's graphic: centred at its own size when it fits, else scaled down
// with its proportions kept (Fill: stretched to the area less Border instead); "(なし)" when empty.
class PicturePaintArea : public QWidget {
public:
    PicturePaintArea(plat::TPicture& Picture, bool Fill, int Border, QWidget* Parent);
    std::function<void()> OnDoubleClick;

protected:
    void paintEvent(QPaintEvent* Event) override;
    void mouseDoubleClickEvent(QMouseEvent* Event) override;

private:
    plat::TPicture& picture_;
    bool fill_;
    int border_;
    ScreenImageCache cache_;
    bool paintFailed_ = false;
    const plat::TGraphic* failedGraphic_ = nullptr;
};

class PicturePreviewPanel : public QWidget {
public:
    explicit PicturePreviewPanel(QWidget* Parent);
    ~PicturePreviewPanel() override;

    // Loads the selected file into the panel's own picture container; anything that does not load
    // as a picture (a folder, an unknown extension, a damaged file) clears it.
    void Select(const std::string& FileName);
    // Opens the tool window "ﾌﾟﾚﾋﾞｭｰ" with the picture at its own size (modal; Esc closes it).
    void ShowPreview();

    plat::TPicture& Picture() { return picture_; }
    QLabel* Label() const { return label_; }
    QToolButton* PreviewButton() const { return button_; }
    PicturePaintArea* Area() const { return area_; }
    bool HasPicture() const { return loaded_; }

private:
    plat::TPicture picture_;
    bool loaded_ = false;
    QLabel* label_;
    QToolButton* button_;
    PicturePaintArea* area_;
};

}  // namespace plat::ui
