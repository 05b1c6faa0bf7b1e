// Decoding a 12-megapixel JPEG into the picture's bitmap at each ratio, in colour, gray and at
// 8 bits, beside libjpeg-turbo decoding the same data from memory into a plain buffer with the
// same settings: the floor the picture's decode is measured against.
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

enum Kind { kColour = 0, kGray = 1, kDepth8 = 2 };

void BM_DecodeTJPEGImage(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto ratio = static_cast<jpegpic::TJPEGScaleRatio>(state.range(1));
    plat::TMemoryStream stream;
    bench::FillWithSourceJpeg(stream);
    jpegpic::TJPEGImage picture;
    picture.LoadFromStream(&stream);
    picture.SetGrayscaleMode(kind == kGray);
    picture.OutputDepth = kind == kDepth8 ? jpegpic::Depth8 : jpegpic::Depth24;
    picture.SetScaleRatio(ratio);
    for (auto _ : state) {
        picture.DropBitmap();
        const std::shared_ptr<plat::TBitmap> bmp = picture.EnsureBitmap();
        benchmark::DoNotOptimize(bmp->ScanLine(0));
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// libjpeg-turbo alone: memory source, a buffer of the output's size made for each decode, as
// many rows per call as the codec takes (or one, as the picture reads them, when oneRow is set:
// that shows what the one-row calls cost by themselves).
void DecodeLibjpeg(benchmark::State& state, bool oneRow) {
    const auto kind = static_cast<Kind>(state.range(0));
    const int ratio = static_cast<int>(state.range(1));
    const std::vector<std::uint8_t>& data = bench::SourceJpeg();
    for (auto _ : state) {
        jpeg_decompress_struct d{};
        jpeg_error_mgr err{};
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
        jpeg_read_header(&d, TRUE);
        d.scale_num = 1;
        d.scale_denom = 1u << ratio;
        d.do_block_smoothing = TRUE;
        d.out_color_space = kind == kGray ? JCS_GRAYSCALE : JCS_EXT_BGR;
        if (kind != kColour) {
            d.quantize_colors = TRUE;
            d.desired_number_of_colors = 236;
        }
        jpeg_start_decompress(&d);
        const std::size_t stride =
            (static_cast<std::size_t>(d.output_width) * d.output_components + 3) & ~std::size_t{3};
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(stride * d.output_height);
        std::vector<JSAMPROW> rows(d.output_height);
        for (JDIMENSION y = 0; y < d.output_height; ++y) rows[y] = buffer.get() + stride * y;
        while (d.output_scanline < d.output_height)
            jpeg_read_scanlines(&d, &rows[d.output_scanline],
                                oneRow ? 1 : d.output_height - d.output_scanline);
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_DecodeLibjpegMemSrc(benchmark::State& state) { DecodeLibjpeg(state, false); }
void BM_DecodeLibjpegMemSrcOneRow(benchmark::State& state) { DecodeLibjpeg(state, true); }

void Cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kind", "ratio"});
    for (int ratio = 0; ratio < 4; ++ratio) b->Args({kColour, ratio});
    b->Args({kGray, 0});
    b->Args({kDepth8, 0});
    b->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_DecodeTJPEGImage)->Apply(Cases);
BENCHMARK(BM_DecodeLibjpegMemSrc)->Apply(Cases);
BENCHMARK(BM_DecodeLibjpegMemSrcOneRow)->Apply(Cases);

}  // namespace

int main(int argc, char** argv) {
    plat::TUnitSequence units({plat::PlatformUnit, jpegpic::JpegUnit});
    units.Initialize();
    bench::SourceJpeg();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    units.Finalize();
    return 0;
}
