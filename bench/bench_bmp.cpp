// Reading and writing a 12-megapixel 24-bit BMP file through a memory stream, beside a plain copy
// of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/bitmap.h"
#include "platform/streams.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

void FillPicture(plat::TBitmap& b) {
    b.Allocate(kWidth, kHeight, plat::pf24bit);
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = b.ScanLine(y);
        for (int x = 0; x < 3 * kWidth; ++x) row[x] = static_cast<std::uint8_t>(x * 7 + y * 13);
    }
}

void BM_WriteBmp24(benchmark::State& state) {
    plat::TBitmap b;
    FillPicture(b);
    plat::TMemoryStream s;
    s.SetSize(54 + std::int64_t{3} * kWidth * kHeight);  // the block is kept; only writing is timed
    for (auto _ : state) {
        s.SetPosition(0);
        b.SaveToStream(&s);
        benchmark::DoNotOptimize(s.Memory());
    }
    state.SetBytesProcessed(state.iterations() * s.GetSize());
}
BENCHMARK(BM_WriteBmp24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadBmp24(benchmark::State& state) {
    plat::TBitmap source;
    FillPicture(source);
    plat::TMemoryStream s;
    source.SaveToStream(&s);
    for (auto _ : state) {
        s.SetPosition(0);
        plat::TBitmap b;  // a fresh bitmap each time: allocating its pixels is part of reading
        b.LoadFromStream(&s);
        benchmark::DoNotOptimize(b.ScanLine(0));
    }
    state.SetBytesProcessed(state.iterations() * s.GetSize());
}
BENCHMARK(BM_ReadBmp24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: copying the same bytes into memory already there, and into fresh zeroed memory.
void BM_MemcpyKept(benchmark::State& state) {
    const std::size_t n = 54 + std::size_t{3} * kWidth * kHeight;
    std::vector<std::uint8_t> from(n, 1), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpyKept)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyFresh(benchmark::State& state) {
    const std::size_t n = 54 + std::size_t{3} * kWidth * kHeight;
    std::vector<std::uint8_t> from(n, 1);
    for (auto _ : state) {
        auto* to = static_cast<std::uint8_t*>(std::calloc(n, 1));
        std::memcpy(to, from.data(), n);
        benchmark::DoNotOptimize(to);
        std::free(to);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
