// The 12-megapixel picture the JPEG and viewer benches share, the same bytes every run: smooth
// ramps with a little texture, so that the coder does realistic work (neither flat nor noise).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "platform/streams.h"

namespace bench {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

struct Rgb {
    std::uint8_t r, g, b;
};

inline Rgb SourcePixel(int x, int y) {
    const std::uint32_t h =
        (static_cast<std::uint32_t>(x) * 2654435761u) ^ (static_cast<std::uint32_t>(y) * 40503u);
    return {static_cast<std::uint8_t>(x * 255 / kWidth + ((x / 64 + y / 64) % 2) * 24),
            static_cast<std::uint8_t>(y * 255 / kHeight + ((h >> 27) & 3)),
            static_cast<std::uint8_t>((x + y) / 28 + (h >> 29))};
}

// The picture as a baseline 4:2:0 JPEG at quality 90, made once.
inline const std::vector<std::uint8_t>& SourceJpeg() {
    static const std::vector<std::uint8_t> data = [] {
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* out = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &out, &size);
        c.image_width = kWidth;
        c.image_height = kHeight;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 90, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<std::uint8_t> row(std::size_t{kWidth} * 3);
        while (c.next_scanline < c.image_height) {
            const int y = static_cast<int>(c.next_scanline);
            std::uint8_t* q = row.data();
            for (int x = 0; x < kWidth; ++x, q += 3) {
                const Rgb p = SourcePixel(x, y);
                q[0] = p.r;
                q[1] = p.g;
                q[2] = p.b;
            }
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::vector<std::uint8_t> bytes(out, out + size);
        std::free(out);
        return bytes;
    }();
    return data;
}

// The JPEG in a memory stream, as a picture loads it from one.
inline void FillWithSourceJpeg(plat::TMemoryStream& stream) {
    const std::vector<std::uint8_t>& data = SourceJpeg();
    stream.SetSize(static_cast<std::int64_t>(data.size()));
    std::copy(data.begin(), data.end(), static_cast<std::uint8_t*>(stream.Memory()));
}

}  // namespace bench
