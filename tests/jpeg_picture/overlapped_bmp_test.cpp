// Saving a JPEG picture as BMP while it decodes: the same file as a plain save, at every
// setting, and only the final pass's rows are ever told to the writer.
#include "jpeg_picture/overlapped_bmp.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "jpeg_picture/internal/final_rows.h"
#include "platform/bitmap.h"
#include "platform/bmp_file.h"
#include "platform/bmp_rows.h"
#include "platform/byte_order.h"
#include "platform/read_ahead.h"
#include "platform/streams.h"
#include "tests/limits_scope.h"

using namespace jpegpic;

namespace {

// Wide enough that the picture takes several bands of rows.
constexpr int kWidth = 1200;
constexpr int kHeight = 900;

struct Setting {
    const char* name;
    bool progressive;
    std::function<void(TJPEGImage&)> apply;
};

const Setting kSettings[] = {
    {"24 bits", false, [](TJPEGImage&) {}},
    {"8 bits", false, [](TJPEGImage& j) { j.OutputDepth = Depth8; }},
    {"gray", false, [](TJPEGImage& j) { j.SetGrayscaleMode(true); }},
    {"1:2", false, [](TJPEGImage& j) { j.SetScaleRatio(Ratio1to2); }},
    {"staged, 24 bits", true, [](TJPEGImage& j) { j.StagedDisplay = true; }},
    {"staged, 8 bits", true,
     [](TJPEGImage& j) {
         j.StagedDisplay = true;
         j.OutputDepth = Depth8;
     }},
};

TEST(SaveAsBMPWhileDecodingTest, FileIsThePlainSaveOfTheDecodedBitmap) {
    jtest::TempDir dir;
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.name);
        jtest::JpegOptions o;
        o.progressive = s.progressive;
        const jtest::Bytes jpeg = jtest::MakeJpeg(kWidth, kHeight, o, jtest::Checker);

        auto plain = jtest::LoadJpeg(jpeg);
        s.apply(*plain);
        plat::TBitmap bitmap;
        bitmap.Assign(plain.get());
        const jtest::Bytes expected = jtest::SaveBytes(bitmap);

        auto picture = jtest::LoadJpeg(jpeg);
        s.apply(*picture);
        const std::string out = dir.File("out.bmp");
        SaveAsBMPWhileDecoding(*picture, out);
        EXPECT_TRUE(jtest::ReadFileBytes(out) == expected);
    }
}

// A staged decode shows every scan; the writer may only hear of the final pass, once, and only
// from decodes on the thread that set the observer.
TEST(FinalRowsObserverTest, ToldOnlyOfTheFinalPassOnItsOwnThread) {
    jtest::JpegOptions o;
    o.progressive = true;
    const jtest::Bytes jpeg = jtest::MakeJpeg(64, 48, o);
    std::vector<int> told;
    ScopedFinalRowsObserver observer([&](const plat::TBitmap& B, int Rows) {
        EXPECT_EQ(B.Height(), 48);
        told.push_back(Rows);
    });

    std::thread other([&] {
        auto p = jtest::LoadJpeg(jpeg);
        plat::TBitmap b;
        b.Assign(p.get());
    });
    other.join();
    EXPECT_TRUE(told.empty());

    auto picture = jtest::LoadJpeg(jpeg);
    picture->StagedDisplay = true;
    plat::TBitmap bitmap;
    bitmap.Assign(picture.get());
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()) &&
                std::adjacent_find(told.begin(), told.end()) == told.end());
    EXPECT_EQ(told.back(), 48);
}

// Noise keeps a JPEG large (megabytes: read ahead) and shows any row out of place.
jtest::Rgb Noise(int x, int y) {
    std::uint32_t h =
        static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
            static_cast<std::uint8_t>(h >> 16)};
}

// A BMP file's rows taken straight from the file encode to the JPEG of the bitmap the reader
// loads from it, whatever the row order, padding, settings or missing rows.
struct RowsCase {
    const char* name;
    int width, height;
    bool topDown;
    std::int64_t cutTo;  // the file's length, 0: whole
    std::function<void(TJPEGImage&)> apply;
};

// The file in top-down order: the rows reversed and the height negated.
jtest::Bytes TopDown(const jtest::Bytes& File, int Height, std::size_t RowBytes) {
    jtest::Bytes out = File;
    const std::size_t at = plat::Le32(File.data() + 10);
    for (int y = 0; y < Height; ++y)
        std::copy_n(
            File.begin() + static_cast<std::ptrdiff_t>(
                               at + RowBytes * static_cast<std::size_t>(Height - 1 - y)),
            RowBytes,
            out.begin() + static_cast<std::ptrdiff_t>(at + RowBytes * static_cast<std::size_t>(y)));
    plat::PutLe32(out.data() + 22, static_cast<std::uint32_t>(-Height));
    return out;
}

TEST(BmpRowsEncodeTest, SameJpegAsTheBitmapLoadedAndSaved) {
    jtest::TempDir dir;
    const RowsCase cases[] = {
        {"bottom-up, many pieces", 1501, 700, false, 0, [](TJPEGImage&) {}},
        {"top-down", 1501, 700, true, 0, [](TJPEGImage&) {}},
        {"one row a piece", 65000, 5, false, 0, [](TJPEGImage&) {}},
        {"rows missing, bottom-up", 640, 480, false, 54 + 1920 * 300 + 100, [](TJPEGImage&) {}},
        {"rows missing, top-down", 640, 480, true, 54 + 1920 * 300 + 100, [](TJPEGImage&) {}},
        {"gray, quality 50", 800, 600, false, 0,
         [](TJPEGImage& j) {
             j.SetGrayscaleMode(true);
             j.EncodeQuality = 50;
         }},
        {"progressive", 800, 600, false, 0, [](TJPEGImage& j) { j.MultiScan = true; }},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto bitmap = jtest::MakeBitmap24(c.width, c.height, Noise);
        jtest::Bytes file = jtest::SaveBytes(*bitmap);
        if (c.topDown) file = TopDown(file, c.height, static_cast<std::size_t>(bitmap->RowBytes()));
        if (c.cutTo) file.resize(static_cast<std::size_t>(c.cutTo));
        const std::string in = dir.Write("in.bmp", file);

        plat::TBitmap loaded;
        loaded.LoadFromFile(in);
        TJPEGImage plain;
        c.apply(plain);
        plain.Assign(&loaded);
        const jtest::Bytes expected = jtest::SaveBytes(plain);

        plat::TFileStream stream(in, plat::fmOpenRead);
        const std::optional<plat::TBMPLayout> layout = plat::ReadBMPLayout(&stream);
        ASSERT_TRUE(layout);
        plat::TBmpRowReader rows(stream.Handle(), *layout);
        TJPEGImage target;
        c.apply(target);
        target.EncodeRows(rows.Width(), rows.Height(), [&rows](int Y) { return rows.Row(Y); });
        EXPECT_EQ(target.GetWidth(), c.width);
        EXPECT_TRUE(jtest::SaveBytes(target) == expected);
    }
}

// A file that shrinks after it was measured fails to encode rather than encoding zeros, and
// leaves the picture empty; a picture past the pixel limit is refused as the reader refuses it.
TEST(BmpRowsEncodeTest, ShrunkFileFailsAndTheLimitHolds) {
    jtest::TempDir dir;
    auto bitmap = jtest::MakeBitmap24(1500, 1000, Noise);
    const std::string in = dir.Write("in.bmp", jtest::SaveBytes(*bitmap));
    {
        plat::TFileStream stream(in, plat::fmOpenRead);
        const std::optional<plat::TBMPLayout> layout = plat::ReadBMPLayout(&stream);
        ASSERT_TRUE(layout);
        plat::TBmpRowReader rows(stream.Handle(), *layout);
        ASSERT_EQ(truncate(in.c_str(), off_t{1500} * 3 * 500), 0);
        TJPEGImage target;
        EXPECT_THROW(
            target.EncodeRows(rows.Width(), rows.Height(), [&rows](int Y) { return rows.Row(Y); }),
            plat::EReadError);
        EXPECT_TRUE(target.Empty());
    }
    testsupport::LimitsScope limits;
    // The rows, but not the reader's slack row.
    limits->MaxPixelBytes = std::uint64_t{1500} * 3 * 1000;
    plat::TFileStream stream(in, plat::fmOpenRead);
    const std::optional<plat::TBMPLayout> layout = plat::ReadBMPLayout(&stream);
    ASSERT_TRUE(layout);
    plat::TBitmap loaded;
    EXPECT_THROW(loaded.LoadFromStream(&stream), plat::EOutOfMemory);
    EXPECT_THROW(plat::TBmpRowReader(stream.Handle(), *layout), plat::EOutOfMemory);
}

}  // namespace

namespace {

jtest::Bytes DecodedBmp(TJPEGImage& Jpeg) {
    plat::TBitmap b;
    b.Assign(&Jpeg);
    return jtest::SaveBytes(b);
}

// A JPEG file whose bytes come in while it decodes decodes as the same file loaded first, and
// saves as its own bytes; a file that shrinks after it was measured fails to decode instead of
// giving a picture of zeros.
TEST(ReadAheadDecodeTest, SamePictureAsThePlainLoadAndShrinkingFails) {
    jtest::TempDir dir;
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "sequential");
        jtest::JpegOptions o;
        o.quality = 100;
        o.subsampling = jtest::Subsampling::s444;
        o.progressive = progressive;
        const jtest::Bytes data = jtest::MakeJpeg(1000, 700, o, Noise);
        ASSERT_GT(static_cast<std::int64_t>(data.size()), plat::TReadAheadStream::kAheadFrom);
        const std::string in = dir.Write("in.jpg", data);
        const jtest::Bytes expected = DecodedBmp(*jtest::LoadJpeg(data));
        {
            plat::TFileStream file(in, plat::fmOpenRead);
            TJPEGImage jpeg;
            plat::TReadAheadStream ahead(file.Handle());
            jpeg.LoadFromStream(&ahead);
            EXPECT_EQ(jpeg.GetWidth(), 1000);
            EXPECT_TRUE(DecodedBmp(jpeg) == expected);
            EXPECT_TRUE(jtest::SaveBytes(jpeg) == data);
        }
        {
            plat::TFileStream file(in, plat::fmOpenRead);
            TJPEGImage jpeg;
            plat::TReadAheadStream ahead(file.Handle());
            ASSERT_EQ(truncate(in.c_str(), static_cast<off_t>(data.size() / 2)), 0);
            jpeg.LoadFromStream(&ahead);  // the header is in the half that is left
            EXPECT_THROW(DecodedBmp(jpeg), plat::EReadError);
            EXPECT_THROW(jtest::SaveBytes(jpeg), plat::EReadError);
            EXPECT_TRUE(ahead.CutShort());
        }
    }
}

// A picture dropped while its bytes still come in: the read finishes before the block goes
// (the address checker sees any write after it).
TEST(ReadAheadDecodeTest, PictureDroppedWhileItsBytesComeIn) {
    jtest::TempDir dir;
    jtest::JpegOptions o;
    o.quality = 100;
    o.subsampling = jtest::Subsampling::s444;
    const std::string in = dir.Write("in.jpg", jtest::MakeJpeg(1600, 1200, o, Noise));
    plat::TFileStream file(in, plat::fmOpenRead);
    plat::TReadAheadStream ahead(file.Handle());
    {
        TJPEGImage jpeg;
        jpeg.LoadFromStream(&ahead);
    }
    std::vector<std::uint8_t> other(std::size_t{8} << 20, 1);  // likely to reuse the freed block
    ahead.Complete();
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](std::uint8_t b) { return b == 1; }));
}

}  // namespace
