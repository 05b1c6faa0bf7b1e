// Four-component data in true colour, and the limits that keep hostile data bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <jpeglib.h>

#include "decode_support.h"

using namespace dtest;
using jtest::JpegOptions;
using jtest::LoadJpeg;
using jtest::MakeJpeg;

namespace {

// CMYK (or YCCK) data with an Adobe marker, as print programs write it: inverted values, so the
// colour (r, g, b) is stored as C = r, M = g, Y = b with a K that darkens it.
Bytes MakeCmykJpeg(int w, int h, J_COLOR_SPACE space, bool progressive = false) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);  // valid input only: the default handler never fires here
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, space);
    jpeg_set_quality(&c, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(w) * 4);
    while (c.next_scanline < c.image_height) {
        int y = static_cast<int>(c.next_scanline);
        JSAMPLE* p = row.data();
        for (int x = 0; x < w; ++x, p += 4) {
            jtest::Rgb g = jtest::Gradient(x, y);
            p[0] = g.r;
            p[1] = g.g;
            p[2] = g.b;
            p[3] = static_cast<JSAMPLE>(160 + (x + y) % 96);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes data(out, out + size);
    std::free(out);
    return data;
}

// Replaces the frame's height and width (the first SOFn marker).
void PatchSize(Bytes& data, int w, int h) {
    std::size_t sof = FindMarker(data, 0xC0);
    if (sof == std::string::npos) sof = FindMarker(data, 0xC2);
    ASSERT_NE(sof, std::string::npos);
    data[sof + 5] = static_cast<std::uint8_t>(h >> 8);
    data[sof + 6] = static_cast<std::uint8_t>(h);
    data[sof + 7] = static_cast<std::uint8_t>(w >> 8);
    data[sof + 8] = static_cast<std::uint8_t>(w);
}

double MeanAbsDifference(const Picture& a, const Picture& b) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            jtest::Rgb p = a.Color(x, y), q = b.Color(x, y);
            sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
        }
    return sum / (3.0 * a.width * a.height);
}

}  // namespace

// CMYK and YCCK data show in true colour at 24 bits: the same bytes as djpeg -bmp, at 1:1 and
// reduced, plain and staged.
TEST(DecodeCmyk, TrueColourLikeDjpeg) {
    REQUIRE_TOOL("djpeg");
    for (J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK})
        for (bool progressive : {false, true}) {
            SCOPED_TRACE(std::string(space == JCS_CMYK ? "CMYK" : "YCCK") +
                         (progressive ? " progressive" : ""));
            const Bytes data = MakeCmykJpeg(45, 30, space, progressive);
            for (int ratio : {0, 2}) {
                Picture ref = Djpeg(data, DjpegOptions(Mode::Color24, ratio));
                EXPECT_TRUE(SameBytes(DecodeOurs(data, Mode::Color24, ratio), ref));
                EXPECT_TRUE(SameBytes(DecodeOurs(data, Mode::Color24, ratio, true), ref));
            }
        }
}

// Gray and Depth8 output of CMYK data: 8-bit bitmaps of 236 grays or the 216-colour cube,
// every index within the palette, colours close to the true-colour decode.
TEST(DecodeCmyk, EightBitMappings) {
    const Bytes data = MakeCmykJpeg(64, 48, JCS_YCCK);
    Picture truth = DecodeOurs(data, Mode::Color24);
    for (Mode m : {Mode::Gray, Mode::Color8, Mode::Speed8}) {
        SCOPED_TRACE(ModeName(m));
        Picture p = DecodeOurs(data, m);
        EXPECT_EQ(p.bits, 8);
        if (p.bits != 8) continue;
        EXPECT_EQ(p.width, 64);
        EXPECT_EQ(p.palette.size(), m == Mode::Gray ? 236u : 216u);
        EXPECT_TRUE(IndicesWithinPalette(p));
        if (m != Mode::Gray) {
            EXPECT_LT(MeanAbsDifference(p, truth), 20.0);
        }
    }
}

// A header that claims 30000 x 30000 is refused with EOutOfMemory before anything is made or
// announced; at 1:8 the same header is within the pixel limit and the decode starts. (Past 4
// times the pixel limit at full size even the reduced view is refused: the work budget.)
TEST(DecodeLimits, HugeHeaderRefusedButViewableReduced) {
    Bytes data = MakeJpeg(16, 16);
    PatchSize(data, 30000, 30000);
    auto j = LoadJpeg(data);
    ASSERT_EQ(j->Width(), 30000);
    jtest::Recorder rec(*j);
    EXPECT_THROW(j->EnsureBitmap(), plat::EOutOfMemory);
    EXPECT_TRUE(j->CachedBitmap()->Empty());
    EXPECT_TRUE(rec.progress.empty());

    j->SetScaleRatio(jpegpic::Ratio1to8);
    bool started = false;
    rec.onProgress = [&](const jtest::ProgressEvent& e) {
        if (e.stage == plat::psStarting) {
            started = true;
            plat::Abort();  // the check is behind us; decoding 8188 x 8188 would only cost time
        }
    };
    EXPECT_NO_THROW(j->EnsureBitmap());
    EXPECT_TRUE(started);
}

// The public crashers that claim enormous sizes are refused quickly, by the header read or the
// pixel limit.
TEST(DecodeLimits, PublicHugeHeaders) {
    std::string dir = testinputs::DataDir();
    REQUIRE_TEST_DATA();
    for (const char* name : {"imagetestsuite/jpg/6903d4538fd33c8fd0ded32cb30d618e.jpg",
                             "jpeg-decoder/tests/crashtest/images/max_size.jpg"}) {
        SCOPED_TRACE(name);
        auto path = std::filesystem::path(dir) / name;
        REQUIRE_TEST_FILE(name);
        // Past the codec's own size limit (65500) the header read already refuses it.
        std::unique_ptr<jpegpic::TJPEGImage> j;
        auto code =
            jtest::JpegErrorCode([&] { j = LoadJpeg(jtest::ReadFileBytes(path.string())); });
        if (code) {
            EXPECT_EQ(*code, 40);  // the image is too big
            continue;
        }
        EXPECT_THROW(j->EnsureBitmap(), plat::EOutOfMemory);
    }
}

// Whole-picture buffers past the codec's memory limit fail at once with code 48, plain and
// staged; the same picture decodes under the default limit.
TEST(DecodeLimits, CodecMemoryLimit) {
    JpegOptions o;
    o.progressive = true;
    const Bytes data = MakeJpeg(641, 481, o);
    {
        LimitsScope limits;
        limits->MaxCodecMemory = std::uint64_t{256} * 1024;
        for (bool staged : {false, true}) {
            auto j = LoadJpeg(data);
            j->StagedDisplay = staged;
            EXPECT_EQ(jtest::JpegErrorCode([&] { j->EnsureBitmap(); }), 48) << "staged " << staged;
        }
    }
    auto j = LoadJpeg(data);
    EXPECT_EQ(jtest::JpegErrorCode([&] { j->EnsureBitmap(); }), std::nullopt);
    EXPECT_EQ(j->CachedBitmap()->Height(), 481);
}

// Endless scans stop with an EJPEG at the scan limit instead of keeping the decoder busy.
TEST(DecodeLimits, TooManyScans) {
    JpegOptions o;
    o.progressive = true;
    Bytes data = MakeJpeg(16, 16, o);
    const int scans = CountScans(data);
    std::size_t last = FindMarker(data, 0xDA, scans - 1);
    std::size_t eoi = data.size() - 2;
    ASSERT_EQ(data[eoi + 1], 0xD9);
    Bytes scan(data.begin() + static_cast<std::ptrdiff_t>(last),
               data.begin() + static_cast<std::ptrdiff_t>(eoi));
    Bytes many(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(eoi));
    for (int i = 0; i < 1100; ++i) many.insert(many.end(), scan.begin(), scan.end());
    many.push_back(0xFF);
    many.push_back(0xD9);
    for (bool staged : {false, true}) {
        auto j = LoadJpeg(many);
        j->StagedDisplay = staged;
        EXPECT_EQ(jtest::JpegErrorCode([&] { j->EnsureBitmap(); }), 2000) << "staged " << staged;
    }
}

// 12-bit and lossless data are refused with an EJPEG, never a crash.
TEST(DecodeLimits, TwelveBitAndLosslessRefused) {
    Bytes lossless = MakeJpeg(16, 16);
    std::size_t sof = FindMarker(lossless, 0xC0);
    ASSERT_NE(sof, std::string::npos);
    lossless[sof + 1] = 0xC3;
    std::vector<Bytes> inputs{lossless};
    std::string dir = testinputs::DataDir();
    auto twelve = std::filesystem::path(dir) / "libjpeg-turbo-2.1.5/testimages/testorig12.jpg";
    if (!dir.empty() && std::filesystem::exists(twelve))
        inputs.push_back(jtest::ReadFileBytes(twelve.string()));
    for (const Bytes& in : inputs) {
        auto code = jtest::JpegErrorCode([&] {
            auto j = LoadJpeg(in);
            j->EnsureBitmap();
        });
        EXPECT_TRUE(code.has_value());
    }
}
