// The process memory budget: charges fit whole or not at all, every holder gives its charge back,
// and threads charging at once never take more than the budget between them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/memory_budget.h"
#include "platform/streams.h"
#include "tests/limits_scope.h"

using namespace plat;

namespace {

TEST(MemoryBudget, ChargesFitWholeOrNotAtAllAndAreGivenBack) {
    testsupport::LimitsScope limits;
    const std::uint64_t base = MemoryInUse();
    limits->MaxMemory = base + 1000;
    EXPECT_EQ(MemoryLeft(), 1000u);
    {
        TMemoryCharge a(600);
        EXPECT_THROW(TMemoryCharge(401), EOutOfMemory);
        EXPECT_FALSE(a.TryResize(1001));
        EXPECT_EQ(a.Bytes(), 600u) << "a refused growth keeps the old charge";
        a.Resize(1000);  // exactly the budget
        EXPECT_EQ(MemoryLeft(), 0u);
        EXPECT_FALSE(TryChargeMemory(1));
        TMemoryCharge b(std::move(a));
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from charge is what is tested
        EXPECT_EQ(a.Bytes(), 0u);
        EXPECT_EQ(MemoryInUse(), base + 1000);
        b.Resize(10);
        EXPECT_EQ(MemoryInUse(), base + 10);
        // A limit lowered below what is in use leaves nothing, and does not wrap round.
        limits->MaxMemory = base;
        EXPECT_EQ(MemoryLeft(), 0u);
        EXPECT_FALSE(TryChargeMemory(1));
    }
    EXPECT_EQ(MemoryInUse(), base);
}

// Pixel blocks (once, however many bitmaps share them) and memory-stream blocks are charged while
// they live, and the budget alone refuses them when the per-object limits would not.
TEST(MemoryBudget, PixelBlocksAndStreamsChargeWhileTheyLive) {
    testsupport::LimitsScope limits;
    const std::uint64_t base = MemoryInUse();
    {
        TBitmap a;
        a.Allocate(100, 100, pf24bit);
        const std::uint64_t pixels = MemoryInUse() - base;
        EXPECT_GE(pixels, 300u * 101);
        TBitmap b;
        b.Assign(&a);  // shared until one of them changes
        EXPECT_EQ(MemoryInUse() - base, pixels);
        b.ScanLine(0)[0] = 1;
        EXPECT_EQ(MemoryInUse() - base, 2 * pixels);

        TMemoryStream s;
        s.SetSize(1 << 20);
        EXPECT_EQ(MemoryInUse() - base, 2 * pixels + (1 << 20));
        s.Clear();
        EXPECT_EQ(MemoryInUse() - base, 2 * pixels);

        limits->MaxMemory = MemoryInUse() + 1000;
        TBitmap c;
        EXPECT_THROW(c.Allocate(100, 100, pf8bit), EOutOfMemory);
        EXPECT_EQ(c.Width(), 0);
        EXPECT_THROW(s.SetSize(1001), EOutOfMemory);
        EXPECT_EQ(s.GetSize(), 0);
    }
    EXPECT_EQ(MemoryInUse(), base);
}

// Eight threads charge and give back at once against a budget of four charges: no moment sees
// more than the budget in use, and everything is given back.
TEST(MemoryBudget, ThreadsChargingAtOnceNeverPassTheBudget) {
    testsupport::LimitsScope limits;
    const std::uint64_t base = MemoryInUse();
    constexpr std::uint64_t kCharge = 7;
    limits->MaxMemory = base + 4 * kCharge;
    std::atomic<int> over{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!TryChargeMemory(kCharge)) continue;
                if (MemoryInUse() > base + 4 * kCharge) ++over;
                ReleaseMemory(kCharge);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(over.load(), 0);
    EXPECT_EQ(MemoryInUse(), base);
}

}  // namespace
