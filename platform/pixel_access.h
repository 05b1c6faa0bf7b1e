#pragma once
// Single pixels of packed rows, shared by the bitmap's conversions and the screen images: the
// palette index of a 1-, 4- or 8-bit pixel, the word of a 16- or 32-bit pixel, and one colour
// channel of such a word through its bit mask. Offsets are 64-bit: a row may pass 2 GiB.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace plat::pixels {

// Palette index of pixel X of a 1-, 4- or 8-bit row; the leftmost pixel of a byte is in its high
// bits.
inline unsigned IndexAt(const std::uint8_t* Row, std::ptrdiff_t X, int Bits) {
    switch (Bits) {
        case 1: return (Row[X >> 3] >> (7 - (X & 7))) & 1u;
        case 4: return (Row[X >> 1] >> ((X & 1) ? 0 : 4)) & 15u;
        default: return Row[X];
    }
}

// The little-endian word of pixel X of a 16- or 32-bit row.
inline std::uint32_t WordAt(const std::uint8_t* Row, std::ptrdiff_t X, int Bits) {
    return Bits == 16 ? Le16(Row + 2 * X) : Le32(Row + 4 * X);
}

// One colour channel given by a bit mask, scaled to 0..255 with rounding. A zero mask gives 0.
class MaskChannel {
public:
    explicit MaskChannel(std::uint32_t Mask) : mask_(Mask) {
        if (Mask == 0) return;
        shift_ = std::countr_zero(Mask);
        max_ = std::uint64_t{Mask} >> shift_;
        // Channels of up to 8 bits (all but a few rare masks) are looked up, not divided.
        if (max_ < kTable)
            for (std::uint64_t v = 0; v <= max_; ++v) table_[v] = Scale(v);
    }
    bool Present() const { return max_ != 0; }
    std::uint8_t operator()(std::uint32_t Word) const {
        if (max_ == 0) return 0;
        const std::uint64_t v = (Word & mask_) >> shift_;
        return max_ < kTable ? table_[v] : Scale(v);
    }

private:
    static constexpr std::uint64_t kTable = 256;
    // 64 bits: a mask of 25 or more bits would overflow the product in 32.
    std::uint8_t Scale(std::uint64_t V) const {
        return static_cast<std::uint8_t>((V * 255 + max_ / 2) / max_);
    }

    std::uint32_t mask_ = 0;
    int shift_ = 0;
    std::uint64_t max_ = 0;
    std::uint8_t table_[kTable] = {};
};

}  // namespace plat::pixels
