// Palette handles, the display description and the tick source.
#include <gtest/gtest.h>

#include "platform/gdi.h"

using namespace plat;

namespace {

// Builds a log whose entries can be worked out from their index: entry i has red i, green 255 - i
// and blue i * 3 modulo 256. The count is stored as given, but at most 256 entries are filled.
LOGPALETTE MakeLog(unsigned count) {
    LOGPALETTE log{};
    log.palVersion = 0x300;
    log.palNumEntries = static_cast<std::uint16_t>(count);
    for (unsigned i = 0; i < count && i < 256; ++i)
        log.palPalEntry[i] = {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 3), 0};
    return log;
}

}  // namespace

TEST(PaletteTest, CreateReadCopyDelete) {
    // The count before the test is the baseline, so palettes living elsewhere don't matter and a
    // leaked one shows at the end.
    const std::size_t live = LivePaletteCount();
    LOGPALETTE log = MakeLog(5);
    HPALETTE p = CreatePalette(&log);
    ASSERT_NE(p, 0u);
    EXPECT_TRUE(IsPalette(p));
    EXPECT_EQ(GetPaletteEntries(p, 0, 0, nullptr), 5u);
    PALETTEENTRY e[8] = {};
    EXPECT_EQ(GetPaletteEntries(p, 3, 8, e), 2u);  // clipped at the end
    // Reading began at entry 3, so e[0] is entry 3 and e[1] is entry 4, with green 255 - 4 = 251.
    EXPECT_EQ(e[0].peRed, 3);
    EXPECT_EQ(e[1].peGreen, 251);
    EXPECT_EQ(GetPaletteEntries(p, 5, 1, e), 0u);

    HPALETTE q = CopyPalette(p);
    ASSERT_NE(q, 0u);
    EXPECT_NE(q, p);
    EXPECT_TRUE(DeleteObject(p));
    EXPECT_EQ(GetPaletteEntries(q, 4, 1, e), 1u);  // the copy is independent
    // Entry 4 has blue 4 * 3 = 12, read from the copy after its source was deleted.
    EXPECT_EQ(e[0].peBlue, 12);
    EXPECT_TRUE(DeleteObject(q));
    EXPECT_EQ(LivePaletteCount(), live);
}

// A freed or made-up handle is refused by every call, never read.
TEST(PaletteTest, FreedAndUnknownHandlesAreRefused) {
    LOGPALETTE log = MakeLog(2);
    HPALETTE p = CreatePalette(&log);
    ASSERT_TRUE(DeleteObject(p));
    for (HPALETTE h : {p, HPALETTE{0}, HPALETTE{12345}, HPALETTE{0xFFFFFFFF}}) {
        PALETTEENTRY e[2];
        EXPECT_FALSE(IsPalette(h));
        EXPECT_FALSE(DeleteObject(h));
        EXPECT_EQ(GetPaletteEntries(h, 0, 2, e), 0u);
        EXPECT_EQ(GetPaletteEntries(h, 0, 0, nullptr), 0u);
        EXPECT_EQ(CopyPalette(h), 0u);
    }
    // A new palette never takes the freed handle's number.
    HPALETTE r = CreatePalette(&log);
    // If the number were reused, a stale copy of p would silently reach the new palette.
    EXPECT_NE(r, p);
    DeleteObject(r);
}

TEST(PaletteTest, EntryCountOutsideOneTo256IsRefused) {
    LOGPALETTE none = MakeLog(0), many = MakeLog(256);
    EXPECT_EQ(CreatePalette(&none), 0u);
    EXPECT_EQ(CreatePalette(nullptr), 0u);
    // Only the count changes; the log still has just 256 filled entries.
    many.palNumEntries = 257;
    EXPECT_EQ(CreatePalette(&many), 0u);
    many.palNumEntries = 256;
    HPALETTE p = CreatePalette(&many);
    EXPECT_EQ(GetPaletteEntries(p, 0, 0, nullptr), 256u);
    DeleteObject(p);
}

TEST(PaletteTest, HalftoneLayout) {
    HDC dc = GetDC(0);
    HPALETTE p = CreateHalftonePalette(dc);
    ReleaseDC(0, dc);
    PALETTEENTRY e[256];
    ASSERT_EQ(GetPaletteEntries(p, 0, 256, e), 256u);
    DeleteObject(p);
    auto rgb = [&](int i) {
        return std::make_tuple(int(e[i].peRed), int(e[i].peGreen), int(e[i].peBlue));
    };
    // The static colours at both ends.
    EXPECT_EQ(rgb(0), std::make_tuple(0, 0, 0));
    EXPECT_EQ(rgb(1), std::make_tuple(128, 0, 0));
    EXPECT_EQ(rgb(7), std::make_tuple(192, 192, 192));
    EXPECT_EQ(rgb(248), std::make_tuple(128, 128, 128));
    EXPECT_EQ(rgb(249), std::make_tuple(255, 0, 0));
    EXPECT_EQ(rgb(252), std::make_tuple(0, 0, 255));
    EXPECT_EQ(rgb(255), std::make_tuple(255, 255, 255));
    // Every colour of the 6x6x6 cube appears, and the rest of the middle is grays.
    int cube = 0, grays = 0;
    for (int i = 10; i < 246; ++i) {
        // The cube's six levels per channel are the multiples of 51 from 0 to 255. Indexes 10 to
        // 245 give 236 places: 216 for the cube and 20 for grays off it.
        bool onCube = e[i].peRed % 51 == 0 && e[i].peGreen % 51 == 0 && e[i].peBlue % 51 == 0;
        cube += onCube;
        grays += !onCube && e[i].peRed == e[i].peGreen && e[i].peGreen == e[i].peBlue;
    }
    EXPECT_EQ(cube, 216);
    EXPECT_EQ(grays, 20);
}

TEST(DisplayTest, DescriptionDefaultsTo24BitsOnePlaneAndIsSettable) {
    HDC dc = GetDC(0);
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 24);
    EXPECT_EQ(GetDeviceCaps(dc, PLANES), 1);
    SetDisplayDescription({4, 1});
    // The handle was taken before the change, so the answer follows the current description and
    // not one fixed at GetDC.
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES), 4);
    SetDisplayDescription({1, 4});
    EXPECT_EQ(GetDeviceCaps(dc, PLANES), 4);
    // The description outlives this test, so the default is put back.
    SetDisplayDescription({});
    EXPECT_EQ(GetDisplayDescription().BitsPerPixel, 24);
    EXPECT_EQ(ReleaseDC(0, dc), 1);
    EXPECT_EQ(ReleaseDC(0, dc), 0);
    EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 0);  // released: no answer
}

TEST(TickTest, ReplaceableSourceAndRealClock) {
    std::uint32_t now = 0xFFFFFF00u;
    SetTickSource([&] { return now; });
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    // The source captures now by reference, so this moves the clock: 0xFFFFFF00 + 0x200 leaves
    // 0x100 in 32 bits.
    now += 0x200;  // wraps at 2^32
    EXPECT_EQ(GetTickCount(), 0x100u);
    // An empty source brings the real clock back, before now, which the lambda refers to, goes out
    // of scope.
    SetTickSource({});
    std::uint32_t a = GetTickCount(), b = GetTickCount();
    // Unsigned subtraction stays right across a wrap: from 0xFFFFFFFF to 1 is 2.
    EXPECT_LE(static_cast<std::uint32_t>(b - a), 1000u);
}
