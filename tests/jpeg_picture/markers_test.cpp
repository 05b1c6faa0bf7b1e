// The marker walker that the work budget, the header reader and the strips share, and the
// header layout the strips start from.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jpeg_picture/internal/header.h"
#include "jpeg_picture/internal/markers.h"
#include "tests/jpeg_picture/fixtures.h"

using jpegpic::MarkerWalker;
using jtest::Bytes;

namespace {

// The markers a walk from From finds, as "code@offset"; a segment whose length is whole is
// skipped when Skip is set, and noted as "+length".
std::string Walk(const Bytes& Data, std::size_t From, bool Skip) {
    std::string out;
    MarkerWalker m(Data.data(), Data.size(), From);
    while (m.Next()) {
        char code[16];
        std::snprintf(code, sizeof code, "%02X@%zu", m.Code(), m.CodeAt());
        out += out.empty() ? "" : " ";
        out += code;
        if (m.StandsAlone()) continue;
        const std::size_t length = m.SegmentLength();
        if (length != 0) out += "+" + std::to_string(length);
        if (Skip && length != 0) m.SkipSegment(length);
    }
    return out;
}

}  // namespace

TEST(MarkerWalker, FindsMarkersPastFillStuffingAndSkippedSegments) {
    struct Case {
        const char* name;
        Bytes data;
        bool skip;
        std::string markers;
    } cases[] = {
        {"fill before the code", {0xFF, 0xFF, 0xFF, 0xD8, 0x12}, false, "D8@3"},
        {"stuffed zero and data bytes passed over",
         {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0},
         false,
         "D0@5"},
        {"fill up to the end", {0x12, 0xFF, 0xFF}, false, ""},
        {"zero after fill", {0xFF, 0xFF, 0x00, 0xFF, 0xD9}, false, "D9@4"},
        {"segment skipped, its bytes unsearched",
         {0xFF, 0xE1, 0x00, 0x04, 0xFF, 0xD9, 0xFF, 0xDA},
         true,
         "E1@1+4 DA@7"},
        {"segment searched when not skipped",
         {0xFF, 0xE1, 0x00, 0x04, 0xFF, 0xD9, 0xFF, 0xDA},
         false,
         "E1@1+4 D9@5 DA@7"},
        {"length below 2", {0xFF, 0xE1, 0x00, 0x01, 0x00}, true, "E1@1"},
        {"segment cut short", {0xFF, 0xE1, 0x00, 0x05, 0x00, 0x00}, true, "E1@1"},
        {"length field cut short", {0xFF, 0xE1, 0x00}, true, "E1@1"},
        {"segment exactly to the end", {0xFF, 0xE1, 0x00, 0x03, 0x00}, true, "E1@1+3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Walk(c.data, 0, c.skip), c.markers);
    }
}

// The frame's height field and the first byte after the scan header, or no layout where the
// header is not one the codec reads without recovering.
TEST(HeaderLayout, FindsTheFrameHeightAndTheScanData) {
    const Bytes jpeg = jtest::MakeJpeg(40, 300, {.restartInterval = 2});
    jpegpic::ScanLayout layout;
    ASSERT_TRUE(jpegpic::LocateScan(jpeg.data(), jpeg.size(), layout));
    EXPECT_EQ(jpeg[layout.frameHeightAt] << 8 | jpeg[layout.frameHeightAt + 1], 300);
    EXPECT_EQ(jpeg[layout.frameHeightAt - 4], 0xC0);  // the frame marker, before length, precision
    // The scan header ends with its three spectral-selection and approximation bytes.
    const std::size_t sos = layout.scanDataAt - (6 + 2 * 3) - 2;
    EXPECT_EQ(jpeg[sos], 0xFF);
    EXPECT_EQ(jpeg[sos + 1], 0xDA);

    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes gap = jpeg;
    gap.insert(gap.begin() + 2, 0x00);  // a byte between the start of image and the next segment
    Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(layout.frameHeightAt));
    Bytes twoFrames = jpeg;
    const std::size_t frame = layout.frameHeightAt - 4;  // the frame marker's code
    const std::size_t frameLength = std::size_t{jpeg[frame + 1]} << 8 | jpeg[frame + 2];
    twoFrames.insert(twoFrames.begin() + static_cast<std::ptrdiff_t>(frame - 1),
                     jpeg.begin() + static_cast<std::ptrdiff_t>(frame - 1),
                     jpeg.begin() + static_cast<std::ptrdiff_t>(frame + 1 + frameLength));
    const Case refused[] = {
        {"progressive", jtest::MakeJpeg(40, 30, {.progressive = true})},
        {"no start of image", Bytes(jpeg.begin() + 2, jpeg.end())},
        {"a byte between segments", gap},
        {"cut inside the frame", cut},
        {"a second frame", twoFrames},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        jpegpic::ScanLayout none;
        EXPECT_FALSE(jpegpic::LocateScan(c.data.data(), c.data.size(), none));
    }
}
