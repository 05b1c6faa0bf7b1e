#include "picconv/progress_line.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace picconv {

namespace {

// Columns a UTF-8 text takes on a terminal: East Asian wide characters take two.
int DisplayWidth(std::uint32_t C) {
    if (C < 0x1100) return 1;
    const bool wide = C <= 0x115F || (C >= 0x2E80 && C <= 0xA4CF && C != 0x303F) ||
                      (C >= 0xAC00 && C <= 0xD7A3) || (C >= 0xF900 && C <= 0xFAFF) ||
                      (C >= 0xFE30 && C <= 0xFE4F) || (C >= 0xFF00 && C <= 0xFF60) ||
                      (C >= 0xFFE0 && C <= 0xFFE6) || (C >= 0x1F300 && C <= 0x1F64F) ||
                      (C >= 0x20000 && C <= 0x3FFFD);
    return wide ? 2 : 1;
}

struct Glyph {
    std::string bytes;
    int width;
};

std::vector<Glyph> Glyphs(const std::string& Value) {
    std::vector<Glyph> out;
    for (std::size_t i = 0; i < Value.size();) {
        const auto b = static_cast<unsigned char>(Value[i]);
        std::size_t n = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 1;
        if (i + n > Value.size()) n = 1;
        std::uint32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k)
            c = c << 6 | (static_cast<unsigned char>(Value[i + k]) & 0x3F);
        // Control bytes would move the cursor: shown as "?".
        if (c < 0x20 || c == 0x7F) out.push_back({"?", 1});
        else out.push_back({Value.substr(i, n), DisplayWidth(c)});
        i += n;
    }
    return out;
}

}  // namespace

// "[3/12] name", cut from the left of the name to fit in Columns - 1 columns, so that the line
// never wraps (a wrapped line cannot be cleared by returning to its start).
std::string ProgressLine(std::size_t Number, std::size_t Count, const std::string& Name,
                         int Columns) {
    const std::string prefix = "[" + std::to_string(Number) + "/" + std::to_string(Count) + "] ";
    const int room = std::max(Columns, 2) - 1 - static_cast<int>(prefix.size());
    if (room <= 0) return prefix.substr(0, static_cast<std::size_t>(std::max(Columns, 2) - 1));
    const std::vector<Glyph> glyphs = Glyphs(Name);
    int total = 0;
    for (const Glyph& g : glyphs) total += g.width;
    std::string shown;
    if (total <= room) {
        for (const Glyph& g : glyphs) shown += g.bytes;
        return prefix + shown;
    }
    int width = room >= 3 ? 3 : 0;  // "..."
    std::size_t first = glyphs.size();
    while (first > 0 && width + glyphs[first - 1].width <= room) width += glyphs[--first].width;
    shown = room >= 3 ? "..." : "";
    for (std::size_t k = first; k < glyphs.size(); ++k) shown += glyphs[k].bytes;
    return prefix + shown;
}

}  // namespace picconv
