#pragma once
// Stand-ins for the few window-system calls the picture classes use: palettes, the display's
// colour depth and the tick count. Handles are opaque numbers naming entries in a process-wide
// table; a freed or unknown handle is refused, never dereferenced.
#include <cstdint>
#include <functional>
#include <vector>

namespace plat {

using HPALETTE = std::uint32_t;  // 0 is no palette
using HDC = std::uint32_t;
using HWND = std::uintptr_t;

struct PALETTEENTRY {
    std::uint8_t peRed, peGreen, peBlue, peFlags;
};

// Room for 256 entries, as the picture classes build it.
struct LOGPALETTE {
    std::uint16_t palVersion;
    std::uint16_t palNumEntries;
    PALETTEENTRY palPalEntry[256];
};

// 0 when the description has more than 256 entries (or none).
HPALETTE CreatePalette(const LOGPALETTE* LogPalette);
// Copies up to Count entries from StartIndex; gives the number copied (0 for an unknown handle).
// With Entries null gives the palette's entry count.
unsigned GetPaletteEntries(HPALETTE Palette, unsigned StartIndex, unsigned Count,
                           PALETTEENTRY* Entries);
// 256 entries: the 20 static colours, a 6x6x6 colour cube and grays.
HPALETTE CreateHalftonePalette(HDC DC);
// False for 0, a freed or an unknown handle.
bool DeleteObject(HPALETTE Object);
// A new handle with the same entries; 0 for 0 or an unknown handle.
HPALETTE CopyPalette(HPALETTE Palette);
bool IsPalette(HPALETTE Palette);
// Number of live palette handles (for leak checks in tests).
std::size_t LivePaletteCount();

// The display description answered by GetDeviceCaps.
inline constexpr int BITSPIXEL = 12;
inline constexpr int PLANES = 14;
struct DisplayDescription {
    int BitsPerPixel = 24;
    int Planes = 1;
};
void SetDisplayDescription(const DisplayDescription& Display);
DisplayDescription GetDisplayDescription();
HDC GetDC(HWND Window);
int ReleaseDC(HWND Window, HDC DC);
int GetDeviceCaps(HDC DC, int Index);

// Milliseconds of a monotonic clock, wrapping at 2^32. Tests may replace the clock;
// an empty function restores the real one.
std::uint32_t GetTickCount();
void SetTickSource(std::function<std::uint32_t()> Source);

}  // namespace plat
