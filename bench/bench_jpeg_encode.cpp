// Encoding a 12-megapixel 24-bit bitmap at quality 90 through the picture, beside libjpeg-turbo
// encoding the same pixels from a plain buffer: the floor the picture's encode is measured against.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "bench/bench_inputs.h"
#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "platform/units.h"

namespace {

using bench::kHeight;
using bench::kWidth;

// Blue, green, red bytes of pixel (x, y), the order of a 24-bit bitmap's rows.
void Pixel(int x, int y, std::uint8_t* bgr) {
    const bench::Rgb p = bench::SourcePixel(x, y);
    bgr[0] = p.b;
    bgr[1] = p.g;
    bgr[2] = p.r;
}

// Builds the bitmap on the first call and hands out the same one afterwards. main calls it before
// any benchmark runs, so the pixel fill falls outside the measurements.
const plat::TBitmap& SourceBitmap() {
    static const std::unique_ptr<plat::TBitmap> bitmap = [] {
        auto b = std::make_unique<plat::TBitmap>();
        b->Allocate(kWidth, kHeight, plat::pf24bit);
        for (int y = 0; y < kHeight; ++y) {
            std::uint8_t* row = b->ScanLine(y);
            for (int x = 0; x < kWidth; ++x) Pixel(x, y, row + 3 * std::ptrdiff_t{x});
        }
        return b;
    }();
    return *bitmap;
}

// The same pixels, top row first, rows packed.
const std::vector<std::uint8_t>& SourceBuffer() {
    // Row y starts at y * 4000 * 3 with no padding, so pixel (2, 1) sits at byte (4000 + 2) * 3 =
    // 12006.
    static const std::vector<std::uint8_t> buffer = [] {
        std::vector<std::uint8_t> b(static_cast<std::size_t>(kWidth) * kHeight * 3);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                Pixel(x, y, &b[(static_cast<std::size_t>(y) * kWidth + x) * 3]);
        return b;
    }();
    return buffer;
}

void BM_EncodeTJPEGImage(benchmark::State& state) {
    plat::TBitmap& source = const_cast<plat::TBitmap&>(SourceBitmap());
    std::int64_t size = 0;
    for (auto _ : state) {
        // A new picture for each pass: one kept from the pass before would already hold its
        // encoded data, and EnsureEncoded would have nothing left to time.
        jpegpic::TJPEGImage picture;
        picture.EncodeQuality = 90;
        picture.Assign(&source);
        picture.EnsureEncoded();
        size = picture.SharedData()->Bytes->GetSize();
        benchmark::DoNotOptimize(size);
    }
    state.counters["jpeg_bytes"] = static_cast<double>(size);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_EncodeLibjpegMemDest(benchmark::State& state) {
    const std::vector<std::uint8_t>& pixels = SourceBuffer();
    // The row pointers are made once, outside the timed loop. JSAMPROW is a pointer to non-const,
    // hence the cast; the compressor only reads the rows.
    std::vector<JSAMPROW> rows(kHeight);
    for (int y = 0; y < kHeight; ++y)
        rows[y] = const_cast<JSAMPROW>(&pixels[static_cast<std::size_t>(y) * kWidth * 3]);
    unsigned long size = 0;
    for (auto _ : state) {
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        // A null buffer makes jpeg_mem_dest allocate its own, which may move as it grows. out and
        // size hold their final values after jpeg_finish_compress, and the buffer then belongs to
        // the caller.
        unsigned char* out = nullptr;
        size = 0;
        jpeg_mem_dest(&c, &out, &size);
        c.image_width = kWidth;
        c.image_height = kHeight;
        c.input_components = 3;
        // Has to be set before jpeg_set_defaults, which derives the file's colour space from it.
        // The BGR order lets the rows go in as Pixel wrote them.
        c.in_color_space = JCS_EXT_BGR;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 90, TRUE);
        jpeg_start_compress(&c, TRUE);
        // Offers all the rows that are left; the library may take fewer and moves next_scanline on
        // by what it took, so the loop resumes from there.
        while (c.next_scanline < c.image_height)
            jpeg_write_scanlines(&c, &rows[c.next_scanline], c.image_height - c.next_scanline);
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        benchmark::DoNotOptimize(out);
        // jpeg_destroy_compress does not release the output buffer, so without this each pass
        // would leak one JPEG.
        std::free(out);
    }
    state.counters["jpeg_bytes"] = static_cast<double>(size);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

BENCHMARK(BM_EncodeTJPEGImage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EncodeLibjpegMemDest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    plat::TUnitSequence units({plat::PlatformUnit, jpegpic::JpegUnit});
    units.Initialize();
    // Makes both pixel sets up front, once the units are initialized, so that neither benchmark
    // pays for them in its set-up.
    SourceBitmap();
    SourceBuffer();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
