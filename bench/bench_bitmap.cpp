// 8-bit to 24-bit conversion of a 12-megapixel bitmap, beside a plain copy of the same output
// bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/bitmap.h"
#include "platform/units.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

void FillSource(plat::TBitmap& b) {
    b.Allocate(kWidth, kHeight, plat::pf8bit);
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = b.ScanLine(y);
        for (int x = 0; x < kWidth; ++x)
            row[x] = static_cast<std::uint8_t>((x * 7 + y * 13) ^ (x >> 3));
    }
}

void BM_Convert8To24(benchmark::State& state) {
    plat::TBitmap source;
    FillSource(source);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plat::TBitmap b;
        b.Assign(&source);  // shares the pixels; the conversion makes a new block
        state.ResumeTiming();
        b.SetPixelFormat(plat::pf24bit);
        benchmark::DoNotOptimize(b.ScanLine(0));
        bytes += std::int64_t{b.RowBytes()} * kHeight;
    }  // both sides allocate zeroed memory and free it: the difference is the conversion
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Convert8To24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: copying the same number of output bytes into fresh memory.
void BM_Memcpy24BitBytes(benchmark::State& state) {
    const std::size_t n = std::size_t((kWidth * 3 + 3) / 4 * 4) * kHeight;
    std::vector<std::uint8_t> src(n, 1);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto* dst = static_cast<std::uint8_t*>(std::calloc(n + n / kHeight, 1));
        std::memcpy(dst, src.data(), n);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        std::free(dst);
        bytes += static_cast<std::int64_t>(n);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Memcpy24BitBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    plat::TUnitSequence units({plat::PlatformUnit});
    units.Initialize();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
