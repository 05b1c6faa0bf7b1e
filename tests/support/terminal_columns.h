#pragma once
// How wide a line of help text is on a terminal.
#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// Columns a line of UTF-8 text takes on a terminal: two for CJK and full-width characters, one
// for ASCII and half-width katakana.
inline int Columns(const std::string& Text) {
    int n = 0;
    for (std::size_t i = 0; i < Text.size();) {
        const auto b = static_cast<unsigned char>(Text[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t c = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len && i + k < Text.size(); ++k)
            c = c << 6 | (static_cast<unsigned char>(Text[i + k]) & 0x3F);
        n += (c >= 0x1100 && !(c >= 0xFF61 && c <= 0xFF9F)) ? 2 : 1;
        i += len;
    }
    return n;
}

}  // namespace testsupport
