/*
 * Steps through JPEG markers: Next finds one, SegmentLength measures its segment, and the caller
 * skips that before searching on.
 */
#include "jpeg_picture/internal/markers.h"

#include <cstring>

namespace jpegpic {

bool MarkerWalker::Next() noexcept {
    while (next_ < size_) {
        const auto* ff = static_cast<const std::uint8_t*>(
            std::memchr(data_ + next_, kMarkerPrefix, size_ - next_));
        if (!ff) break;
        start_ = static_cast<std::size_t>(ff - data_);
        code_ = start_ + 1;
        while (code_ < size_ && data_[code_] == kMarkerPrefix) ++code_;
        if (code_ >= size_) break;
        next_ = code_ + 1;
        // FF 00 is a stuffed data byte, not a marker.
        if (data_[code_] != 0x00) return true;
    }
    next_ = size_;
    return false;
}

std::size_t MarkerWalker::SegmentLength() const noexcept {
    if (code_ + 3 > size_) return 0;
    const std::size_t length = std::size_t{data_[code_ + 1]} << 8 | data_[code_ + 2];
    // The length includes its own two bytes; 0 reports an invalid or cut-short segment.
    if (length < 2 || code_ + 1 + length > size_) return 0;
    return length;
}

}  // namespace jpegpic
