#pragma once
// The image control: shows its picture at the picture's own size at the top-left corner of its
// area, the rest in the window's background colour, cut off at the right and bottom.
#include <memory>

#include <QPointer>
#include <QWidget>

#include "platform/picture.h"
#include "platform/ui/canvas.h"
#include "platform/ui/forms.h"

namespace plat::ui {

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

class TImage;

class ImageWidget : public QWidget {
public:
    explicit ImageWidget(TImage& Owner, QWidget* Parent);

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    TImage& owner_;
};

class TImage : public TComponent {
public:
    // Placed in the owning form's client area.
    explicit TImage(TComponent* Owner);
    ~TImage() override;
    std::string ClassName() const override { return "TImage"; }

    plat::TPicture Picture;

    void SetAlign(TAlign Value);
    TAlign Align() const { return align_; }
    // Repaints on every progress notification when set (here always off).
    bool IncrementalDisplay = false;
    // Where the picture is drawn (each read at the next paint; the window keeps all off): Stretch
    // fills the control with it; otherwise it is drawn at its own size, at the top-left corner or,
    // with Center, in the middle.
    bool Stretch = false;
    bool Center = false;
    // Sizes the control to its picture on each change of the picture, unless the control is
    // aligned to its form's client area, which then decides its size.
    bool AutoSize = false;
    // Kept for the layout's sake and not drawn: the pictures shown here have no transparent colour.
    bool Transparent = false;
    plat::TProgressEvent OnProgress;

    QWidget* Widget() const { return widget_; }
    // The screen image kept for the picture between paints.
    const ScreenImageCache& Cache() const { return cache_; }
    // Paints the control's area (what its widget's paint event does).
    void Paint(QPainter& Painter);

private:
    void PictureChanged();
    void PictureProgress(plat::TObject* Sender, plat::TProgressStage Stage,
                         std::uint8_t PercentDone, bool RedrawNow, const plat::TRect& R,
                         const std::string& Msg);

    QPointer<ImageWidget> widget_;
    std::unique_ptr<ImageWidget> ownedWidget_;  // only without a form
    TAlign align_ = alNone;
    ScreenImageCache cache_;
    // Set when a paint failed; cleared by the next change of the picture, so that one failure
    // reaches the error display once.
    bool paintFailed_ = false;
};

}  // namespace plat::ui
