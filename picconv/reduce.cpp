/*
 * Shrinks a bitmap one band of Factor source rows at a time, adding each channel into one running
 * sum per output column and dividing when the band ends. Picture is replaced only in the last
 * step, so an exception before that leaves it unchanged.
 */
#include "picconv/reduce.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace picconv {

void ReduceBitmap(plat::TBitmap& Picture, int Factor) {
    if (Factor <= 1 || Picture.Empty()) return;
    // The encoder takes its rows in this form too.
    plat::TBitmap source;
    source.Assign(&Picture);
    source.SetPixelFormat(plat::pf24bit);
    // The const view picks the const ScanLine; the other overload would first copy a pixel block
    // still shared with Picture.
    const plat::TBitmap& rows = source;
    const int width = rows.Width(), height = rows.Height();
    const int reducedWidth = (width + Factor - 1) / Factor;
    const int reducedHeight = (height + Factor - 1) / Factor;
    plat::TBitmap reduced;
    reduced.Allocate(reducedWidth, reducedHeight, plat::pf24bit);
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(reducedWidth) * 3);
    for (int ry = 0; ry < reducedHeight; ++ry) {
        std::fill(sums.begin(), sums.end(), 0u);
        const int firstRow = ry * Factor;
        const int lastRow = std::min(height, firstRow + Factor);
        for (int y = firstRow; y < lastRow; ++y) {
            const std::uint8_t* row = rows.ScanLine(y);
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    sums[static_cast<std::size_t>(x / Factor) * 3 + c] +=
                        row[static_cast<std::size_t>(x) * 3 + c];
        }
        std::uint8_t* out = reduced.ScanLine(ry);
        for (int rx = 0; rx < reducedWidth; ++rx) {
            // Edge blocks divide by the pixels they really hold: width 10 with Factor 4 gives
            // columns 4, 4 and 2.
            const int columns = std::min(width, (rx + 1) * Factor) - rx * Factor;
            const auto count = static_cast<std::uint32_t>(columns * (lastRow - firstRow));
            for (int c = 0; c < 3; ++c) {
                const std::size_t at = static_cast<std::size_t>(rx) * 3 + c;
                // Adding half the count rounds to nearest: a sum of 7 over 4 pixels gives 9 / 4 =
                // 2.
                out[at] = static_cast<std::uint8_t>((sums[at] + count / 2) / count);
            }
        }
    }
    Picture.Assign(&reduced);
}

}  // namespace picconv
