#pragma once
// A canvas that draws into a 24-bit bitmap with nearest-neighbour scaling, so that tests and the
// fuzz harness can see what a graphic draws without a window.
#include <algorithm>
#include <cstdint>

#include "platform/bitmap.h"
#include "platform/graphics.h"

namespace testsupport {

class TBitmapCanvas : public plat::TCanvas {
public:
    explicit TBitmapCanvas(plat::TBitmap& Target) : target_(Target) {}

    void DrawBitmap(const plat::TRect& R, const plat::TBitmap& Bitmap) override {
        if (target_.PixelFormat() != plat::pf24bit) target_.SetPixelFormat(plat::pf24bit);
        const int rw = R.Right - R.Left, rh = R.Bottom - R.Top;
        if (rw <= 0 || rh <= 0 || Bitmap.Width() == 0 || Bitmap.Height() == 0) return;
        const int x0 = std::max(R.Left, 0), x1 = std::min(R.Right, target_.Width());
        const int y0 = std::max(R.Top, 0), y1 = std::min(R.Bottom, target_.Height());
        for (int y = y0; y < y1; ++y) {
            const int sy = static_cast<int>(std::int64_t{y - R.Top} * Bitmap.Height() / rh);
            std::uint8_t* d = target_.ScanLine(y) + 3 * std::ptrdiff_t{x0};
            for (int x = x0; x < x1; ++x, d += 3) {
                const int sx = static_cast<int>(std::int64_t{x - R.Left} * Bitmap.Width() / rw);
                const plat::TRGB c = Bitmap.PixelRGB(sx, sy);
                d[0] = c.B;
                d[1] = c.G;
                d[2] = c.R;
            }
        }
    }

private:
    plat::TBitmap& target_;
};

}  // namespace testsupport
