/*
 * Keeps two process-wide tables, one of palettes and one for the display, each behind its own
 * mutex. Callers hold plain numbers: a palette lives from the call that makes it until
 * DeleteObject, a DC from GetDC until ReleaseDC, and a number not in its table gets 0 or false.
 * Palette contents go in and out by copy, so no caller holds a pointer into the table. The display
 * side answers colour-depth queries from a stored description and gives the tick count from a
 * replaceable source or the steady clock.
 */
#include "platform/gdi.h"

#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

namespace plat {

namespace {

// Handles are never reused, so a freed handle stays unknown for the life of the process.
// Shared by every thread that makes pictures (picconv's workers each own theirs, but the table is
// one): every function below holds the lock for the whole of its look-up or change.
struct PaletteTable {
    std::mutex lock;
    std::unordered_map<HPALETTE, std::vector<PALETTEENTRY>> entries;
    HPALETTE next = 0x10000;
};

PaletteTable& Palettes() {
    static PaletteTable table;
    return table;
}

// Takes the table's lock itself, and std::mutex is not recursive, so a caller must not hold that
// lock. On wrap-around the counter returns to 0x10000, which keeps 0 free to mean failure.
HPALETTE AddPalette(std::vector<PALETTEENTRY> Entries) {
    auto& t = Palettes();
    std::lock_guard guard(t.lock);
    HPALETTE h = t.next++;
    if (t.next == 0) t.next = 0x10000;
    t.entries.emplace(h, std::move(Entries));
    return h;
}

}  // namespace

HPALETTE CreatePalette(const LOGPALETTE* LogPalette) {
    if (LogPalette == nullptr || LogPalette->palNumEntries == 0 || LogPalette->palNumEntries > 256)
        return 0;
    return AddPalette(std::vector<PALETTEENTRY>(
        LogPalette->palPalEntry, LogPalette->palPalEntry + LogPalette->palNumEntries));
}

unsigned GetPaletteEntries(HPALETTE Palette, unsigned StartIndex, unsigned Count,
                           PALETTEENTRY* Entries) {
    auto& t = Palettes();
    std::lock_guard guard(t.lock);
    auto it = t.entries.find(Palette);
    if (it == t.entries.end()) return 0;
    const auto& e = it->second;
    // Tested before StartIndex, so a count query succeeds whatever start is passed.
    if (Entries == nullptr) return static_cast<unsigned>(e.size());
    if (StartIndex >= e.size()) return 0;
    // The check above keeps the subtraction from wrapping. With 256 entries, StartIndex 250 and
    // Count 10, n is 6.
    unsigned n = std::min<unsigned>(Count, static_cast<unsigned>(e.size()) - StartIndex);
    for (unsigned i = 0; i < n; ++i) Entries[i] = e[StartIndex + i];
    return n;
}

// The DC is ignored. The order is fixed: 10 low colours, 216 cube colours, 20 grays and 10 high
// colours, 256 in all.
HPALETTE CreateHalftonePalette(HDC) {
    static const PALETTEENTRY kLow[10] = {{0, 0, 0, 0},      {128, 0, 0, 0},     {0, 128, 0, 0},
                                          {128, 128, 0, 0},  {0, 0, 128, 0},     {128, 0, 128, 0},
                                          {0, 128, 128, 0},  {192, 192, 192, 0}, {192, 220, 192, 0},
                                          {166, 202, 240, 0}};
    static const PALETTEENTRY kHigh[10] = {
        {255, 251, 240, 0}, {160, 160, 164, 0}, {128, 128, 128, 0}, {255, 0, 0, 0},
        {0, 255, 0, 0},     {255, 255, 0, 0},   {0, 0, 255, 0},     {255, 0, 255, 0},
        {0, 255, 255, 0},   {255, 255, 255, 0}};
    std::vector<PALETTEENTRY> e;
    e.reserve(256);
    e.insert(e.end(), kLow, kLow + 10);
    // Blue runs fastest, so a cube colour sits at 10 + 36r + 6g + b: r=1, g=2, b=3 is entry 61,
    // (51, 102, 153).
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                e.push_back({std::uint8_t(r * 51), std::uint8_t(g * 51), std::uint8_t(b * 51), 0});
    // Twenty grays that the cube's six levels leave out.
    for (int k = 1; k <= 20; ++k) {
        // Adding 10 rounds the division by 21 to nearest. The grays run from 12 (k=1) to 243
        // (k=20), so black and white are not repeated.
        auto v = static_cast<std::uint8_t>((k * 255 + 10) / 21);
        e.push_back({v, v, v, 0});
    }
    e.insert(e.end(), kHigh, kHigh + 10);
    return AddPalette(std::move(e));
}

bool DeleteObject(HPALETTE Object) {
    if (Object == 0) return false;
    auto& t = Palettes();
    std::lock_guard guard(t.lock);
    return t.entries.erase(Object) == 1;
}

HPALETTE CopyPalette(HPALETTE Palette) {
    // The entries are copied out in a scope of their own, so the lock is released before
    // AddPalette takes it again; holding it across that call would deadlock.
    std::vector<PALETTEENTRY> copy;
    {
        auto& t = Palettes();
        std::lock_guard guard(t.lock);
        auto it = t.entries.find(Palette);
        if (it == t.entries.end()) return 0;
        copy = it->second;
    }
    return AddPalette(std::move(copy));
}

bool IsPalette(HPALETTE Palette) {
    auto& t = Palettes();
    std::lock_guard guard(t.lock);
    return t.entries.count(Palette) == 1;
}

std::size_t LivePaletteCount() {
    auto& t = Palettes();
    std::lock_guard guard(t.lock);
    return t.entries.size();
}

// ---------------------------------------------------------------- display

namespace {

// Set at start-up (or by tests) and read from any thread afterwards; the lock also makes a read
// beside a test's change safe.
struct Display {
    std::mutex lock;
    DisplayDescription description;
    // The DCs given out by GetDC and not yet released; GetDeviceCaps answers only for these.
    std::set<HDC> live;
    HDC next = 1;
    std::function<std::uint32_t()> tickSource;
};

Display& TheDisplay() {
    static Display display;
    return display;
}

}  // namespace

void SetDisplayDescription(const DisplayDescription& Description) {
    auto& d = TheDisplay();
    std::lock_guard guard(d.lock);
    d.description = Description;
}

DisplayDescription GetDisplayDescription() {
    auto& d = TheDisplay();
    std::lock_guard guard(d.lock);
    return d.description;
}

HDC GetDC(HWND) {
    auto& d = TheDisplay();
    std::lock_guard guard(d.lock);
    HDC dc = d.next++;
    if (d.next == 0) d.next = 1;
    d.live.insert(dc);
    return dc;
}

int ReleaseDC(HWND, HDC DC) {
    auto& d = TheDisplay();
    std::lock_guard guard(d.lock);
    return d.live.erase(DC) == 1 ? 1 : 0;
}

int GetDeviceCaps(HDC DC, int Index) {
    auto& d = TheDisplay();
    std::lock_guard guard(d.lock);
    if (d.live.count(DC) == 0) return 0;
    switch (Index) {
        case BITSPIXEL: return d.description.BitsPerPixel;
        case PLANES: return d.description.Planes;
        default: return 0;
    }
}

// The source is copied under the lock but called after it is released, so it may call this file's
// display functions without deadlock.
std::uint32_t GetTickCount() {
    std::function<std::uint32_t()> source;
    {
        auto& d = TheDisplay();
        std::lock_guard guard(d.lock);
        source = d.tickSource;
    }
    if (source) return source();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The cast keeps the low 32 bits, so 4294967301 ms gives 5. Unsigned subtraction of two ticks
    // still gives the right interval across one wrap.
    return static_cast<std::uint32_t>(ms.count());
}

void SetTickSource(std::function<std::uint32_t()> Source) {
    auto& d = TheDisplay();
    std::lock_guard guard(d.lock);
    d.tickSource = std::move(Source);
}

}  // namespace plat
