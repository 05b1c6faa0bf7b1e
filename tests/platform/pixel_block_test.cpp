// Large pixel blocks: whether fresh or made from memory a freed block left behind, a new
// bitmap's pixels (padding and the slack row included) are all zero.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/bitmap.h"

using namespace plat;

namespace {

// The whole block: rows 0..height, the slack row past the last one included.
std::uint8_t* BlockStart(TBitmap& B) { return B.TopDown() ? B.ScanLine(0) : B.ScanLine(B.Height()); }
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
    const Size sizes[] = {{"first", 2001, 1000}, {"same", 2001, 1000}, {"smaller", 1801, 900},
                          {"larger", 2403, 1300}, {"much larger", 4001, 3000}, {"much smaller", 1201, 1000}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(s.name);
        TBitmap b;
        b.Allocate(s.width, s.height, pf24bit);
        EXPECT_TRUE(AllZero(b));
        // Fill everything, padding and slack row too, before the block is let go.
        std::fill(BlockStart(b), BlockStart(b) + BlockBytes(b), std::uint8_t{0xA5});
    }
}

}  // namespace
