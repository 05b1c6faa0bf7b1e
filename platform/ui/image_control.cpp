/*
 * Joins a picture to the Qt widget that shows it. A change of the picture reaches PictureChanged,
 * which may resize the widget and queues a repaint; the widget's paint event then hands its
 * painter back to Paint, which draws through a canvas over the screen image cache kept between
 * paints. The form's window owns the widget and can delete it before the control goes, so methods
 * test widget_ first.
 */
#include "platform/ui/image_control.h"

#include <QMainWindow>
#include <QPaintEvent>
#include <QPainter>

#include "platform/ui/application.h"

namespace plat::ui {

ImageWidget::ImageWidget(TImage& Owner, QWidget* Parent) : QWidget(Parent), owner_(Owner) {
    // Qt then erases nothing before a paint event, so Paint has to cover the whole area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ImageWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    owner_.Paint(painter);
}

TImage::TImage(TComponent* Owner) : TComponent(Owner) {
    QWidget* parent = nullptr;
    for (TComponent* c = Owner; c && !parent; c = c->Owner())
        if (auto* f = dynamic_cast<TForm*>(c)) parent = f->Window();
    widget_ = new ImageWidget(*this, parent);  // owned by the form's window
    // With a parent, the window deletes the widget; owning it here as well would delete it twice.
    if (!parent) ownedWidget_.reset(widget_.data());
    Picture.OnChange = [this](plat::TObject*) { PictureChanged(); };
    Picture.OnProgress = [this](plat::TObject* Sender, plat::TProgressStage Stage,
                                std::uint8_t PercentDone, bool RedrawNow, const plat::TRect& R,
                                const std::string& Msg) {
        PictureProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
    };
}

TImage::~TImage() {
    // Picture is destroyed after widget_ and cache_, so a late notification must not reach this
    // object.
    Picture.OnChange = nullptr;
    Picture.OnProgress = nullptr;
}

void TImage::SetAlign(TAlign Value) {
    align_ = Value;
    if (!widget_) return;
    if (auto* window = qobject_cast<QMainWindow*>(widget_->parentWidget());
        window && Value == alClient)
        window->setCentralWidget(widget_.data());
}

void TImage::PictureChanged() {
    paintFailed_ = false;
    if (!widget_) return;
    // A cleared picture has no size to take, so the control keeps its last one.
    if (AutoSize && align_ != alClient && Picture.Graphic())
        widget_->resize(Picture.Width(), Picture.Height());
    widget_->update();
}

void TImage::PictureProgress(plat::TObject* Sender, plat::TProgressStage Stage,
                             std::uint8_t PercentDone, bool RedrawNow, const plat::TRect& R,
                             const std::string& Msg) {
    // Called from inside a decode: only an incremental display repaints, and then at once.
    if (IncrementalDisplay && RedrawNow && widget_) widget_->repaint();
    if (OnProgress) OnProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
}

void TImage::Paint(QPainter& Painter) {
    if (!widget_) return;
    const QRect area = widget_->rect();
    plat::TGraphic* graphic = Picture.Graphic();
    if (!graphic) {
        cache_.Clear();
        Painter.fillRect(area, widget_->palette().window());
        return;
    }
    try {
        // The background under the picture too: a failed or partial decode may draw nothing there.
        Painter.fillRect(area, widget_->palette().window());
        int w = graphic->Width(), h = graphic->Height(), left = 0, top = 0;
        if (Stretch) {
            w = area.width();
            h = area.height();
        } else if (Center) {
            // A 400-pixel picture in a 300-pixel area gets left = -50 and is cut equally on both
            // sides. Stretch takes precedence over Center.
            left = (area.width() - w) / 2;
            top = (area.height() - h) / 2;
        }
        TQtCanvas canvas(Painter, cache_);
        canvas.StretchDraw(plat::Rect(left, top, left + w, top + h), graphic);
    } catch (...) {
        // Never raise out of a paint; show the error once, after the paint has ended.
        if (!paintFailed_) {
            paintFailed_ = true;
            Application->PostException(std::current_exception());
        }
    }
}

}  // namespace plat::ui
