// A JPEG written from a JPEG keeps what describes the picture (EXIF, XMP, ICC profile, IPTC,
// comments) as jpegtran's "-copy all" does, and --strip leaves it out: the bytes against djpeg
// piped into cjpeg with the source's segments put in after the JFIF marker.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "picconv/converter.h"
#include "tests/support/file_bytes.h"
#include "tests/support/run_tool.h"
#include "tests/temp_dir_test.h"
#include "tests/test_inputs.h"

extern char** environ;

namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

using testsupport::ReadBytes;
using testsupport::RunTool;
using testsupport::WriteBytes;

Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }
Bytes Segment(std::uint8_t Marker, const Bytes& Content) {
    const std::size_t n = Content.size() + 2;
    Bytes out = {0xFF, Marker, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), Content.begin(), Content.end());
    return out;
}
Bytes AfterJfif(const Bytes& Jpeg, const Bytes& Segments) {
    if (Jpeg.size() < 6 || Jpeg[3] != 0xE0) {
        ADD_FAILURE() << "no JFIF marker";
        return Jpeg;
    }
    const auto at = static_cast<std::ptrdiff_t>(4 + ((std::size_t{Jpeg[4]} << 8) | Jpeg[5]));
    Bytes out(Jpeg.begin(), Jpeg.begin() + at);
    out.insert(out.end(), Segments.begin(), Segments.end());
    out.insert(out.end(), Jpeg.begin() + at, Jpeg.end());
    return out;
}

// A camera's photo, turned right by its EXIF orientation (6), with a colour profile, XMP, IPTC
// and a comment; and an APP3 of some other program, which is neither carried nor stripped.
Bytes CameraSegments() {
    Bytes exif = Text(
        "Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0"
        "\0\0\0\0"s);
    Bytes icc = Text("ICC_PROFILE\0\x01\x01"s);
    icc.resize(14 + 560, 0x3C);
    Bytes all;
    for (const Bytes& s :
         {Segment(0xE1, exif), Segment(0xE2, icc),
          Segment(0xE1, Text("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s)),
          Segment(0xED, Text("Photoshop 3.0\0008BIM"s)), Segment(0xFE, Text("made by the test"))})
        all.insert(all.end(), s.begin(), s.end());
    return all;
}
const Bytes kOther = Segment(0xE3, Text("other"));

class PicconvMetadataTest : public TempDirTest {};

TEST_F(PicconvMetadataTest, ReencodeKeepsTheMetadataAndStripLeavesItOut) {
    REQUIRE_TOOL("djpeg");
    REQUIRE_TOOL("cjpeg");
    // The source: a PPM made by hand, coded by cjpeg, the segments put in as a camera has them.
    {
        std::ofstream ppm(Path("src.ppm"), std::ios::binary);
        ppm << "P6\n48 32\n255\n";
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 48; ++x)
                ppm << static_cast<char>(x * 5) << static_cast<char>(y * 7)
                    << static_cast<char>(((x / 8 + y / 8) % 2) * 200);
    }
    ASSERT_EQ(RunTool({"cjpeg", "-quality", "95", "-outfile", Path("plain.jpg"), Path("src.ppm")}),
              0);
    const Bytes plain = ReadBytes(Path("plain.jpg"));
    const Bytes segments = CameraSegments();
    Bytes withOther = kOther;
    withOther.insert(withOther.end(), segments.begin(), segments.end());
    const Bytes camera = AfterJfif(plain, withOther);
    WriteBytes(Path("camera.jpg"), camera);

    struct Case {
        std::vector<std::string> ours, djpeg, cjpeg;
    };
    const std::vector<Case> cases = {
        {{"--quality", "80"}, {}, {"-quality", "80", "-baseline"}},
        {{"--reencode"}, {}, {"-quality", "90", "-baseline"}},
        {{"--progressive"}, {}, {"-quality", "90", "-progressive"}},
        {{"--scale", "2"}, {"-scale", "1/2"}, {"-quality", "90", "-baseline"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ours.front());
        std::vector<std::string> djpeg = {"djpeg", "-bmp"};
        djpeg.insert(djpeg.end(), c.djpeg.begin(), c.djpeg.end());
        djpeg.insert(djpeg.end(), {"-outfile", Path("mid.bmp"), Path("camera.jpg")});
        ASSERT_EQ(RunTool(djpeg), 0);
        std::vector<std::string> cjpeg = {"cjpeg"};
        cjpeg.insert(cjpeg.end(), c.cjpeg.begin(), c.cjpeg.end());
        cjpeg.insert(cjpeg.end(), {"-outfile", Path("theirs.jpg"), Path("mid.bmp")});
        ASSERT_EQ(RunTool(cjpeg), 0);
        const Bytes theirs = ReadBytes(Path("theirs.jpg"));
        for (const bool strip : {false, true}) {
            SCOPED_TRACE(strip ? "--strip" : "kept");
            std::vector<std::string> args = {Path("camera.jpg"), "-o", Path("ours.jpg")};
            args.insert(args.end(), c.ours.begin(), c.ours.end());
            if (strip) args.push_back("--strip");
            std::ostringstream out, err;
            ASSERT_EQ(picconv::Run(args, out, err, false), 0) << err.str();
            EXPECT_EQ(ReadBytes(Path("ours.jpg")), strip ? theirs : AfterJfif(theirs, segments));
        }
    }

    // A copy is the same bytes; with --strip, the same coded picture without the segments.
    std::ostringstream out, err;
    ASSERT_EQ(picconv::Run({Path("camera.jpg"), "-o", Path("copy.jpg")}, out, err, false), 0);
    EXPECT_EQ(ReadBytes(Path("copy.jpg")), camera);
    ASSERT_EQ(
        picconv::Run({Path("camera.jpg"), "--strip", "-o", Path("copy.jpg")}, out, err, false), 0)
        << err.str();
    EXPECT_EQ(ReadBytes(Path("copy.jpg")), AfterJfif(plain, kOther));
}

}  // namespace
