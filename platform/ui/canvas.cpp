#include "platform/ui/canvas.h"

#include <QPaintEngine>
#include <QPainter>
#include <bit>
#include <cstring>

#include "platform/gdi.h"
#include "platform/pixel_access.h"

namespace plat::ui {

namespace {

// The bitmap's palette as a colour table of 256 entries (entries past the palette's end black),
// so that no index can fall outside the table.
QList<QRgb> ColourTable(const plat::TBitmap& Bitmap) {
    QList<QRgb> table(256, qRgb(0, 0, 0));
    // GetPalette only reads the handle; the interface is not const because graphics may make one.
    plat::HPALETTE pal = const_cast<plat::TBitmap&>(Bitmap).GetPalette();
    plat::PALETTEENTRY entries[256];
    unsigned n = pal ? plat::GetPaletteEntries(pal, 0, 256, entries) : 0;
    for (unsigned i = 0; i < n; ++i)
        table[i] = qRgb(entries[i].peRed, entries[i].peGreen, entries[i].peBlue);
    return table;
}

// The image of the rows from the lowest address up, for wrapping in place.
const uchar* LowestRow(const plat::TBitmap& B) {
    return B.RowDistance() < 0 ? B.ScanLine(B.Height() - 1) : B.ScanLine(0);
}

// The pixel bytes of a w x h QImage of Depth bits, rows padded to 32 bits as Qt pads them.
std::uint64_t ImageBytes(int W, int H, int Depth) {
    return (static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(Depth) + 31) / 32 * 4 *
           static_cast<std::uint64_t>(H);
}

}  // namespace

ScreenImage MakeScreenImage(const plat::TBitmap& Bitmap) {
    ScreenImage out;
    const int w = Bitmap.Width(), h = Bitmap.Height();
    if (w <= 0 || h <= 0) return out;
    const bool bottomUp = Bitmap.RowDistance() < 0;
    const qsizetype stride = static_cast<qsizetype>(Bitmap.RowBytes());
    switch (Bitmap.PixelFormat()) {
        case plat::pf8bit:
            out.Image = QImage(LowestRow(Bitmap), w, h, stride, QImage::Format_Indexed8);
            out.Image.setColorTable(ColourTable(Bitmap));
            out.Flipped = bottomUp;
            return out;
        case plat::pf24bit:
            out.Image = QImage(LowestRow(Bitmap), w, h, stride, QImage::Format_BGR888);
            out.Flipped = bottomUp;
            return out;
        case plat::pf1bit:
        case plat::pf4bit: {
            const int bits = plat::BitsPerPixel(Bitmap.PixelFormat());
            out.Charge.Resize(ImageBytes(w, h, 8));
            out.Image = QImage(w, h, QImage::Format_Indexed8);
            if (out.Image.isNull()) return out;
            out.Image.setColorTable(ColourTable(Bitmap));
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* src = Bitmap.ScanLine(y);
                uchar* dst = out.Image.scanLine(y);
                for (std::ptrdiff_t x = 0; x < w; ++x)
                    dst[x] = static_cast<uchar>(plat::pixels::IndexAt(src, x, bits));
            }
            return out;
        }
        case plat::pf16bit:
        case plat::pf32bit: {
            const bool is16 = Bitmap.PixelFormat() == plat::pf16bit;
            plat::TBitFields f = Bitmap.BitFields();
            if (!f.Red && !f.Green && !f.Blue) {
                plat::TBitFields d = plat::DefaultBitFields(Bitmap.PixelFormat());
                d.Alpha = f.Alpha;
                f = d;
            }
            const plat::pixels::MaskChannel r(f.Red), g(f.Green), b(f.Blue), a(is16 ? 0 : f.Alpha);
            const bool alpha = a.Present();
            const int bits = is16 ? 16 : 32;
            out.Charge.Resize(ImageBytes(w, h, 32));
            out.Image = QImage(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            if (out.Image.isNull()) return out;
            for (int y = 0; y < h; ++y) {
                const std::uint8_t* src = Bitmap.ScanLine(y);
                auto* dst = reinterpret_cast<QRgb*>(out.Image.scanLine(y));
                for (std::ptrdiff_t x = 0; x < w; ++x) {
                    const std::uint32_t p = plat::pixels::WordAt(src, x, bits);
                    dst[x] = qRgba(r(p), g(p), b(p), alpha ? a(p) : 255);
                }
            }
            if (alpha) out.Image.convertTo(QImage::Format_ARGB32_Premultiplied);
            return out;
        }
        case plat::pfDevice: break;
    }
    return out;
}

namespace {
const void* PixelsOf(const plat::TBitmap& Bitmap) {
    return Bitmap.Width() > 0 && Bitmap.Height() > 0 ? Bitmap.ScanLine(0) : nullptr;
}
}  // namespace

bool ScreenImageCache::Holds(const plat::TBitmap& Bitmap) const {
    // The pixel address is part of the key: an image wrapped in place must point at live rows.
    return valid_ && imageId_ == Bitmap.ImageId() && pixels_ == PixelsOf(Bitmap);
}

const ScreenImage& ScreenImageCache::Get(const plat::TBitmap& Bitmap) {
    if (!Holds(Bitmap)) {
        // The old image gives its memory back before the new one is charged.
        image_ = ScreenImage{};
        valid_ = false;
        image_ = MakeScreenImage(Bitmap);
        imageId_ = Bitmap.ImageId();
        pixels_ = PixelsOf(Bitmap);
        valid_ = true;
        bandRect_ = QRect();  // the band's storage stays for the next bitmap's rows
    }
    return image_;
}

const QImage& ScreenImageCache::Band(const plat::TBitmap& Bitmap, const QRect& Source,
                                     QPoint* Origin) {
    const ScreenImage& s = Get(Bitmap);  // drops the band of an older bitmap
    const bool wide = Bitmap.PixelFormat() == plat::pf24bit;
    if ((bandRect_.isEmpty() || !bandRect_.contains(Source)) && s.Flipped &&
        (wide || Bitmap.PixelFormat() == plat::pf8bit) &&
        QRect(0, 0, Bitmap.Width(), Bitmap.Height()).contains(Source)) {
        if (band_.size() != Source.size()) band_ = QImage(Source.size(), QImage::Format_RGB32);
        bandRect_ = band_.isNull() ? QRect() : Source;
        if (!band_.isNull()) {
            const QList<QRgb> table = wide ? QList<QRgb>() : s.Image.colorTable();
            const std::ptrdiff_t distance = Bitmap.RowDistance();
            const std::uint8_t* row =
                Bitmap.ScanLine(Source.top()) + (wide ? 3 : 1) * std::ptrdiff_t{Source.left()};
            const std::ptrdiff_t w = Source.width();
            for (int y = 0; y < Source.height(); ++y, row += distance) {
                auto* dst = reinterpret_cast<QRgb*>(band_.scanLine(y));
                if (wide) {
                    static_assert(std::endian::native == std::endian::little);
                    // Blue, green, red in memory are 0xffRRGGBB read as a little-endian word with
                    // the next pixel's byte on top; the row's last pixel is read bytewise.
                    for (std::ptrdiff_t x = 0; x + 1 < w; ++x) {
                        std::uint32_t v;
                        std::memcpy(&v, row + 3 * x, 4);
                        dst[x] = v | 0xFF000000u;
                    }
                    const std::uint8_t* p = row + 3 * (w - 1);
                    dst[w - 1] = 0xFF000000u | static_cast<QRgb>(p[2]) << 16 |
                                 static_cast<QRgb>(p[1]) << 8 | p[0];
                } else {
                    for (std::ptrdiff_t x = 0; x < w; ++x) dst[x] = table[row[x]];
                }
            }
        }
    }
    *Origin = bandRect_.topLeft();
    return band_;
}

void ScreenImageCache::Clear() {
    band_ = QImage();
    bandRect_ = QRect();
    image_ = ScreenImage{};
    valid_ = false;
    pixels_ = nullptr;
}

// The part of the painter's logical plane that this paint can change: the device, less what the
// painter's own clip and the paint event's exposed region (the engine's system clip) leave out.
QRect TQtCanvas::VisibleArea() const {
    QRect area;
    if (const QPaintDevice* dev = painter_.device())
        area =
            painter_.worldTransform().inverted().mapRect(QRect(0, 0, dev->width(), dev->height()));
    if (const QPaintEngine* engine = painter_.paintEngine()) {
        const QRegion system = engine->systemClip();
        if (!system.isEmpty())
            area &= painter_.deviceTransform().inverted().mapRect(system.boundingRect());
    }
    if (painter_.hasClipping()) area &= painter_.clipBoundingRect().toAlignedRect();
    // A pixel's margin keeps rounding of scaled devices from cutting an edge off.
    return area.adjusted(-1, -1, 1, 1);
}

void TQtCanvas::DrawBitmap(const plat::TRect& Rect, const plat::TBitmap& Bitmap) {
    const ScreenImage& s = cache_.Get(Bitmap);
    if (s.Image.isNull()) return;
    const int w = Rect.Right - Rect.Left, h = Rect.Bottom - Rect.Top;
    if (w == 0 || h == 0) return;
    if (s.Flipped && w == s.Image.width() && h == s.Image.height() &&
        painter_.deviceTransform().type() <= QTransform::TxScale) {
        // At 1:1 only the part the paint can show is drawn: its rows copied top-down into the
        // window's pixel format once, so that this and every later repaint is a plain blit.
        const QRect visible = QRect(Rect.Left, Rect.Top, w, h) & VisibleArea();
        if (visible.isEmpty()) return;
        QPoint origin;
        const QImage& band =
            cache_.Band(Bitmap, visible.translated(-Rect.Left, -Rect.Top), &origin);
        if (!band.isNull()) {
            painter_.drawImage(QPoint(Rect.Left + origin.x(), Rect.Top + origin.y()), band);
            return;
        }
    }
    painter_.save();
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, Smooth);
    QRectF target(Rect.Left, Rect.Top, w, h);
    if (s.Flipped) {
        // Rows stored bottom first: the wrapped image is upside down.
        painter_.translate(0, Rect.Top + Rect.Bottom);
        painter_.scale(1, -1);
    }
    if (!s.Flipped && w == s.Image.width() && h == s.Image.height())
        painter_.drawImage(QPointF(Rect.Left, Rect.Top), s.Image);
    else painter_.drawImage(target, s.Image);
    painter_.restore();
}

}  // namespace plat::ui
