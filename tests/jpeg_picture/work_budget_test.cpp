// The work budget against legal files that other programs write and open at once: photographs cut
// short, and scan scripts of many bands and successive-approximation levels. Each decodes, as djpeg
// decodes it; only data that costs far more than its picture justifies is refused. Staged passes
// stay within what the plain decode costs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "decode_support.h"
#include "jpeg_picture/codec_text.h"
#include "tests/platform/child_process.h"

using namespace dtest;

namespace {

// Photograph-like pixels: smooth shapes and a sensor's grain in every channel, so that the coder
// has real coefficients to send (a flat ramp would leave the scans almost empty).
std::uint8_t PhotoSample(int x, int y, int c) {
    std::uint64_t h = (std::uint64_t(std::uint32_t(y)) << 34) ^
                      (std::uint64_t(std::uint32_t(x)) << 2) ^ std::uint64_t(c);
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9u;  // a mix of the position (splitmix64's finish)
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBu;
    const int smooth = ((x / 7 + y / 5) % 160) + ((x ^ y) >> 6 & 31) + 20 * c;
    return static_cast<std::uint8_t>(std::min(255, smooth + static_cast<int>((h >> 59) & 31)));
}

// A binary PPM (P6) or PGM (P5) of the pixels, as cjpeg reads them.
Bytes Pnm(int W, int H, bool Gray) {
    const std::string header = std::string(Gray ? "P5" : "P6") + "\n" + std::to_string(W) + " " +
                               std::to_string(H) + "\n255\n";
    Bytes out(header.begin(), header.end());
    const int comps = Gray ? 1 : 3;
    out.reserve(out.size() + std::size_t(W) * std::size_t(H) * std::size_t(comps));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < comps; ++c) out.push_back(PhotoSample(x, y, c));
    return out;
}

// cjpeg's output for the picture with the scan script (one scan a line), and more options.
Bytes WithScanScript(const Bytes& Picture, const std::string& Script,
                     const std::vector<std::string>& Options) {
    jtest::TempDir dir;
    const std::string script = dir.Write("scans.txt", Bytes(Script.begin(), Script.end()));
    std::vector<std::string> argv{"cjpeg"};
    argv.insert(argv.end(), Options.begin(), Options.end());
    argv.insert(argv.end(), {"-scans", script});
    const jtest::ProcessResult r = jtest::RunProcess(argv, Picture);
    if (r.exitCode != 0) throw std::runtime_error("cjpeg failed: " + r.err);
    return r.out;
}

std::string Scan(const std::string& Components, int Ss, int Se, int Ah, int Al) {
    return Components + ": " + std::to_string(Ss) + "-" + std::to_string(Se) + ", " +
           std::to_string(Ah) + ", " + std::to_string(Al) + ";\n";
}

// Successive approximation from bit Top for DC and AC alike: the DC of all components in one scan
// and each bit below in one more; per component, its AC bands first at Top (each band of Bands a
// scan), then each lower bit of coefficients 1-63 in a scan of its own.
std::string ApproximationScript(int Top,
                                const std::vector<std::vector<std::pair<int, int>>>& Bands) {
    std::string s = Scan("0,1,2", 0, 0, 0, Top);
    for (int b = Top; b > 0; --b) s += Scan("0,1,2", 0, 0, b, b - 1);
    for (std::size_t c = 0; c < 3; ++c) {
        const std::string comp = std::to_string(c);
        const std::vector<std::pair<int, int>> bands =
            c < Bands.size() ? Bands[c] : std::vector<std::pair<int, int>>{{1, 63}};
        for (const auto& [first, last] : bands) s += Scan(comp, first, last, 0, Top);
        for (int b = Top; b > 0; --b) s += Scan(comp, 1, 63, b, b - 1);
    }
    return s;
}

// One gray DC scan, then coefficients 1-63 in 16 bands of 4 (the last of 3).
std::string SpectralBandsScript() {
    std::string s = Scan("0", 0, 0, 0, 0);
    for (int first = 1; first <= 63; first += 4)
        s += Scan("0", first, std::min(first + 3, 63), 0, 0);
    return s;
}

// Each component on its own: DC at bit 1, seven AC bands at bit 2, two bands refining bit 1 and
// four (eight for luma) refining bit 0, then the last DC bit.
std::string ManyBandsScript() {
    std::string s;
    for (int c = 0; c < 3; ++c) s += Scan(std::to_string(c), 0, 0, 0, 1);
    for (int c = 0; c < 3; ++c) {
        const std::string comp = std::to_string(c);
        for (const auto& [a, e] : std::vector<std::pair<int, int>>{
                 {1, 3}, {4, 8}, {9, 15}, {16, 24}, {25, 35}, {36, 48}, {49, 63}})
            s += Scan(comp, a, e, 0, 2);
        s += Scan(comp, 1, 15, 2, 1) + Scan(comp, 16, 63, 2, 1);
        const std::vector<std::pair<int, int>> last =
            c == 0 ? std::vector<std::pair<int, int>>{{1, 4},   {5, 8},   {9, 16},  {17, 24},
                                                      {25, 32}, {33, 40}, {41, 52}, {53, 63}}
                   : std::vector<std::pair<int, int>>{{1, 8}, {9, 24}, {25, 40}, {41, 63}};
        for (const auto& [a, e] : last) s += Scan(comp, a, e, 1, 0);
    }
    for (int c = 0; c < 3; ++c) s += Scan(std::to_string(c), 0, 0, 1, 0);
    return s;
}

// As many scans as cjpeg takes (99), each component on its own: the DC at bit 1, coefficients 1-20
// each alone at bit 1 and the rest together, then coefficients 1-9 alone and the rest refined to
// bit 0, then the DC's last bit.
std::string NinetyNineScansScript() {
    std::string s;
    for (int c = 0; c < 3; ++c) s += Scan(std::to_string(c), 0, 0, 0, 1);
    for (int c = 0; c < 3; ++c) {
        const std::string comp = std::to_string(c);
        for (int k = 1; k <= 20; ++k) s += Scan(comp, k, k, 0, 1);
        s += Scan(comp, 21, 63, 0, 1);
        for (int k = 1; k <= 9; ++k) s += Scan(comp, k, k, 1, 0);
        s += Scan(comp, 10, 63, 1, 0);
    }
    for (int c = 0; c < 3; ++c) s += Scan(std::to_string(c), 0, 0, 1, 0);
    return s;
}

// Scan scripts that libjpeg's own tools write on request decode as djpeg decodes them, plainly and
// staged. (They were refused at once: each scan was charged as if it cost most of a baseline
// scan, however little it held; and a small picture of many scans, staged, made more output
// passes than their budget allows.)
TEST(WorkBudget, ScanScriptsOfManyBandsAndBitsDecodeAsDjpegDoes) {
    REQUIRE_TOOL("cjpeg");
    REQUIRE_TOOL("djpeg");
    struct Case {
        const char* name;
        int w, h;
        bool gray;
        std::string script;
        std::vector<std::string> options;
        int scans;
    };
    const Case cases[] = {
        {"2000x1500, approximation from bit 5",
         2000,
         1500,
         false,
         ApproximationScript(5, {{{1, 2}, {3, 9}, {10, 63}}, {{1, 5}, {6, 63}}}),
         {},
         27},
        {"2000x1500, approximation from bit 10",
         2000,
         1500,
         false,
         ApproximationScript(10, {}),
         {},
         44},
        {"640x480 4:4:4 at quality 100, 99 scans",
         640,
         480,
         false,
         NinetyNineScansScript(),
         {"-quality", "100", "-sample", "1x1"},
         99},
        {"4.8 megapixels gray, 16 spectral bands", 2400, 2000, true, SpectralBandsScript(), {}, 17},
        {"2000x1500 4:4:4 at quality 95, 49 scans",
         2000,
         1500,
         false,
         ManyBandsScript(),
         {"-quality", "95", "-sample", "1x1"},
         49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = WithScanScript(Pnm(c.w, c.h, c.gray), c.script, c.options);
        EXPECT_EQ(CountScans(data), c.scans);
        Picture reference = Djpeg(data, DjpegOptions(c.gray ? Mode::Gray : Mode::Color24, 0));
        if (c.gray) reference.palette.resize(236);  // djpeg pads its table with black to 256
        for (bool staged : {false, true}) {
            SCOPED_TRACE(staged ? "staged" : "plain");
            std::optional<Picture> ours;
            const auto code = jtest::JpegErrorCode(
                [&] { ours = DecodeOurs(data, c.gray ? Mode::Gray : Mode::Color24, 0, staged); });
            if (code) ADD_FAILURE() << "JPEG error #" << *code;
            else EXPECT_TRUE(SameBytes(*ours, reference));
        }
    }
}

// A JPEG destination that keeps every byte the encoder has written so far, also those still in its
// buffer, so that the data can be taken at any row as a file cut there.
struct GrowingDestination {
    jpeg_destination_mgr pub{};
    Bytes bytes;
    JOCTET buffer[65536];

    GrowingDestination() {
        pub.init_destination = [](j_compress_ptr c) {
            auto* self = reinterpret_cast<GrowingDestination*>(c->dest);
            self->pub.next_output_byte = self->buffer;
            self->pub.free_in_buffer = sizeof self->buffer;
        };
        pub.empty_output_buffer = [](j_compress_ptr c) -> boolean {
            auto* self = reinterpret_cast<GrowingDestination*>(c->dest);
            self->bytes.insert(self->bytes.end(), self->buffer, self->buffer + sizeof self->buffer);
            self->pub.next_output_byte = self->buffer;
            self->pub.free_in_buffer = sizeof self->buffer;
            return TRUE;
        };
        pub.term_destination = [](j_compress_ptr) {};
    }
    Bytes SoFar() const {
        Bytes all = bytes;
        all.insert(all.end(), buffer, buffer + (sizeof buffer - pub.free_in_buffer));
        return all;
    }
};

// A baseline photograph of W x H at quality 90 as a download cut short would leave it: the bytes
// the encoder had written when it had taken Rows rows (the headers alone for fewer than one row
// of blocks). Only those rows are encoded.
Bytes CutPhoto(int W, int H, bool FullChroma, int Rows) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    GrowingDestination dest;
    c.dest = &dest.pub;
    c.image_width = static_cast<JDIMENSION>(W);
    c.image_height = static_cast<JDIMENSION>(H);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (FullChroma) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(std::size_t(W) * 3);
    for (int y = 0; y < Rows; ++y) {
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < 3; ++k)
                row[std::size_t(x) * 3 + std::size_t(k)] = PhotoSample(x, y, k);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    Bytes cut = dest.SoFar();
    jpeg_destroy_compress(&c);
    return cut;
}

// Large photographs cut short decode as far as their data goes, the rest as the codec completes
// it, with the codec's warning: as djpeg shows them (exit status 2), at every scale. (They were
// refused: the budget took data that ends with many blocks unread for a header with nothing
// behind it.) Made and decoded in a child process, for the memory they take.
TEST(WorkBudget, LargePhotographsCutShortDecodeAsFarAsTheyGo) {
    REQUIRE_TOOL("djpeg");
    struct Case {
        const char* name;
        int w, h;
        bool fullChroma;
        int percent;
        jpegpic::TJPEGScaleRatio scale;
        bool compare;  // with djpeg (not at full size, whose BMP alone is hundreds of megabytes)
    };
    const Case cases[] = {
        {"12000x8000 4:4:4, 5 %", 12000, 8000, true, 5, jpegpic::Ratio1to1, false},
        {"12000x8000 4:4:4, 5 %", 12000, 8000, true, 5, jpegpic::Ratio1to8, true},
        {"16000x12000 4:2:0, 5 %", 16000, 12000, false, 5, jpegpic::Ratio1to4, true},
        {"16000x12000 4:2:0, 2 %", 16000, 12000, false, 2, jpegpic::Ratio1to8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at 1:" + std::to_string(1 << c.scale));
        const std::string outcome = InChild(
            [&]() -> std::string {
                const Bytes data = CutPhoto(c.w, c.h, c.fullChroma, c.h * c.percent / 100);
                LimitsScope limits{plat::Limits{}};
                (void)jpegpic::TakeCodecWarnings();
                auto j = jtest::LoadJpeg(data);
                j->SetScaleRatio(c.scale);
                std::shared_ptr<plat::TBitmap> bitmap;
                if (auto code = jtest::JpegErrorCode([&] { bitmap = j->EnsureBitmap(); }))
                    return "JPEG error #" + std::to_string(*code);
                std::string said = "decoded " + std::to_string(bitmap->Width()) + "x" +
                                   std::to_string(bitmap->Height());
                // The first warning, as djpeg prints it.
                const std::vector<std::string> warnings = jpegpic::TakeCodecWarnings();
                if (!warnings.empty()) said += ", " + warnings.front();
                if (!c.compare) return said;
                std::vector<std::string> options = DjpegOptions(Mode::Color24, c.scale);
                options.push_back("-bmp");
                options.insert(options.begin(), "djpeg");
                const jtest::ProcessResult r = jtest::RunProcess(options, data);
                if (r.exitCode != 2) return said + ", djpeg exit " + std::to_string(r.exitCode);
                const bool same = SameBytes(FromBitmap(*bitmap), ParseBmp(r.out));
                return said + (same ? ", as djpeg" : ", unlike djpeg");
            },
            600);
        const std::string size =
            std::to_string(c.w >> c.scale) + "x" + std::to_string(c.h >> c.scale);
        EXPECT_EQ(outcome, "decoded " + size + ", Premature end of JPEG file" +
                               (c.compare ? ", as djpeg" : ""));
    }
}

// Each bound of the budget that refuses a file says which it is, with the picture's size, for
// picconv's message: many scans of a flat picture that each send one new coefficient or bit
// (94, over every block: more than four plain decodes), a header of a huge picture with nothing
// behind it, and the reduced view of a picture whose full size is far past the pixel memory.
TEST(WorkBudget, EachRefusalNamesItsBound) {
    REQUIRE_TOOL("cjpeg");
    std::string script = Scan("0", 0, 0, 0, 0);
    for (int k = 1; k <= 63; ++k) script += Scan("0", k, k, 0, 1);
    for (int k = 1; k <= 30; ++k) script += Scan("0", k, k, 1, 0);
    const std::string header = "P5\n2400 2000\n255\n";
    Bytes flat(header.begin(), header.end());
    flat.resize(flat.size() + std::size_t{2400} * 2000, 128);
    const Bytes manyScans = WithScanScript(flat, script, {});
    const Bytes headerOnly = CutPhoto(16000, 12000, false, 1);
    struct Case {
        const char* name;
        const Bytes& data;
        jpegpic::TJPEGScaleRatio scale;
        std::uint64_t memory;  // 0: the default limits
        jpegpic::TWorkRefusal reason;
        int w, h;
    };
    const Case cases[] = {
        {"94 single-coefficient scans", manyScans, jpegpic::Ratio1to1, 0,
         jpegpic::TWorkRefusal::ScanWork, 2400, 2000},
        {"a header of 16000x12000 alone", headerOnly, jpegpic::Ratio1to8, 0,
         jpegpic::TWorkRefusal::NoPictureData, 16000, 12000},
        {"16000x12000 at 1:8 under 64 MiB", headerOnly, jpegpic::Ratio1to8, 64u << 20,
         jpegpic::TWorkRefusal::ReducedView, 16000, 12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LimitsScope limits{plat::Limits{}};
        if (c.memory) plat::SetMemoryLimit(c.memory);
        auto j = jtest::LoadJpeg(c.data);
        j->SetScaleRatio(c.scale);
        EXPECT_EQ(jtest::JpegErrorCode([&] { j->EnsureBitmap(); }), 2001);
        const jpegpic::WorkRefusalInfo r = jpegpic::LastWorkRefusal();
        EXPECT_EQ(r.Reason, c.reason);
        EXPECT_EQ(r.Width, c.w);
        EXPECT_EQ(r.Height, c.h);
    }
}

}  // namespace
