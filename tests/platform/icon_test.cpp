// Icon files: the largest entry (DIB or PNG) is shown, a DIB composed with its mask or its own
// alpha; an entry cut short shows what it holds; nothing usable is an EInvalidGraphic; an icon
// converts to nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "bmp_builder.h"
#include "platform/exceptions.h"
#include "platform/icon.h"
#include "platform/limits.h"
#include "platform/memory_budget.h"
#include "tests/limits_scope.h"
#include "tests/support/bitmap_canvas.h"

using namespace plat;
using namespace bmptest;

namespace {

// One entry in DIB form: header with doubled height, table, XOR rows, AND mask rows (bottom first).
Bytes DibEntry(int W, int H, int Bits, const Bytes& XorRows, const Bytes& MaskRows,
               std::vector<std::array<std::uint8_t, 3>> Table = {}) {
    Dib d;
    d.Width = W;
    d.Height = 2 * H;
    d.Bits = static_cast<std::uint16_t>(Bits);
    d.Table = std::move(Table);
    d.ColorsUsed = static_cast<std::uint32_t>(d.Table.size());
    Bytes b = d.Info();
    b.insert(b.end(), XorRows.begin(), XorRows.end());
    b.insert(b.end(), MaskRows.begin(), MaskRows.end());
    return b;
}

struct Entry {
    int W, H;
    Bytes Data;
};

Bytes IconFile(const std::vector<Entry>& Entries, std::uint16_t Type = 1) {
    Bytes b;
    Put16(b, 0);
    Put16(b, Type);
    Put16(b, static_cast<std::uint32_t>(Entries.size()));
    std::uint32_t at = 6 + 16 * static_cast<std::uint32_t>(Entries.size());
    for (const Entry& e : Entries) {
        b.push_back(static_cast<std::uint8_t>(e.W));
        b.push_back(static_cast<std::uint8_t>(e.H));
        Put16(b, 0);
        Put16(b, 1);
        Put16(b, 32);
        Put32(b, static_cast<std::uint32_t>(e.Data.size()));
        Put32(b, at);
        at += static_cast<std::uint32_t>(e.Data.size());
    }
    for (const Entry& e : Entries) b.insert(b.end(), e.Data.begin(), e.Data.end());
    return b;
}

void LoadIcon(const Bytes& B, TIcon& Icon) {
    TMemoryStream s;
    Fill(s, B);
    Icon.LoadFromStream(&s);
}

struct Px {
    std::uint8_t B, G, R, A;
    friend bool operator==(const Px&, const Px&) = default;
};
Px At(const TIcon& I, int X, int Y) {
    const std::uint8_t* p = I.Image().ScanLine(Y) + 4 * std::ptrdiff_t{X};
    return {p[0], p[1], p[2], p[3]};
}

// 2 x 2 at 24 bits: top row red, green; bottom row blue, white. Mask: top-left transparent.
Entry Rgb2x2() {
    const Bytes xorRows = {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};
    const Bytes mask = {0x00, 0, 0, 0, 0x80, 0, 0, 0};
    return {2, 2, DibEntry(2, 2, 24, xorRows, mask)};
}
// 1 x 1 at 1 bit.
Entry Mono1x1() {
    return {1, 1, DibEntry(1, 1, 1, {0x80, 0, 0, 0}, {0, 0, 0, 0}, {{0, 0, 0}, {9, 9, 9}})};
}
// A PNG entry that claims to be larger: skipped.
Entry Png48() { return {48, 48, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13}}; }

}  // namespace

// The largest DIB entry is shown (PNG entries skipped), as 32 bits with alpha from its mask.
TEST(Icon, ShowsTheLargestDibEntryWithItsMask) {
    TIcon icon;
    LoadIcon(IconFile({Mono1x1(), Png48(), Rgb2x2()}), icon);
    ASSERT_EQ(icon.Width(), 2);
    ASSERT_EQ(icon.Height(), 2);
    EXPECT_FALSE(icon.Empty());
    EXPECT_EQ(icon.Image().PixelFormat(), pf32bit);
    EXPECT_EQ(At(icon, 0, 0), (Px{0, 0, 255, 0}));
    EXPECT_EQ(At(icon, 1, 0), (Px{0, 255, 0, 255}));
    EXPECT_EQ(At(icon, 0, 1), (Px{255, 0, 0, 255}));
    EXPECT_EQ(At(icon, 1, 1), (Px{255, 255, 255, 255}));
}

// A 32-bit entry brings its own alpha; when every alpha byte is 0 the mask decides.
TEST(Icon, ThirtyTwoBitEntriesUseTheirAlphaWhenThereIsAny) {
    const Bytes mask = {0x40, 0, 0, 0};  // second pixel transparent
    TIcon icon;
    LoadIcon(IconFile({{2, 1, DibEntry(2, 1, 32, {1, 2, 3, 0x80, 4, 5, 6, 0x10}, mask)}}, 2), icon);
    EXPECT_EQ(At(icon, 0, 0), (Px{1, 2, 3, 0x80}));
    EXPECT_EQ(At(icon, 1, 0), (Px{4, 5, 6, 0x10}));
    LoadIcon(IconFile({{2, 1, DibEntry(2, 1, 32, {1, 2, 3, 0, 4, 5, 6, 0}, mask)}}), icon);
    EXPECT_EQ(At(icon, 0, 0), (Px{1, 2, 3, 255}));
    EXPECT_EQ(At(icon, 1, 0), (Px{4, 5, 6, 0}));
}

// A file made by another program (ImageMagick: 32 x 32 and 16 x 16 entries of 32 bits).
TEST(Icon, StoredFileOpens) {
    TIcon icon;
    icon.LoadFromFile(std::string(PICVIEW_SOURCE_DIR) +
                      "/tests/data/icon-32-and-16-red-square-blue-centre.ico");
    ASSERT_EQ(icon.Width(), 32);
    EXPECT_EQ(At(icon, 0, 0).A, 0);
    EXPECT_EQ(At(icon, 5, 5), (Px{0, 0, 255, 255}));
    EXPECT_EQ(At(icon, 15, 15), (Px{255, 0, 0, 255}));

    TBitmap target;
    target.Allocate(32, 32, pf24bit);
    testsupport::TBitmapCanvas canvas(target);
    canvas.StretchDraw(Rect(0, 0, 32, 32), &icon);
    EXPECT_EQ(target.PixelRGB(15, 15), (TRGB{0, 0, 255}));
}

// Without a usable entry: EInvalidGraphic "ｱｲｺﾝｲﾒｰｼﾞが不正です", the icon unchanged.
TEST(Icon, NoUsableEntryIsRefused) {
    const Bytes good = IconFile({Rgb2x2()});
    auto with16 = [&](std::size_t At, std::uint32_t V) {
        Bytes b = good;
        Set16(b, At, V);
        return b;
    };
    auto with32 = [&](std::size_t At, std::uint32_t V) {
        Bytes b = good;
        Set32(b, At, V);
        return b;
    };
    struct Case {
        const char* Name;
        Bytes File;
    } cases[] = {
        {"empty", {}},
        {"shorter than the directory header", {0, 0, 1}},
        {"reserved not 0", with16(0, 1)},
        {"type 3", with16(2, 3)},
        {"no entries", with16(4, 0)},
        {"directory past the end", with16(4, 200)},
        {"only PNG", IconFile({Png48()})},
        {"entry offset past the end", with32(18, 100000)},
        {"entry header not a DIB", with32(22, 77)},
        {"entry of 2 bits", with16(22 + 14, 2)},
        {"entry far too large", with32(22 + 4, 5000)},
    };
    TIcon icon;
    LoadIcon(good, icon);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            LoadIcon(c.File, icon);
            ADD_FAILURE() << "no error";
        } catch (const EInvalidGraphic& e) {
            EXPECT_EQ(e.Message(), msg::SInvalidIcon);
        }
        EXPECT_EQ(icon.Width(), 2);
    }
}

// An icon goes only into another icon; saving writes the bytes as loaded; its size is fixed.
TEST(Icon, AssignSaveAndSize) {
    const Bytes file = IconFile({Mono1x1(), Rgb2x2()});
    TIcon icon;
    LoadIcon(file, icon);

    TBitmap bitmap;
    try {
        bitmap.Assign(&icon);
        ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "TIcon を TBitmap に代入することはできません");
    }

    TIcon copy;
    copy.Assign(&icon);
    EXPECT_EQ(copy.Width(), 2);
    EXPECT_EQ(At(copy, 1, 0), At(icon, 1, 0));
    TMemoryStream out;
    copy.SaveToStream(&out);
    EXPECT_EQ(Contents(out), file);

    EXPECT_NO_THROW(icon.SetWidth(2));
    EXPECT_THROW(icon.SetWidth(3), EInvalidGraphicOperation);
    EXPECT_THROW(icon.SetHeight(1), EInvalidGraphicOperation);
}

namespace {

Bytes DataFile(const std::string& Name) {
    std::ifstream in(std::string(PICVIEW_SOURCE_DIR) + "/tests/data/icon/" + Name,
                     std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The picture of tests/data/icon/make.sh at (X, Y) of a Side x Side picture.
Px Drawn(int X, int Y) {
    return {128, static_cast<std::uint8_t>(Y * 4 % 256), static_cast<std::uint8_t>(X * 4 % 256),
            static_cast<std::uint8_t>(X < 8 && Y < 8 ? 0 : 255)};
}

// Pixels that differ from the drawn picture, among the rows given.
int DifferFromDrawn(const TIcon& I, int Rows) {
    int wrong = 0;
    for (int y = 0; y < Rows; ++y)
        for (int x = 0; x < I.Image().Width(); ++x) wrong += !(At(I, x, y) == Drawn(x, y));
    return wrong;
}

// 16 x 16 at 24 or 32 bits, every pixel the same; no mask bit set.
Entry DibSolid(int Bits, std::uint8_t Blue) {
    Bytes xorRows;
    for (int k = 0; k < 16 * 16; ++k) {
        xorRows.insert(xorRows.end(), {Blue, 0, 0});
        if (Bits == 32) xorRows.push_back(255);
    }
    return {16, 16, DibEntry(16, 16, Bits, xorRows, Bytes(std::size_t{16} * 4, 0))};
}

Entry PngEntry(const Bytes& Data, int Side) { return {Side & 0xFF, Side & 0xFF, Data}; }

}  // namespace

// Icons that Pillow writes (every one of its entries is PNG data) open as drawn.
TEST(Icon, PngEntriesOfPillowOpen) {
    TIcon icon;
    LoadIcon(DataFile("pillow-48-red.ico"), icon);
    ASSERT_EQ(icon.Width(), 48);
    ASSERT_EQ(icon.Height(), 48);
    EXPECT_EQ(icon.Image().PixelFormat(), pf32bit);
    int notRed = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) notRed += !(At(icon, x, y) == Px{0, 0, 255, 255});
    EXPECT_EQ(notRed, 0);

    LoadIcon(DataFile("pillow-64-three-sizes.ico"), icon);
    ASSERT_EQ(icon.Width(), 64);
    EXPECT_EQ(DifferFromDrawn(icon, 64), 0);
    EXPECT_EQ(icon.MissingRows(), 0);
    EXPECT_FALSE(icon.LargerEntryUnreadable());

    TBitmap target;
    target.Allocate(64, 64, pf24bit);
    testsupport::TBitmapCanvas canvas(target);
    canvas.StretchDraw(Rect(0, 0, 64, 64), &icon);
    EXPECT_EQ(target.PixelRGB(40, 20), (TRGB{160, 80, 128}));
}

// Every PNG colour type, depth and interlacing shows the pixels Pillow decodes
// (tests/data/icon/kinds.tsv).
TEST(Icon, EveryKindOfPngEntry) {
    std::istringstream table(std::string(
        reinterpret_cast<const char*>(DataFile("kinds.tsv").data()), DataFile("kinds.tsv").size()));
    int rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::string name = line.substr(0, line.find('\t'));
        const std::string hash = line.substr(line.find('\t') + 1);
        SCOPED_TRACE(name);
        ++rows;
        TIcon icon;
        ASSERT_NO_THROW(LoadIcon(IconFile({PngEntry(DataFile(name), 16)}), icon));
        ASSERT_EQ(icon.Width(), 16);
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                const Px p = At(icon, x, y);
                for (const std::uint8_t v : {p.R, p.G, p.B, p.A}) h = (h ^ v) * 0x100000001b3ull;
            }
        }
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
        EXPECT_EQ(text, hash);
        EXPECT_EQ(icon.MissingRows(), 0);
    }
    EXPECT_EQ(rows, 7);
}

// PNG and DIB entries are chosen alike: the largest, then the deepest, then the first; a larger
// one that cannot be read leaves the next, and says so.
TEST(Icon, PngAndDibEntriesAreChosenAlike) {
    const Bytes rgba = DataFile("kind-rgba.png"), rgb = DataFile("kind-rgb.png");
    Bytes broken = DataFile("pillow-64-three-sizes.ico");  // its 64 x 64 entry, data spoilt
    broken.erase(broken.begin(), broken.begin() + Le32(broken.data() + 6 + 32 + 12));
    for (std::size_t k = 41; k < broken.size() - 12; ++k) broken[k] ^= 0x5A;
    Bytes huge = rgba;
    Set32(huge, 16, 0x07D00000);  // width 2000, big-endian: past what an icon may be
    struct Case {
        const char* Name;
        std::vector<Entry> Entries;
        int Width;
        Px TopLeft;
        bool LargerUnreadable;
    } cases[] = {
        {"larger PNG over a DIB", {Rgb2x2(), PngEntry(rgba, 16)}, 16, Drawn(0, 0), false},
        {"deeper DIB over a PNG", {PngEntry(rgb, 16), DibSolid(32, 7)}, 16, {7, 0, 0, 255}, false},
        {"deeper PNG over a DIB",
         {DibSolid(24, 7), PngEntry(DataFile("kind-gray.png"), 16), PngEntry(rgba, 16)},
         16,
         Drawn(0, 0),
         false},
        {"same depth: the first", {PngEntry(rgba, 16), DibSolid(32, 7)}, 16, Drawn(0, 0), false},
        {"same depth: the first DIB",
         {DibSolid(32, 7), PngEntry(rgba, 16)},
         16,
         {7, 0, 0, 255},
         false},
        {"spoilt larger PNG", {Rgb2x2(), PngEntry(broken, 64)}, 2, {0, 0, 255, 0}, true},
        {"PNG of 2000 pixels", {PngEntry(huge, 0), Rgb2x2()}, 2, {0, 0, 255, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TIcon icon;
        ASSERT_NO_THROW(LoadIcon(IconFile(c.Entries), icon));
        EXPECT_EQ(icon.Width(), c.Width);
        EXPECT_EQ(At(icon, 0, 0), c.TopLeft);
        EXPECT_EQ(icon.LargerEntryUnreadable(), c.LargerUnreadable);
    }
}

// An entry that the file's end cuts short shows what it holds and counts the rows it lacks: a
// DIB's image rows (then its mask's), a PNG's rows; an entry whose size runs past the end of the
// file but whose data is all there lacks nothing.
TEST(Icon, EntryCutShortShowsWhatItHolds) {
    const auto cut = [](Bytes B, std::size_t Drop) {
        B.resize(B.size() - Drop);
        return B;
    };
    const Bytes rgb = IconFile({Rgb2x2()});  // 2 rows of 8 bytes, then 2 mask rows of 4
    Bytes claimsMore = rgb;
    Set32(claimsMore, 6 + 8, 100000);
    struct Case {
        const char* Name;
        Bytes File;
        std::int64_t Missing;
    } cases[] = {
        {"DIB: the top image row", cut(rgb, 4 + 4 + 3), 1},
        {"DIB: the top mask row", cut(rgb, 2), 1},
        {"DIB: the whole mask", cut(rgb, 8), 2},
        {"DIB: size past the end, data all there", claimsMore, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TIcon icon;
        ASSERT_NO_THROW(LoadIcon(c.File, icon));
        EXPECT_EQ(icon.Width(), 2);
        EXPECT_EQ(icon.MissingRows(), c.Missing);
        EXPECT_EQ(At(icon, 0, 1), (Px{255, 0, 0, 255}));  // the bottom row is always there
    }

    // Pillow's 64 x 64 entry is the file's last: cut inside its pixel data, it still wins over
    // the complete smaller entries and shows its top rows as drawn.
    const Bytes pillow = DataFile("pillow-64-three-sizes.ico");
    TIcon icon;
    ASSERT_NO_THROW(LoadIcon(cut(pillow, 30), icon));
    ASSERT_EQ(icon.Width(), 64);
    EXPECT_GT(icon.MissingRows(), 0);
    EXPECT_LT(icon.MissingRows(), 64);
    EXPECT_EQ(DifferFromDrawn(icon, static_cast<int>(64 - icon.MissingRows())), 0);
    EXPECT_EQ(At(icon, 5, 63), (Px{0, 0, 0, 0}));
}

// A PNG entry's pixels and libpng's own working memory are charged to the budget before they
// are allocated, and given back.
TEST(Icon, PngEntryStaysWithinTheMemoryBudget) {
    const Bytes file = DataFile("pillow-64-three-sizes.ico");
    const std::uint64_t before = MemoryInUse();
    {
        testsupport::LimitsScope limits;
        limits->MaxPixelBytes = 64 * 64 * 4 - 1;  // the 64 x 64 entry does not fit
        TIcon icon;
        EXPECT_THROW(LoadIcon(file, icon), EOutOfMemory);
    }
    {
        // Room for the file and the 64 x 64 pixels (16 KiB and a row), not for libpng's own
        // buffers and inflate window besides.
        testsupport::LimitsScope limits;
        limits->MaxMemory = before + file.size() + std::uint64_t{24} * 1024;
        TIcon icon;
        EXPECT_THROW(LoadIcon(file, icon), EOutOfMemory);
    }
    {
        TIcon icon;
        LoadIcon(file, icon);
        EXPECT_EQ(icon.Width(), 64);
    }
    EXPECT_EQ(MemoryInUse(), before);
}
