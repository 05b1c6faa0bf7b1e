#pragma once
// The canvas over QPainter, and the screen images of bitmaps.
#include <cstdint>

#include <QImage>
#include <QRect>
#include <QTransform>

#include "platform/bitmap.h"
#include "platform/graphics.h"
#include "platform/memory_budget.h"

class QPainter;

namespace plat::ui {

// A bitmap as Qt draws it. 8- and 24-bit bitmaps are wrapped in place (an Indexed8 image with the
// palette as its colour table, or BGR888); other formats are converted into an image of its own
// (32 bits with alpha when the bitmap's bit fields have an alpha mask). Rows stored bottom first
// are wrapped from the lowest row up and drawn flipped (Flipped). A converted image's pixels are
// charged to the memory budget for as long as it lives (Charge).
struct ScreenImage {
    QImage Image;
    bool Flipped = false;
    plat::TMemoryCharge Charge;
};
// EOutOfMemory, before anything is allocated, when a converted image does not fit in what is left
// of the memory budget.
ScreenImage MakeScreenImage(const plat::TBitmap& Bitmap);

// Keeps the screen image of the last bitmap drawn until that bitmap changes (its ImageId), so a
// repaint converts nothing.
class ScreenImageCache {
public:
    const ScreenImage& Get(const plat::TBitmap& Bitmap);
    // The rows and columns Source (top-down bitmap coordinates) of a bitmap stored bottom row
    // first, as a top-down 32-bit image in the window's own format, so that drawing it is a plain
    // blit. Kept while the bitmap is unchanged and a later Source lies inside it; *Origin gets the
    // bitmap position of the image's corner. Only for flipped 8- and 24-bit screen images.
    const QImage& Band(const plat::TBitmap& Bitmap, const QRect& Source, QPoint* Origin);
    void Clear();
    // Whether the screen image kept is that of Bitmap as it is now, so that drawing it converts
    // nothing.
    bool Holds(const plat::TBitmap& Bitmap) const;

private:
    std::uint64_t imageId_ = 0;
    const void* pixels_ = nullptr;
    bool valid_ = false;
    ScreenImage image_;
    QImage band_;
    QRect bandRect_;
};

class TQtCanvas : public plat::TCanvas {
public:
    TQtCanvas(QPainter& Painter, ScreenImageCache& Cache) : painter_(Painter), cache_(Cache) {}
    std::string ClassName() const override { return "TCanvas"; }
    // Nearest-neighbour when the sizes differ, as a stretched blit does; smooth when Smooth is set.
    void DrawBitmap(const plat::TRect& Rect, const plat::TBitmap& Bitmap) override;
    bool Smooth = false;

private:
    QRect VisibleArea() const;
    QPainter& painter_;
    ScreenImageCache& cache_;
};

}  // namespace plat::ui
