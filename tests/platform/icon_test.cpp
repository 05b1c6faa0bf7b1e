// Icon files: the largest DIB entry is shown, composed with its mask or its own alpha; other
// entries are skipped; nothing usable is an EInvalidGraphic; an icon converts to nothing else.
#include <gtest/gtest.h>

#include "bmp_builder.h"
#include "platform/exceptions.h"
#include "platform/icon.h"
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
        {"entry size past the end", with32(14, 100000)},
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
