// Encoding a bitmap into JPEG data: the bytes against cjpeg's, the header and tables, gray and
// progressive output, row order, notifications, cancel and failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/gdi.h"
#include "platform/limits.h"
#include "tests/jpeg_picture/fixtures.h"
#include "tests/limits_scope.h"
#include "tests/support/le_bytes.h"

namespace {

using jpegpic::TJPEGHeader;
using jpegpic::TJPEGImage;
using jtest::Bytes;
using plat::TBitmap;

// --- bitmaps of known pixels ---

std::unique_ptr<TBitmap> Make24(int w, int h, bool topDown,
                                const jtest::PixelFn& pixel = jtest::Gradient) {
    auto b = std::make_unique<TBitmap>();
    b->Allocate(w, h, plat::pf24bit, topDown);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* p = b->ScanLine(y);
        for (int x = 0; x < w; ++x, p += 3) {
            const jtest::Rgb c = pixel(x, y);
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    }
    return b;
}

plat::HPALETTE MakePalette(const std::vector<jtest::Rgb>& colours) {
    plat::LOGPALETTE lp{};
    lp.palVersion = 0x300;
    lp.palNumEntries = static_cast<std::uint16_t>(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i)
        lp.palPalEntry[i] = {colours[i].r, colours[i].g, colours[i].b, 0};
    return plat::CreatePalette(&lp);
}

// An 8-bit bitmap: index(x, y) into the given palette.
std::unique_ptr<TBitmap> Make8(int w, int h, const std::vector<jtest::Rgb>& palette,
                               const std::function<int(int, int)>& index) {
    auto b = std::make_unique<TBitmap>();
    b->Allocate(w, h, plat::pf8bit);
    b->SetPalette(MakePalette(palette));
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b->ScanLine(y);
        for (int x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>(index(x, y));
    }
    return b;
}

// A 1-bit bitmap of two colours: bit(x, y) picks the entry.
std::unique_ptr<TBitmap> Make1(int w, int h, jtest::Rgb c0, jtest::Rgb c1,
                               const std::function<bool(int, int)>& bit) {
    auto b = std::make_unique<TBitmap>();
    b->Allocate(w, h, plat::pf1bit);
    b->SetPalette(MakePalette({c0, c1}));
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b->ScanLine(y);
        for (int x = 0; x < w; ++x)
            if (bit(x, y)) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    return b;
}

std::vector<jtest::Rgb> ColourPalette() {
    std::vector<jtest::Rgb> p;
    p.reserve(256);
    for (int i = 0; i < 256; ++i)
        p.push_back({static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(255 - i),
                     static_cast<std::uint8_t>((i * 91) ^ 0x5a)});
    return p;
}

std::vector<jtest::Rgb> GrayPalette() {
    std::vector<jtest::Rgb> p;
    p.reserve(256);
    for (int i = 0; i < 256; ++i)
        p.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                     static_cast<std::uint8_t>(i)});
    return p;
}

// --- the comparison input: an uncompressed bottom-up BMP with a 40-byte header ---

using testsupport::Put16;
using testsupport::Put32;

Bytes BmpHeaders(int w, int h, int bits, int colours) {
    const std::uint32_t rowBytes = ((static_cast<std::uint32_t>(w) * bits + 31) / 32) * 4;
    const std::uint32_t offBits = 14 + 40 + 4 * colours;
    Bytes b;
    b.push_back('B');
    b.push_back('M');
    Put32(b, offBits + rowBytes * h);
    Put32(b, 0);
    Put32(b, offBits);
    Put32(b, 40);
    Put32(b, static_cast<std::uint32_t>(w));
    Put32(b, static_cast<std::uint32_t>(h));  // positive: bottom row first
    Put16(b, 1);
    Put16(b, static_cast<unsigned>(bits));
    Put32(b, 0);  // BI_RGB
    Put32(b, rowBytes * h);
    Put32(b, 0);  // resolution fields 0: cjpeg then writes densities 1 and 1, unit 0
    Put32(b, 0);
    Put32(b, static_cast<std::uint32_t>(colours));
    Put32(b, 0);
    return b;
}

void PadRow(Bytes& b, std::size_t rowStart) {
    while ((b.size() - rowStart) % 4) b.push_back(0);
}

// Any bitmap as the 24-bit BMP of its colours.
Bytes Bmp24Of(const TBitmap& bmp) {
    const int w = bmp.Width(), h = bmp.Height();
    Bytes b = BmpHeaders(w, h, 24, 0);
    for (int y = h - 1; y >= 0; --y) {
        const std::size_t start = b.size();
        for (int x = 0; x < w; ++x) {
            const plat::TRGB c = bmp.PixelRGB(x, y);
            b.push_back(c.B);
            b.push_back(c.G);
            b.push_back(c.R);
        }
        PadRow(b, start);
    }
    return b;
}

// An 8-bit bitmap as an 8-bit BMP with its colour table.
Bytes Bmp8Of(TBitmap& bmp) {
    const int w = bmp.Width(), h = bmp.Height();
    plat::PALETTEENTRY entries[256]{};
    const unsigned n = plat::GetPaletteEntries(bmp.GetPalette(), 0, 256, entries);
    Bytes b = BmpHeaders(w, h, 8, static_cast<int>(n));
    for (unsigned i = 0; i < n; ++i) {
        b.push_back(entries[i].peBlue);
        b.push_back(entries[i].peGreen);
        b.push_back(entries[i].peRed);
        b.push_back(0);
    }
    const TBitmap& rows = bmp;
    for (int y = h - 1; y >= 0; --y) {
        const std::size_t start = b.size();
        const std::uint8_t* row = rows.ScanLine(y);
        b.insert(b.end(), row, row + w);
        PadRow(b, start);
    }
    return b;
}

struct Settings {
    int quality = 90;
    bool gray = false;
    bool progressive = false;
};

// What cjpeg writes from the BMP under the settings; empty when it failed.
Bytes Cjpeg(const Bytes& bmp, const Settings& s) {
    jtest::TempDir dir;
    const std::string in = dir.Write("in.bmp", bmp);
    std::vector<std::string> argv{"cjpeg", "-quality", std::to_string(s.quality), "-baseline"};
    if (s.gray) argv.push_back("-grayscale");
    if (s.progressive) argv.push_back("-progressive");
    argv.push_back(in);
    const jtest::ProcessResult r = jtest::RunProcess(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0 ? r.out : Bytes{};
}

void Apply(TJPEGImage& j, const Settings& s) {
    j.EncodeQuality = static_cast<std::uint8_t>(s.quality);
    j.SetGrayscaleMode(s.gray);
    j.MultiScan = s.progressive;
}

// A picture holding only the bitmap, with the settings applied.
std::unique_ptr<TJPEGImage> BitmapPicture(TBitmap& bmp, const Settings& s = {}) {
    auto j = std::make_unique<TJPEGImage>();
    Apply(*j, s);  // before the bitmap: the gray setter drops a bitmap
    j->Assign(&bmp);
    return j;
}

Bytes Encode(TBitmap& bmp, const Settings& s = {}) {
    auto j = BitmapPicture(bmp, s);
    return jtest::SaveBytes(*j);
}

// --- reading the encoded data back by its markers ---

struct Markers {
    int sof = -1;  // 0xC0 baseline, 0xC2 progressive
    int components = 0;
    int scans = 0;
    std::vector<std::vector<int>> tables;  // DQT entries, one vector per table
};

Markers ReadMarkers(const Bytes& d) {
    Markers m;
    std::size_t i = 2;
    while (i + 4 <= d.size() && d[i] == 0xFF) {
        const int code = d[i + 1];
        const std::size_t len = (d[i + 2] << 8) | d[i + 3];
        const std::size_t body = i + 4, end = i + 2 + len;
        if (end > d.size()) break;
        if (code == 0xDB) {
            for (std::size_t p = body; p < end;) {
                const bool wide = d[p] >> 4;
                ++p;
                std::vector<int> t;
                for (int k = 0; k < 64; ++k, p += wide ? 2 : 1)
                    t.push_back(wide ? (d[p] << 8) | d[p + 1] : d[p]);
                m.tables.push_back(t);
            }
        } else if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            m.sof = code;
            m.components = d[body + 5];
        } else if (code == 0xDA) {
            break;  // entropy-coded data follows; SOS markers are counted below
        }
        i = end;
    }
    // In entropy-coded data 0xFF is followed by 0x00 or a restart marker, never by 0xDA.
    for (std::size_t k = 0; k + 1 < d.size(); ++k)
        if (d[k] == 0xFF && d[k + 1] == 0xDA) ++m.scans;
    return m;
}

bool HaveCjpeg() { return jtest::HaveTool("cjpeg"); }

// --- the bytes equal cjpeg's ---

struct CjpegCase {
    const char* name;
    std::function<std::unique_ptr<TBitmap>()> make;
    bool asBmp8;  // give cjpeg the 8-bit file with its colour table (else the 24-bit equivalent)
    Settings settings;
};

// Byte-for-byte equality with cjpeg for the same picture: 24-bit, palette and 1-bit sources, odd
// sizes and 1x1, gray and progressive output.
TEST(EncodeBitmap, BytesEqualCjpegFromTheSamePicture) {
    REQUIRE_TEST_INPUT(HaveCjpeg(), "program cjpeg (libjpeg-turbo-progs)");
    const std::vector<CjpegCase> cases = {
        {"24-bit 64x48", [] { return Make24(64, 48, false); }, false, {}},
        {"24-bit odd 37x23", [] { return Make24(37, 23, false); }, false, {}},
        {"24-bit 1x1",
         [] { return Make24(1, 1, false, [](int, int) {
                  return jtest::Rgb{200, 30, 90};
              }); },
         false,
         {}},
        {"24-bit 1x17", [] { return Make24(1, 17, false); }, false, {}},
        {"8-bit colour palette 19x13",
         [] {
             return Make8(19, 13, ColourPalette(),
                          [](int x, int y) { return (x * 7 + y * 13) & 255; });
         },
         true,
         {}},
        {"1-bit two colours 33x9",
         [] {
             return Make1(33, 9, {10, 40, 160}, {250, 180, 20},
                          [](int x, int y) { return ((x / 3) + y) % 2 == 1; });
         },
         false,
         {}},
        {"gray 41x29", [] { return Make24(41, 29, false); }, false, {90, true, false}},
        {"progressive 45x31", [] { return Make24(45, 31, false); }, false, {90, false, true}},
        {"gray progressive 1-bit 17x5",
         [] {
             return Make1(17, 5, {0, 0, 0}, {255, 255, 255},
                          [](int x, int y) { return (x + y) % 3 == 0; });
         },
         false,
         {90, true, true}},
        {"quality 50 top-down 24x40",
         [] { return Make24(24, 40, true, jtest::Checker); },
         false,
         {50, false, false}},
    };
    for (const CjpegCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto bmp = c.make();
        const Bytes ours = Encode(*bmp, c.settings);
        const Bytes theirs = Cjpeg(c.asBmp8 ? Bmp8Of(*bmp) : Bmp24Of(*bmp), c.settings);
        EXPECT_FALSE(theirs.empty());
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
    }
}

// cjpeg makes one gray component from an all-gray palette; ours stays three-component and
// decodes to the same gray picture.
TEST(EncodeBitmap, GrayPaletteBitmapDecodesLikeCjpegsGrayFile) {
    REQUIRE_TEST_INPUT(HaveCjpeg(), "program cjpeg (libjpeg-turbo-progs)");
    auto bmp = Make8(40, 24, GrayPalette(), [](int x, int y) { return (x * 6 + y * 3) & 255; });
    const Bytes ours = Encode(*bmp);
    const Bytes theirs = Cjpeg(Bmp8Of(*bmp), {});
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ReadMarkers(ours).components, 3);
    EXPECT_EQ(ReadMarkers(theirs).components, 1);
    const jtest::Decoded a = jtest::DecodeReference(ours);
    const jtest::Decoded b = jtest::DecodeReference(theirs);
    ASSERT_EQ(a.width, 40);
    ASSERT_EQ(a.height, 24);
    ASSERT_EQ(a.components, 3);
    ASSERT_EQ(b.components, 1);
    ASSERT_EQ(b.pixels.size() * 3, a.pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i / 3]));
    EXPECT_LE(worst, 2);
}

// --- what the data holds, without the reference tool ---

// SOI, then the JFIF APP0 segment as cjpeg writes it from a BMP with zero resolution fields.
TEST(EncodeBitmap, StartsWithSoiAndJfifApp0) {
    auto bmp = Make24(5, 3, false);
    const Bytes d = Encode(*bmp);
    const Bytes expected = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                            0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    ASSERT_GE(d.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d.begin()));
    EXPECT_EQ(d[d.size() - 2], 0xFF);
    EXPECT_EQ(d[d.size() - 1], 0xD9);
}

// Default settings give one baseline scan of three components with 8-bit tables.
TEST(EncodeBitmap, DefaultsGiveBaselineThreeComponents) {
    auto bmp = Make24(20, 20, false);
    auto j = BitmapPicture(*bmp);
    const Bytes d = jtest::SaveBytes(*j);
    const Markers m = ReadMarkers(d);
    EXPECT_EQ(m.sof, 0xC0);
    EXPECT_EQ(m.components, 3);
    EXPECT_EQ(m.scans, 1);
    EXPECT_EQ(m.tables.size(), 2u);
    EXPECT_FALSE(j->SharedData()->IsGray);
    EXPECT_EQ(j->SharedData()->ImageWidth, 20);
    EXPECT_EQ(j->SharedData()->ImageHeight, 20);
}

// Quality scales the tables: 100 gives all 1, 1 gives all 255 (force-baseline caps them).
TEST(EncodeBitmap, QualityExtremesGiveFlatTables) {
    auto bmp = Make24(16, 16, false);
    for (const auto& [quality, entry] : {std::pair{100, 1}, std::pair{1, 255}}) {
        SCOPED_TRACE(quality);
        const Markers m = ReadMarkers(Encode(*bmp, {quality, false, false}));
        EXPECT_EQ(m.tables.size(), 2u);
        for (const auto& t : m.tables)
            EXPECT_TRUE(
                std::all_of(t.begin(), t.end(), [want = entry](int v) { return v == want; }));
    }
}

// Gray: one component, IsGray set, and a later header read sees a gray picture.
TEST(EncodeBitmap, GrayscaleModeGivesOneComponentAndIsGray) {
    auto bmp = Make24(30, 10, false);
    auto j = BitmapPicture(*bmp, {90, true, false});
    const Bytes d = jtest::SaveBytes(*j);
    EXPECT_TRUE(j->SharedData()->IsGray);
    const Markers m = ReadMarkers(d);
    EXPECT_EQ(m.components, 1);
    EXPECT_EQ(m.tables.size(), 1u);
    auto reread = jtest::LoadJpeg(d);
    EXPECT_TRUE(reread->SharedData()->IsGray);
    EXPECT_EQ(reread->Width(), 30);
    EXPECT_EQ(reread->Height(), 10);
}

// MultiScan: progressive data, which a header read reports as multi-scan.
TEST(EncodeBitmap, MultiScanGivesProgressiveData) {
    auto bmp = Make24(30, 10, false);
    const Bytes d = Encode(*bmp, {90, false, true});
    const Markers m = ReadMarkers(d);
    EXPECT_EQ(m.sof, 0xC2);
    EXPECT_GT(m.scans, 1);
    EXPECT_TRUE(jtest::LoadJpeg(d)->MultiScan);
    EXPECT_FALSE(jtest::LoadJpeg(Encode(*bmp))->MultiScan);
}

// Encoded data keeps its header as loading the same bytes reads it.
TEST(EncodeBitmap, EncodedDataKeepsItsHeader) {
    auto bmp = Make24(30, 10, false);
    for (const Settings s : {Settings{}, Settings{90, true, true}}) {
        SCOPED_TRACE(s.gray ? "gray progressive" : "colour");
        auto j = BitmapPicture(*bmp, s);
        const Bytes d = jtest::SaveBytes(*j);
        const TJPEGHeader& h = j->SharedData()->Header;
        const auto reread = jtest::LoadJpeg(d);
        const TJPEGHeader& loaded = reread->SharedData()->Header;
        EXPECT_TRUE(h.Read);
        EXPECT_EQ(h.Width, 30);
        EXPECT_EQ(h.Height, 10);
        EXPECT_EQ(h.ColorSpace, loaded.ColorSpace);
        EXPECT_EQ(h.Components, loaded.Components);
        EXPECT_EQ(h.HSampling[0], loaded.HSampling[0]);
        EXPECT_EQ(h.VSampling[0], loaded.VSampling[0]);
        EXPECT_EQ(h.Progressive, s.progressive);
        EXPECT_EQ(h.MultiScan, loaded.MultiScan);
    }
}

// The same picture stored top row first and bottom row first gives the same data.
TEST(EncodeBitmap, TopDownAndBottomUpGiveTheSameData) {
    for (const Settings s : {Settings{}, Settings{90, true, false}}) {
        SCOPED_TRACE(s.gray ? "gray" : "colour");
        auto up = Make24(23, 17, false);
        auto down = Make24(23, 17, true);
        EXPECT_TRUE(down->TopDown());
        EXPECT_FALSE(up->TopDown());
        const Bytes a = Encode(*up, s);
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == Encode(*down, s));
    }
}

// 1x1 decodes to one pixel of about its colour; palette and 1-bit sources use their palette's
// colours (blocks large enough for the lossy coding to keep them).
TEST(EncodeBitmap, SmallAndIndexedSourcesDecodeToTheirColours) {
    auto one = Make24(1, 1, false, [](int, int) { return jtest::Rgb{200, 30, 90}; });
    const jtest::Decoded d1 = jtest::DecodeReference(Encode(*one));
    ASSERT_EQ(d1.width, 1);
    ASSERT_EQ(d1.height, 1);
    EXPECT_NEAR(d1.pixels[0], 200, 6);
    EXPECT_NEAR(d1.pixels[1], 30, 6);
    EXPECT_NEAR(d1.pixels[2], 90, 6);

    const std::vector<jtest::Rgb> pal = {
        {230, 20, 20}, {20, 200, 40}, {30, 40, 220}, {240, 240, 240}};
    auto blocks = [](int x, int y) { return (x / 16 + 2 * (y / 16)) % 4; };
    auto eight = Make8(64, 32, pal, blocks);
    auto two = Make1(64, 32, {0, 0, 128}, {255, 200, 0},
                     [&](int x, int y) { return blocks(x, y) % 2 == 1; });
    struct {
        TBitmap* bmp;
        std::function<jtest::Rgb(int, int)> want;
    } sources[] = {{eight.get(), [&](int x, int y) { return pal[blocks(x, y)]; }},
                   {two.get(), [&](int x, int y) {
                        return blocks(x, y) % 2 ? jtest::Rgb{255, 200, 0} : jtest::Rgb{0, 0, 128};
                    }}};
    for (auto& s : sources) {
        const int bits = plat::BitsPerPixel(s.bmp->PixelFormat());
        SCOPED_TRACE(bits);
        const jtest::Decoded d = jtest::DecodeReference(Encode(*s.bmp));
        EXPECT_EQ(d.width, 64);
        EXPECT_EQ(d.height, 32);
        if (d.width != 64 || d.height != 32) continue;
        // Block centres, away from the edges that 4:2:0 blurs.
        for (int y = 4; y < 32; y += 16)
            for (int x = 4; x < 64; x += 16)
                for (int dx : {0, 8}) {
                    const jtest::Rgb w = s.want(x + dx, y + 4);
                    const std::uint8_t* p = &d.pixels[3 * std::size_t((y + 4) * 64 + x + dx)];
                    EXPECT_NEAR(p[0], w.r, 12) << x + dx << "," << y + 4;
                    EXPECT_NEAR(p[1], w.g, 12) << x + dx << "," << y + 4;
                    EXPECT_NEAR(p[2], w.b, 12) << x + dx << "," << y + 4;
                }
    }
}

// The bitmap is read, never written: its pixels stay shared with the source and unchanged.
TEST(EncodeBitmap, LeavesTheBitmapUntouched) {
    auto bmp = Make24(32, 8, false);
    auto j = BitmapPicture(*bmp);
    TBitmap* cached = j->CachedBitmap();
    ASSERT_NE(cached, nullptr);
    const std::uint64_t id = cached->ImageId();
    const TBitmap& view = *cached;
    const std::uint8_t* pixels = view.ScanLine(0);
    ASSERT_FALSE(jtest::SaveBytes(*j).empty());
    EXPECT_EQ(j->CachedBitmap(), cached);
    EXPECT_EQ(cached->ImageId(), id);
    EXPECT_EQ(view.ScanLine(0), pixels);
}

// Saving twice encodes once: the second save writes the first save's bytes.
TEST(EncodeBitmap, SavingTwiceEncodesOnce) {
    auto bmp = Make24(16, 16, false);
    auto j = BitmapPicture(*bmp);
    jtest::Recorder rec(*j);
    const Bytes first = jtest::SaveBytes(*j);
    jpegpic::TJPEGData* data = j->SharedData();
    j->EncodeQuality = 10;  // would change the bytes if it encoded again
    const Bytes second = jtest::SaveBytes(*j);
    EXPECT_TRUE(first == second);
    EXPECT_EQ(j->SharedData(), data);
    EXPECT_EQ(
        std::count_if(rec.progress.begin(), rec.progress.end(),
                      [](const jtest::ProgressEvent& e) { return e.stage == plat::psStarting; }),
        1);
}

// No bitmap, or an empty one: no notification, an empty Bytes stream, and 0 bytes saved.
TEST(EncodeBitmap, NothingToEncodeSavesZeroBytesWithoutNotifications) {
    TJPEGImage none;
    TJPEGImage empty;
    TBitmap blank;
    empty.Assign(&blank);
    TBitmap wide;
    wide.Allocate(5, 0, plat::pf24bit);
    TJPEGImage flat;
    flat.Assign(&wide);
    for (TJPEGImage* j : {&none, &empty, &flat}) {
        SCOPED_TRACE(j == &none ? "no bitmap" : j == &empty ? "empty bitmap" : "5x0 bitmap");
        jtest::Recorder rec(*j);
        EXPECT_TRUE(jtest::SaveBytes(*j).empty());
        EXPECT_TRUE(rec.progress.empty());
        EXPECT_EQ(rec.changes, 0);
        EXPECT_NE(j->SharedData()->Bytes, nullptr);
        if (j->SharedData()->Bytes) {
            EXPECT_EQ(j->SharedData()->Bytes->GetSize(), 0);
        }
    }
}

// Data that holds bytes is never written into: the picture sharing it keeps the old bytes.
TEST(EncodeBitmap, EncodingAPictureWithBytesLeavesSharersAlone) {
    const Bytes original = jtest::MakeJpeg(24, 16);
    auto a = jtest::LoadJpeg(original);
    TJPEGImage b;
    b.Assign(a.get());
    ASSERT_EQ(a->SharedData(), b.SharedData());
    ASSERT_NE(a->EnsureBitmap(), nullptr);
    a->EncodeQuality = 20;
    a->EncodeBitmap();
    EXPECT_NE(a->SharedData(), b.SharedData());
    EXPECT_TRUE(jtest::SaveBytes(b) == original);
    const Bytes re = jtest::SaveBytes(*a);
    EXPECT_FALSE(re == original);
    EXPECT_EQ(jtest::DecodeReference(re).width, 24);
}

// --- notifications, cancel and failure ---

struct RunCase {
    const char* name;
    std::function<void(const jtest::ProgressEvent&)> handler;
    bool raises;         // the error passes on
    int closingPercent;  // -1: no closing notification
    bool keepsBytes;
};

// Starting 0 and closing 100 after success; closing 0 after a cancel (dropped) or a failure
// (passed on); a cancel in the starting notification sends no closing one. After a cancel or a
// failure the picture holds no bytes, so a later save encodes afresh.
TEST(EncodeBitmap, NotificationsAndTheStateAfterSuccessCancelAndFailure) {
    auto onRunning = [](auto action) {
        return [action](const jtest::ProgressEvent& e) {
            if (e.stage == plat::psRunning) action();
        };
    };
    const std::vector<RunCase> cases = {
        {"success", nullptr, false, 100, true},
        {"cancel while compressing", onRunning([] { plat::Abort(); }), false, 0, false},
        {"cancel at the start",
         [](const jtest::ProgressEvent& e) {
             if (e.stage == plat::psStarting) plat::Abort();
         },
         false, -1, false},
        {"failure while compressing", onRunning([] { throw std::runtime_error("handler failed"); }),
         true, 0, false},
        {"EJPEG raised by the handler", onRunning([] { throw jpegpic::EJPEG("JPEG ｴﾗｰ #36"); }),
         true, 0, false},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);
        auto bmp = Make24(64, 256, false);
        auto j = BitmapPicture(*bmp);
        TBitmap* cached = j->CachedBitmap();
        jtest::Recorder rec(*j);
        rec.onProgress = c.handler;
        if (c.raises) EXPECT_ANY_THROW(j->EnsureEncoded());
        else EXPECT_NO_THROW(j->EnsureEncoded());

        EXPECT_FALSE(rec.progress.empty());
        if (rec.progress.empty()) continue;
        EXPECT_EQ(rec.progress.front().stage, plat::psStarting);
        EXPECT_EQ(rec.progress.front().percent, 0);
        const jtest::ProgressEvent& last = rec.progress.back();
        if (c.closingPercent < 0) {
            EXPECT_EQ(rec.progress.size(), 1u);
        } else {
            EXPECT_EQ(last.stage, plat::psEnding);
            EXPECT_EQ(last.percent, c.closingPercent);
        }
        if (c.handler) {
            EXPECT_LE(rec.Running(), 1);
        }
        for (const jtest::ProgressEvent& e : rec.progress) {
            EXPECT_EQ(e.sender, j.get());
            EXPECT_EQ(e.rect, plat::TRect{});
            EXPECT_FALSE(e.redrawNow);
            EXPECT_TRUE(e.msg.empty());
        }
        EXPECT_EQ(rec.changes, 0);
        EXPECT_EQ(j->CachedBitmap(), cached);
        EXPECT_EQ(j->SharedData()->Bytes != nullptr, c.keepsBytes);

        // Whatever happened, the next save writes complete data.
        rec.onProgress = nullptr;
        const Bytes saved = jtest::SaveBytes(*j);
        EXPECT_EQ(jtest::DecodeReference(saved).height, 256);
    }
}

// A successful run with the clock moving reports running progress that rises to the end.
TEST(EncodeBitmap, RunningProgressRisesWithEmptyRectangle) {
    jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);
    auto bmp = Make24(64, 512, false);
    auto j = BitmapPicture(*bmp);
    jtest::Recorder rec(*j);
    jtest::SaveBytes(*j);
    ASSERT_GE(rec.Running(), 2);
    int previous = -1;
    for (const jtest::ProgressEvent& e : rec.progress)
        if (e.stage == plat::psRunning) {
            EXPECT_GT(e.percent, previous);
            EXPECT_LE(e.percent, 100);
            previous = e.percent;
        }
    EXPECT_EQ(rec.progress.back().percent, 100);
}

// A codec error while compressing (a whole-image buffer past the codec's memory limit asks for a
// temporary-file store, code 48): EJPEG passes on, the closing notification says 0 and no partial
// data stays behind.
TEST(EncodeBitmap, CodecErrorWhileCompressing) {
    auto bmp = Make24(2000, 64, false);
    auto j = BitmapPicture(*bmp, {90, false, true});  // progressive keeps a whole-image buffer
    jtest::Recorder rec(*j);
    {
        testsupport::LimitsScope limits;
        limits->MaxCodecMemory = std::uint64_t{64} * 1024;
        EXPECT_EQ(jtest::JpegErrorCode([&] { j->EnsureEncoded(); }), std::optional<int>(48));
    }
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_EQ(rec.progress.back().stage, plat::psEnding);
    EXPECT_EQ(rec.progress.back().percent, 0);
    EXPECT_EQ(j->SharedData()->Bytes, nullptr);
}

}  // namespace
