// Large pixel blocks: whether fresh or made from memory a freed block left behind, a new
// bitmap's pixels (padding and the slack row included) are all zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/bitmap.h"
#include "platform/memory_budget.h"
#include "tests/limits_scope.h"
#include "tests/support/sanitizers.h"

using namespace plat;

namespace {

// The whole block: rows 0..height, the slack row past the last one included.
std::uint8_t* BlockStart(TBitmap& B) {
    return B.TopDown() ? B.ScanLine(0) : B.ScanLine(B.Height());
}
std::int64_t BlockBytes(const TBitmap& B) { return std::int64_t{B.RowBytes()} * (B.Height() + 1); }

bool AllZero(TBitmap& B) {
    const std::uint8_t* low = BlockStart(B);
    return std::all_of(low, low + BlockBytes(B), [](std::uint8_t v) { return v == 0; });
}

TEST(PixelBlockTest, BlockAfterAFreedOneIsZeroWhateverItsSize) {
    struct Size {
        const char* name;
        int width, height;
    };
    const Size sizes[] = {{"first", 2001, 1000},       {"same", 2001, 1000},
                          {"smaller", 1801, 900},      {"larger", 2403, 1300},
                          {"much larger", 4001, 3000}, {"much smaller", 1201, 1000}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(s.name);
        TBitmap b;
        b.Allocate(s.width, s.height, pf24bit);
        EXPECT_TRUE(AllZero(b));
        // Fill everything, padding and slack row too, before the block is let go.
        std::fill(BlockStart(b), BlockStart(b) + BlockBytes(b), std::uint8_t{0xA5});
    }
}

// A bitmap whose block (slack row included) is Bytes long.
void AllocateBytes(TBitmap& B, int Bytes) { B.Allocate(1024, Bytes / 4096 - 1, pf32bit); }

std::int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4096;
}

// A freed block kept for the next picture lies outside the memory budget: handed over to a
// smaller picture it is charged whole (or not taken when that does not fit), and the blocks that
// all threads keep stay within the budget's 64 MiB allowance together.
TEST(PixelBlockTest, KeptBlocksStayWithinTheBudgetsAllowance) {
    if (testsupport::kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer build allocates every block with calloc";
    constexpr int kLarge = 40 << 20, kSmall = 8 << 20;
    {
        // On this thread, whose own kept block (from an earlier test) the first one replaces.
        testsupport::LimitsScope limits;
        {
            TBitmap large;
            AllocateBytes(large, kLarge);
        }
        const std::uint64_t before = MemoryInUse();
        TBitmap small;
        AllocateBytes(small, kSmall);
        EXPECT_GE(MemoryInUse() - before, std::uint64_t{kLarge}) << "handed over, charged whole";
        small.Allocate(0, 0, pf32bit);
        // Too little budget for the whole kept block: a fresh one of its own size instead.
        {
            TBitmap large;
            AllocateBytes(large, kLarge);
        }
        const std::uint64_t base = MemoryInUse();
        limits->MaxMemory = base + std::uint64_t{2} * kSmall;
        TBitmap fits;
        AllocateBytes(fits, kSmall);
        EXPECT_EQ(MemoryInUse() - base, std::uint64_t{kSmall});
    }
    // Four threads each let a 40 MiB block go and live on: at most one of them keeps it.
    // ThreadSanitizer's shadow of the touched blocks would count in the resident size.
    if (testsupport::kThreadSanitizer) return;
    constexpr int kThreads = 4;
    std::barrier freed(kThreads + 1), done(kThreads + 1);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    const std::int64_t start = ResidentBytes();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            {
                TBitmap large;
                AllocateBytes(large, kLarge);
                for (int y = 0; y < large.Height(); ++y)
                    std::fill(large.ScanLine(y), large.ScanLine(y) + 4096, std::uint8_t{1});
            }
            freed.arrive_and_wait();
            done.arrive_and_wait();
        });
    freed.arrive_and_wait();
    const std::int64_t kept = ResidentBytes() - start;
    done.arrive_and_wait();
    for (auto& t : threads) t.join();
    EXPECT_LE(kept, (std::int64_t{64} << 20) + (8 << 20)) << kept / (1 << 20) << " MiB resident";
}

}  // namespace
