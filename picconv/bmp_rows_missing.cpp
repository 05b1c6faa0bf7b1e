#include "picconv/bmp_rows_missing.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/bmp_file.h"

namespace picconv {

namespace {

// Rows a run-length picture's data reaches, by its end-of-line and delta codes; complete when it
// reaches its end-of-picture code or the last row.
std::int64_t RleRowsReached(const std::vector<std::uint8_t>& D, bool Four, std::int64_t Width,
                            std::int64_t Height) {
    std::int64_t x = 0, y = 0;
    std::size_t i = 0;
    while (i + 1 < D.size() && y < Height) {
        const std::uint8_t count = D[i], code = D[i + 1];
        i += 2;
        if (count > 0) {
            x += count;
        } else if (code == 0) {
            ++y;
            x = 0;
        } else if (code == 1) {
            return Height;
        } else if (code == 2) {
            if (i + 1 >= D.size()) break;
            x += D[i];
            y += D[i + 1];
            i += 2;
        } else {
            const std::size_t bytes = Four ? (code + 1u) / 2 : code;
            i += (bytes + 1) & ~std::size_t{1};
            if (i > D.size()) break;
            x += code;
        }
    }
    return y + (x >= Width ? 1 : 0);
}

}  // namespace

std::pair<std::int64_t, std::int64_t> MissingBmpRows(plat::TStream& Stream) {
    // As the reader reads it: every header form, and the rows from where it takes them.
    const std::optional<plat::TBMPLayout> layout = plat::ReadBMPLayout(&Stream);
    if (!layout) return {0, 0};
    const std::int64_t fileSize = Stream.GetSize();
    const std::int64_t width = layout->Width, height = layout->Height, bits = layout->Bits;
    const std::uint32_t compression = layout->Compression;
    const std::int64_t offset = layout->DataPosition;
    if (width <= 0 || height <= 0 || bits <= 0 || bits > 32) return {0, 0};
    std::int64_t present;
    if (compression == 1 || compression == 2) {  // run-length data, 8 or 4 bits
        // As much as the reader takes: two bytes a pixel and an end-of-line a row at most.
        // (in floating point: the product of two 31-bit sizes may pass 2^63).
        const double most = 2.0 * static_cast<double>(width) * static_cast<double>(height) +
                            2.0 * static_cast<double>(height) + 2;
        const std::int64_t avail = fileSize - offset;
        const std::int64_t take =
            most < static_cast<double>(avail) ? static_cast<std::int64_t>(most) : avail;
        std::vector<std::uint8_t> data(static_cast<std::size_t>(take));
        Stream.SetPosition(offset);
        data.resize(static_cast<std::size_t>(
            Stream.Read(data.data(), static_cast<std::int64_t>(data.size()))));
        Stream.SetPosition(0);
        present = RleRowsReached(data, compression == 2, width, height);
    } else if (compression == 0 || compression == 3 || compression == 6) {
        present = (fileSize - offset) / ((width * bits + 31) / 32 * 4);
    } else {
        return {0, 0};
    }
    return {present >= height ? 0 : height - present, height};
}

}  // namespace picconv
