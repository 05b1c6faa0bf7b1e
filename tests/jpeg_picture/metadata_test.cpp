// The segments that describe a picture (EXIF, XMP, ICC profile, IPTC, comments): read from its
// bytes in order, written by an encode that carries them right after the JFIF marker, charged to
// the memory budget, and left out of a copy whose every other byte stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "platform/exceptions.h"
#include "platform/memory_budget.h"
#include "tests/jpeg_picture/fixtures.h"
#include "tests/limits_scope.h"

namespace {

using namespace std::string_literals;
using jpegpic::TJPEGImage;
using jtest::Bytes;

Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }
Bytes Cat(std::initializer_list<Bytes> Parts) {
    Bytes out;
    for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A marker segment: FF, the marker, the length field, the content.
Bytes Segment(std::uint8_t Marker, const Bytes& Content) {
    const std::size_t n = Content.size() + 2;
    return Cat(
        {{0xFF, Marker, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, Content});
}
// Jpeg with Segments right after its JFIF marker, where a camera's writer puts its own.
Bytes AfterJfif(const Bytes& Jpeg, const Bytes& Segments) {
    EXPECT_TRUE(Jpeg.size() > 6 && Jpeg[2] == 0xFF && Jpeg[3] == 0xE0);
    const std::size_t at = 4 + ((std::size_t{Jpeg[4]} << 8) | Jpeg[5]);
    Bytes out(Jpeg.begin(), Jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), Segments.begin(), Segments.end());
    out.insert(out.end(), Jpeg.begin() + static_cast<std::ptrdiff_t>(at), Jpeg.end());
    return out;
}

// What a phone writes: EXIF with orientation 6 (turned right), an ICC profile, XMP, IPTC and a
// comment.
const Bytes kExif = Cat({Text("Exif\0\0"s), {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0,
                                             3,   0,   0, 0,  1, 0, 6, 0, 0, 0, 0,    0,    0}});
const Bytes kIcc = Cat({Text("ICC_PROFILE\0\x01\x01"s), Bytes(132, 0x5A)});
const Bytes kXmp = Text("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s);
const Bytes kIptc = Text("Photoshop 3.0\0008BIM\004\004"s);
const Bytes kComment = Text("taken in Kyoto");
const Bytes kCamera = Cat({Segment(0xE1, kExif), Segment(0xE2, kIcc), Segment(0xE1, kXmp),
                           Segment(0xED, kIptc), Segment(0xFE, kComment)});
using Carried = std::vector<std::pair<std::uint8_t, Bytes>>;
const Carried kCameraCarried = {
    {0xE1, kExif}, {0xE2, kIcc}, {0xE1, kXmp}, {0xED, kIptc}, {0xFE, kComment}};

Carried SegmentsOf(const jpegpic::TJPEGMetadata& M) {
    Carried out;
    for (const auto& s : M.Segments)
        out.emplace_back(s.Marker,
                         Bytes(M.Bytes.begin() + static_cast<std::ptrdiff_t>(s.Offset),
                               M.Bytes.begin() + static_cast<std::ptrdiff_t>(s.Offset + s.Length)));
    return out;
}

// Where the second scan of progressive data starts (FF DA never occurs inside coded data).
std::size_t SecondScan(const Bytes& Jpeg) {
    int seen = 0;
    for (std::size_t i = 0; i + 1 < Jpeg.size(); ++i)
        if (Jpeg[i] == 0xFF && Jpeg[i + 1] == 0xDA && ++seen == 2) return i;
    ADD_FAILURE() << "no second scan";
    return Jpeg.size();
}

TEST(JpegMetadata, ReadsTheDescribingSegmentsInOrder) {
    jtest::JpegOptions progressive;
    progressive.progressive = true;
    const Bytes plain = jtest::MakeJpeg(16, 16);
    const Bytes multi = jtest::MakeJpeg(16, 16, progressive);
    Bytes betweenScans = AfterJfif(multi, Segment(0xFE, Text("first")));
    betweenScans.insert(
        betweenScans.begin() + static_cast<std::ptrdiff_t>(SecondScan(betweenScans)),
        {0xFF, 0xFE, 0, 7, 'l', 'a', 't', 'e', 'r'});
    const Bytes camera = AfterJfif(plain, kCamera);
    struct Case {
        const char* name;
        Bytes data;
        Carried expected;
    };
    const std::vector<Case> cases = {
        {"a phone's photo", camera, kCameraCarried},
        // APP0, APP3 and APP14 are the encoder's or no one's: not carried.
        {"among other application segments",
         AfterJfif(plain, Cat({Segment(0xE3, Text("three")), Segment(0xE1, kExif),
                               Segment(0xEE, Text("Other")), Segment(0xFE, kComment)})),
         {{0xE1, kExif}, {0xFE, kComment}}},
        {"none", plain, {}},
        {"fill bytes before a marker",
         AfterJfif(plain, Cat({{0xFF, 0xFF}, Segment(0xFE, kComment)})),
         {{0xFE, kComment}}},
        // A comment after the first scan is not read, as the codec reads none there.
        {"a comment between scans", betweenScans, {{0xFE, Text("first")}}},
        // Data cut short in its first scan still has all its header.
        {"cut short", Bytes(camera.begin(), camera.end() - 8), kCameraCarried},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TJPEGImage picture;
        auto stream = jtest::StreamOf(c.data);
        picture.LoadFromStream(stream.get());
        EXPECT_EQ(SegmentsOf(*jpegpic::ReadJpegMetadata(picture)), c.expected);
    }
    TJPEGImage empty;
    EXPECT_TRUE(jpegpic::ReadJpegMetadata(empty)->Empty());
}

// Right after the start of image and the JFIF marker, before the tables; every other byte is
// the encoder's own, under each setting.
TEST(JpegMetadata, AnEncodeWritesTheCarriedSegmentsAfterItsJfifMarker) {
    auto source = jtest::LoadJpeg(AfterJfif(jtest::MakeJpeg(24, 16), kCamera));
    const std::shared_ptr<const jpegpic::TJPEGMetadata> carried =
        jpegpic::ReadJpegMetadata(*source);
    const auto bitmap = jtest::MakeBitmap24(40, 24);
    struct Setting {
        const char* name;
        void (*apply)(TJPEGImage&);
    };
    const Setting settings[] = {
        {"defaults", [](TJPEGImage&) {}},
        {"quality 40", [](TJPEGImage& p) { p.EncodeQuality = 40; }},
        {"gray", [](TJPEGImage& p) { p.SetGrayscaleMode(true); }},
        {"progressive", [](TJPEGImage& p) { p.MultiScan = true; }},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        TJPEGImage bare, with;
        s.apply(bare);
        s.apply(with);
        with.CarriedMetadata = carried;
        bare.Assign(bitmap.get());
        with.Assign(bitmap.get());
        EXPECT_EQ(jtest::SaveBytes(with), AfterJfif(jtest::SaveBytes(bare), kCamera));
    }
}

// A handler of the starting notification that drops the picture's segments does not take them
// from the encode under way, which writes what it started with.
TEST(JpegMetadata, AnEncodeKeepsItsSegmentsWhenAHandlerDropsThem) {
    auto source = jtest::LoadJpeg(AfterJfif(jtest::MakeJpeg(24, 16), kCamera));
    const auto bitmap = jtest::MakeBitmap24(40, 24);
    TJPEGImage bare, with;
    with.CarriedMetadata = jpegpic::ReadJpegMetadata(*source);  // its only owner
    with.OnProgress = [&with](plat::TObject*, plat::TProgressStage Stage, std::uint8_t, bool,
                              const plat::TRect&, const std::string&) {
        if (Stage == plat::psStarting) with.CarriedMetadata.reset();
    };
    bare.Assign(bitmap.get());
    with.Assign(bitmap.get());
    EXPECT_EQ(jtest::SaveBytes(with), AfterJfif(jtest::SaveBytes(bare), kCamera));
    EXPECT_EQ(with.CarriedMetadata, nullptr);
}

// A file of many large comments costs its copy's size in the budget: refused with the platform's
// out-of-memory error when that is not left, and given back when the copy goes.
TEST(JpegMetadata, TheCopyIsChargedToTheMemoryBudget) {
    Bytes comments;
    for (int i = 0; i < 32; ++i) comments = Cat({comments, Segment(0xFE, Bytes(65000, 'c'))});
    const Bytes data = AfterJfif(jtest::MakeJpeg(16, 16), comments);
    testsupport::LimitsScope limits;
    auto picture = jtest::LoadJpeg(data);
    const std::uint64_t before = plat::MemoryInUse();
    {
        const auto copy = jpegpic::ReadJpegMetadata(*picture);
        EXPECT_EQ(copy->Segments.size(), 32u);
        EXPECT_GE(plat::MemoryInUse() - before, 32u * 65000u);
    }
    EXPECT_EQ(plat::MemoryInUse(), before);
    limits->MaxMemory = before + data.size() / 2;
    EXPECT_THROW(jpegpic::ReadJpegMetadata(*picture), plat::EOutOfMemory);
    EXPECT_EQ(plat::MemoryInUse(), before);
}

// Every describing segment goes, before and between scans; the rest (other application
// segments, the coded data, what follows the end of image) stays byte for byte.
TEST(JpegMetadata, ACopyWithoutMetadataKeepsEveryOtherByte) {
    jtest::JpegOptions progressive;
    progressive.progressive = true;
    const Bytes bare = AfterJfif(jtest::MakeJpeg(32, 24, progressive), Segment(0xE3, Text("3")));
    const Bytes trailer = {0x00, 0xFF, 0xE1, 0x00, 0x04, 'x', 'y'};
    Bytes full = Cat({AfterJfif(bare, kCamera), trailer});
    full.insert(full.begin() + static_cast<std::ptrdiff_t>(SecondScan(full)),
                {0xFF, 0xFE, 0, 7, 'l', 'a', 't', 'e', 'r'});
    auto picture = jtest::LoadJpeg(full);
    plat::TMemoryStream out;
    jpegpic::WriteJpegWithoutMetadata(*picture, out);
    EXPECT_EQ(jtest::ContentOf(out), Cat({bare, trailer}));
}

}  // namespace
