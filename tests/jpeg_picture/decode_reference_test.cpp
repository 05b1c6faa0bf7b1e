// Decoded pixels against libjpeg-turbo's own djpeg, for the same settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "decode_support.h"

using namespace dtest;
using jtest::JpegOptions;
using jtest::MakeJpeg;
using jtest::Subsampling;

namespace {

struct Sample {
    std::string name;
    Bytes data;
};

std::vector<Sample> MadeInCode() {
    JpegOptions s444;
    s444.subsampling = Subsampling::s444;
    JpegOptions gray;
    gray.gray = true;
    JpegOptions prog;
    prog.progressive = true;
    JpegOptions ari;
    ari.arithmetic = true;
    return {
        {"baseline 4:2:0 64x48", MakeJpeg(64, 48)},
        {"4:4:4 40x24", MakeJpeg(40, 24, s444)},
        {"gray 33x17", MakeJpeg(33, 17, gray)},
        {"progressive 72x40", MakeJpeg(72, 40, prog)},
        {"arithmetic 48x32", MakeJpeg(48, 32, ari)},
        {"641x481", MakeJpeg(641, 481)},
        {"1x1", MakeJpeg(1, 1)},
        {"37x1", MakeJpeg(37, 1)},
    };
}

std::vector<Sample> FromTestData() {
    std::vector<Sample> out;
    std::string dir = testinputs::DataDir();
    if (dir.empty()) return out;
    for (const char* name : {"testorig.jpg", "testimgari.jpg", "testimgint.jpg"}) {
        auto path = std::filesystem::path(dir) / "libjpeg-turbo-2.1.5/testimages" / name;
        if (std::filesystem::exists(path))
            out.push_back({name, jtest::ReadFileBytes(path.string())});
    }
    return out;
}

void CompareWithDjpeg(const Sample& s, Mode m, int ratio) {
    SCOPED_TRACE(s.name + ", " + ModeName(m) + ", 1/" + std::to_string(1 << ratio));
    Picture ours = DecodeOurs(s.data, m, ratio);
    // Gray data always comes out quantised to 236 levels, as gray output does.
    const bool grayData = m == Mode::Color24 && ours.bits == 8;
    Picture ref = Djpeg(s.data, DjpegOptions(grayData ? Mode::Gray : m, ratio));
    if (ours.bits == 8 && ref.palette.size() > ours.palette.size()) {
        // djpeg pads its colour table to 256 entries with black.
        for (std::size_t i = ours.palette.size(); i < ref.palette.size(); ++i)
            EXPECT_EQ(ref.palette[i].peRed | ref.palette[i].peGreen | ref.palette[i].peBlue, 0);
        ref.palette.resize(ours.palette.size());
        EXPECT_TRUE(IndicesWithinPalette(ours));
    }
    if (m == Mode::Speed8) {
        // The one-pass cube is ordered by output component, so its indices differ from djpeg's
        // RGB order while the colours agree.
        EXPECT_TRUE(SameColors(ours, ref));
        EXPECT_EQ(ours.palette.size(), ref.palette.size());
    } else {
        EXPECT_TRUE(SameBytes(ours, ref));
    }
}

}  // namespace

class DecodeReference : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_TOOL("djpeg"); }
};

// Every mode at every ratio equals djpeg on small pictures made in code.
TEST_F(DecodeReference, MadeInCodeEveryModeAndRatio) {
    for (const Sample& s : MadeInCode())
        for (Mode m : {Mode::Color24, Mode::Gray, Mode::Color8, Mode::Speed8})
            for (int ratio = 0; ratio < 4; ++ratio) CompareWithDjpeg(s, m, ratio);
}

// The codec's own test images, arithmetic-coded among them.
TEST_F(DecodeReference, CodecTestImages) {
    auto samples = FromTestData();
    REQUIRE_TEST_INPUT(samples.size() == 3, "the codec's test images in " << PICVIEW_TESTDATA_DIR);
    for (const Sample& s : samples)
        for (Mode m : {Mode::Color24, Mode::Gray, Mode::Color8, Mode::Speed8})
            for (int ratio : {0, 3}) CompareWithDjpeg(s, m, ratio);
}

// Data of many pieces handed to the codec where it lies (megabytes of noise), with markers in it
// that may straddle two pieces: restart markers every row, the scans of a progressive file.
TEST_F(DecodeReference, LargeDataReadInPieces) {
    const jtest::PixelFn noise = [](int x, int y) {
        std::uint32_t h =
            static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
        h ^= h >> 15;
        h *= 0x2c1b3c6du;
        return jtest::Rgb{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                          static_cast<std::uint8_t>(h >> 16)};
    };
    JpegOptions restarts;
    restarts.quality = 98;
    restarts.restartRows = 1;
    JpegOptions prog;
    prog.quality = 98;
    prog.progressive = true;
    for (const Sample& s : {Sample{"restart every row", MakeJpeg(1200, 900, restarts, noise)},
                            Sample{"progressive", MakeJpeg(1200, 900, prog, noise)}}) {
        ASSERT_GT(s.data.size(), std::size_t{1} << 20);
        for (int ratio : {0, 3}) CompareWithDjpeg(s, Mode::Color24, ratio);
    }
}

// A staged decode ends with the same picture as the plain one, in every mode.
TEST_F(DecodeReference, StagedFinalEqualsPlain) {
    JpegOptions prog;
    prog.progressive = true;
    std::vector<Sample> samples = {{"progressive 96x64", MakeJpeg(96, 64, prog)},
                                   {"single-scan 96x64", MakeJpeg(96, 64)}};
    for (const Sample& s : samples)
        for (Mode m : {Mode::Color24, Mode::Gray, Mode::Color8, Mode::Speed8})
            for (int ratio : {0, 1}) {
                SCOPED_TRACE(s.name + ", " + ModeName(m) + ", 1/" + std::to_string(1 << ratio));
                EXPECT_TRUE(SameBytes(DecodeOurs(s.data, m, ratio, true),
                                      DecodeOurs(s.data, m, ratio, false)));
            }
}
