// TJPEGImage's compressed data: loading with the header read, the stored-data form, saving byte
// for byte, sharing and equality, assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"
#include "platform/graphics.h"
#include "platform/icon.h"
#include "tests/jpeg_picture/fixtures.h"
#include "tests/support/bitmap_canvas.h"

using namespace jpegpic;
using jtest::Bytes;

// A new object: empty, 0 x 0, four zero bytes of stored data, equal to itself only.
TEST(ObjectData, NewObject) {
    TJPEGImage a, b;
    EXPECT_TRUE(a.Empty());
    EXPECT_EQ(a.Width(), 0);
    EXPECT_EQ(a.Height(), 0);
    EXPECT_EQ(jtest::StoredBytes(a), (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(a.Equals(&a));
    EXPECT_FALSE(a.Equals(&b));
    EXPECT_FALSE(a.Equals(nullptr));
    EXPECT_EQ(a.SharedData()->RefCount(), 1);
    EXPECT_EQ(a.EncodeQuality, 90);
}

// Loading reads the header only: size, gray flag and multi-scan flag, no bitmap.
TEST(ObjectData, LoadReadsTheHeader) {
    struct Case {
        const char* name;
        jtest::JpegOptions options;
        bool gray, multi;
    } cases[] = {
        {"baseline", {}, false, false},
        {"gray", {.gray = true}, true, false},
        {"progressive", {.progressive = true}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TJPEGImage image;
        image.MultiScan = !c.multi;
        jtest::Recorder rec(image);
        auto s = jtest::StreamOf(jtest::MakeJpeg(33, 17, c.options));
        image.LoadFromStream(s.get());
        EXPECT_EQ(image.Width(), 33);
        EXPECT_EQ(image.Height(), 17);
        EXPECT_EQ(image.SharedData()->IsGray, c.gray);
        EXPECT_EQ(image.MultiScan, c.multi);
        EXPECT_EQ(image.CachedBitmap(), nullptr);
        EXPECT_EQ(rec.changes, 1);
        EXPECT_TRUE(image.PaletteModified);
    }
}

// The shared data keeps what the header says; no header is read from 0 bytes or a failed one.
TEST(ObjectData, LoadKeepsWhatTheHeaderSays) {
    using jtest::Subsampling;
    struct Case {
        const char* name;
        jtest::JpegOptions options;
        TJPEGColorSpace space;
        std::vector<int> sampling;  // horizontal, vertical per component
        bool progressive;
        int restartInterval;
    } cases[] = {
        {"4:2:0", {}, TJPEGColorSpace::YCbCr, {2, 2, 1, 1, 1, 1}, false, 0},
        {"gray", {.gray = true}, TJPEGColorSpace::Gray, {1, 1}, false, 0},
        {"4:2:2 with restarts",
         {.subsampling = Subsampling::s422, .restartInterval = 3},
         TJPEGColorSpace::YCbCr,
         {2, 1, 1, 1, 1, 1},
         false,
         3},
        {"progressive 4:4:4",
         {.progressive = true, .subsampling = Subsampling::s444},
         TJPEGColorSpace::YCbCr,
         {1, 1, 1, 1, 1, 1},
         true,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = jtest::LoadJpeg(jtest::MakeJpeg(33, 17, c.options));
        const TJPEGHeader& h = image->SharedData()->Header;
        EXPECT_TRUE(h.Read);
        EXPECT_EQ(h.Width, 33);
        EXPECT_EQ(h.Height, 17);
        EXPECT_EQ(h.ColorSpace, c.space);
        ASSERT_EQ(std::size_t{h.Components} * 2, c.sampling.size());
        for (std::size_t ci = 0; ci < h.Components; ++ci) {
            EXPECT_EQ(h.HSampling[ci], c.sampling[2 * ci]) << "component " << ci;
            EXPECT_EQ(h.VSampling[ci], c.sampling[2 * ci + 1]) << "component " << ci;
        }
        EXPECT_EQ(h.Progressive, c.progressive);
        EXPECT_EQ(h.MultiScan, c.progressive);
        EXPECT_EQ(h.RestartInterval, c.restartInterval);
    }
    for (const Bytes& data : {Bytes{}, Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0}}) {
        TJPEGImage image;
        auto s = jtest::StreamOf(data);
        try {
            image.LoadFromStream(s.get());
        } catch (const EJPEG&) {}
        EXPECT_FALSE(image.SharedData()->Header.Read) << data.size() << " bytes";
    }
}

// 0 bytes: no error, Bytes of 0 bytes, not empty, 0 x 0, MultiScan kept, a change signalled.
TEST(ObjectData, LoadZeroBytes) {
    TJPEGImage image;
    image.MultiScan = true;
    jtest::Recorder rec(image);
    auto s = jtest::StreamOf({});
    image.LoadFromStream(s.get());
    ASSERT_NE(image.SharedData()->Bytes, nullptr);
    EXPECT_EQ(image.SharedData()->Bytes->GetSize(), 0);
    EXPECT_FALSE(image.Empty());
    EXPECT_EQ(image.Width(), 0);
    EXPECT_FALSE(image.SharedData()->IsGray);
    EXPECT_TRUE(image.MultiScan);
    EXPECT_EQ(rec.changes, 1);
    EXPECT_EQ(jtest::StoredBytes(image), (Bytes{0, 0, 0, 0}));
}

// Header failures raise EJPEG with the codec's code; the data is kept, nothing is signalled.
TEST(ObjectData, LoadFailures) {
    Bytes cut = jtest::MakeJpeg(20, 20);
    cut.resize(40);
    struct Case {
        const char* name;
        Bytes data;
        std::optional<int> code;
    } cases[] = {
        {"not JPEG", {'G', 'I', 'F', '8', '9', 'a', 1, 0}, 52},
        {"tables only", jtest::MakeTablesOnly(), 50},
        {"header cut short", cut, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TJPEGImage image;
        image.MultiScan = true;
        jtest::Recorder rec(image);
        auto s = jtest::StreamOf(c.data);
        try {
            image.LoadFromStream(s.get());
            ADD_FAILURE() << "no error";
        } catch (const EJPEG& e) {
            if (c.code) {
                EXPECT_EQ(jtest::CodeOf(e), *c.code);
            }
        }
        EXPECT_EQ(rec.changes, 0);
        EXPECT_FALSE(image.PaletteModified);
        EXPECT_NE(image.SharedData()->Bytes, nullptr);
        if (image.SharedData()->Bytes) {
            EXPECT_EQ(jtest::ContentOf(*image.SharedData()->Bytes), c.data);
        }
        EXPECT_EQ(image.Width(), 0);
        EXPECT_TRUE(image.MultiScan);
    }
}

// Only the bytes from the stream's position on are taken.
TEST(ObjectData, LoadFromThePosition) {
    const Bytes jpeg = jtest::MakeJpeg(12, 10);
    Bytes padded(5 + jpeg.size(), 0);
    for (std::size_t i = 0; i < 5; ++i) padded[i] = static_cast<std::uint8_t>(i + 1);
    std::copy(jpeg.begin(), jpeg.end(), padded.begin() + 5);
    auto s = jtest::StreamOf(padded);
    s->SetPosition(5);
    TJPEGImage image;
    image.LoadFromStream(s.get());
    EXPECT_EQ(jtest::ContentOf(*image.SharedData()->Bytes), jpeg);
    EXPECT_EQ(image.Width(), 12);
}

// A stream that ends early: EReadError, nothing signalled.
TEST(ObjectData, StoredCountLongerThanTheStream) {
    TJPEGImage image;
    jtest::Recorder rec(image);
    Bytes stored = {100, 0, 0, 0, 0xFF, 0xD8};
    auto s = jtest::StreamOf(stored);
    EXPECT_THROW(image.ReadData(s.get()), plat::EReadError);
    Bytes shortCount = {1, 0};
    auto t = jtest::StreamOf(shortCount);
    TJPEGImage other;
    EXPECT_THROW(other.ReadData(t.get()), plat::EReadError);
    EXPECT_EQ(other.SharedData()->Bytes, nullptr);
    Bytes negative = {0xFF, 0xFF, 0xFF, 0xFF};
    auto n = jtest::StreamOf(negative);
    EXPECT_THROW(other.ReadData(n.get()), plat::EReadError);
    EXPECT_EQ(rec.changes, 0);
}

// The stored-data form round trip: the same bytes, size and gray flag; the objects are not equal.
TEST(ObjectData, StoredDataRoundTrip) {
    const Bytes jpeg = jtest::MakeJpeg(21, 13, {.gray = true});
    auto a = jtest::LoadJpeg(jpeg);
    const Bytes stored = jtest::StoredBytes(*a);
    ASSERT_EQ(stored.size(), jpeg.size() + 4);
    EXPECT_EQ(plat::Le32(stored, 0), jpeg.size());

    TJPEGImage b;
    auto s = jtest::StreamOf(stored);
    b.ReadData(s.get());
    EXPECT_EQ(jtest::ContentOf(*b.SharedData()->Bytes), jpeg);
    EXPECT_EQ(b.Width(), 21);
    EXPECT_EQ(b.Height(), 13);
    EXPECT_TRUE(b.SharedData()->IsGray);
    EXPECT_FALSE(a->Equals(&b));
}

// The "Data" property: written for a non-empty object without ancestor, or with an ancestor it
// does not equal; read back through the stored-data read.
TEST(ObjectData, DataPropertyRule) {
    auto a = jtest::LoadJpeg(jtest::MakeJpeg(9, 7));
    TJPEGImage empty, shared;
    shared.Assign(a.get());

    struct Case {
        const char* name;
        TJPEGImage* graphic;
        plat::TPersistent* ancestor;
        bool written;
    } cases[] = {
        {"empty, no ancestor", &empty, nullptr, false},
        {"loaded, no ancestor", a.get(), nullptr, true},
        {"ancestor shares the data", a.get(), &shared, false},
        {"ancestor differs", a.get(), &empty, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::TPropertyWriter writer(c.ancestor);
        c.graphic->DefineProperties(&writer);
        EXPECT_EQ(writer.Properties.count("Data"), c.written ? 1u : 0u);
    }
    plat::TPropertyWriter writer;
    a->DefineProperties(&writer);
    TJPEGImage b;
    plat::TPropertyReader reader(writer.Properties);
    b.DefineProperties(&reader);
    EXPECT_EQ(b.Width(), 9);
    EXPECT_EQ(jtest::SaveBytes(b), jtest::SaveBytes(*a));
}

// Saving writes the loaded bytes exactly: after load, with Bytes' position moved, after drawing,
// and after setting changes.
TEST(ObjectData, SaveIsByteExact) {
    const Bytes jpeg = jtest::MakeJpeg(64, 40, {.progressive = true});
    auto image = jtest::LoadJpeg(jpeg);
    EXPECT_EQ(jtest::SaveBytes(*image), jpeg);

    image->SharedData()->Bytes->SetPosition(17);
    EXPECT_EQ(jtest::SaveBytes(*image), jpeg);

    plat::TBitmap target;
    target.Allocate(64, 40, plat::pf24bit);
    testsupport::TBitmapCanvas canvas(target);
    image->Draw(&canvas, plat::Rect(0, 0, 64, 40));
    EXPECT_NE(image->CachedBitmap(), nullptr);
    EXPECT_EQ(jtest::SaveBytes(*image), jpeg);

    image->SetScaleRatio(Ratio1to4);
    image->SetGrayscaleMode(true);
    image->OutputDepth = Depth8;
    image->EncodeQuality = 10;
    EXPECT_EQ(jtest::SaveBytes(*image), jpeg);
    EXPECT_EQ(jtest::StoredBytes(*image).size(), jpeg.size() + 4);
}

// A stream that takes fewer bytes than offered: EWriteError, for the save and the stored form.
TEST(ObjectData, ShortWrites) {
    auto image = jtest::LoadJpeg(jtest::MakeJpeg(30, 30));
    jtest::LimitedStream full(10);
    EXPECT_THROW(image->SaveToStream(&full), plat::EWriteError);
    jtest::LimitedStream full2(10);
    EXPECT_THROW(image->WriteData(&full2), plat::EWriteError);
}

// Objects that loaded the same bytes each on their own are not equal; an assigned one shares the
// data (counted, not copied) until either loads other data.
TEST(ObjectData, SharingAndEquality) {
    const Bytes jpeg = jtest::MakeJpeg(24, 24);
    auto a = jtest::LoadJpeg(jpeg);
    auto b = jtest::LoadJpeg(jpeg);
    EXPECT_FALSE(a->Equals(b.get()));

    TJPEGImage c;
    jtest::Recorder rec(c);
    c.Assign(a.get());
    EXPECT_TRUE(c.Equals(a.get()));
    EXPECT_TRUE(a->Equals(&c));
    EXPECT_EQ(c.SharedData(), a->SharedData());
    EXPECT_EQ(a->SharedData()->RefCount(), 2);
    EXPECT_EQ(rec.changes, 0);
    EXPECT_EQ(c.Width(), 24);

    auto s = jtest::StreamOf(jtest::MakeJpeg(8, 8));
    a->LoadFromStream(s.get());
    EXPECT_FALSE(c.Equals(a.get()));
    EXPECT_EQ(c.SharedData()->RefCount(), 1);
    EXPECT_EQ(jtest::SaveBytes(c), jpeg);

    a.reset();  // the last holder of the new data goes; c's data stays
    EXPECT_EQ(c.Width(), 24);
}

// Assigning an object to itself keeps its data and its bitmap.
TEST(ObjectData, SelfAssignment) {
    auto image = jtest::LoadJpeg(jtest::MakeJpeg(16, 12));
    plat::TBitmap* bitmap = image->EnsureBitmap().get();
    TJPEGData* data = image->SharedData();
    image->Assign(image.get());
    EXPECT_EQ(image->SharedData(), data);
    EXPECT_EQ(data->RefCount(), 1);
    EXPECT_EQ(image->CachedBitmap(), bitmap);
    EXPECT_EQ(image->Width(), 16);
}

// Assignment from a decoded object copies its bitmap; from an undecoded one it drops the
// receiver's stale bitmap, so that the new data is what is shown.
TEST(ObjectData, AssignmentCarriesTheBitmap) {
    auto decoded = jtest::LoadJpeg(jtest::MakeJpeg(16, 12));
    decoded->EnsureBitmap();
    TJPEGImage copy;
    copy.Assign(decoded.get());
    ASSERT_NE(copy.CachedBitmap(), nullptr);
    EXPECT_NE(copy.CachedBitmap(), decoded->CachedBitmap());
    EXPECT_EQ(copy.CachedBitmap()->PixelRGB(3, 3), decoded->CachedBitmap()->PixelRGB(3, 3));

    auto other = jtest::LoadJpeg(jtest::MakeJpeg(40, 30));
    copy.Assign(other.get());
    EXPECT_EQ(copy.CachedBitmap(), nullptr);
    EXPECT_EQ(copy.Width(), 40);
}

// Loading into an object that holds a bitmap drops it: the new data is drawn and measured.
TEST(ObjectData, LoadDropsTheBitmap) {
    TJPEGImage image;
    auto bmp = jtest::MakeBitmap24(5, 5);
    image.Assign(bmp.get());
    ASSERT_EQ(image.Width(), 5);
    auto s = jtest::StreamOf(jtest::MakeJpeg(30, 20));
    image.LoadFromStream(s.get());
    EXPECT_EQ(image.CachedBitmap(), nullptr);
    EXPECT_EQ(image.Width(), 30);
}

// A bitmap assigned in: bitmap-only, its size, no change signalled; saving encodes it with the
// receiver's settings; gray mode then drops it and the object is empty.
TEST(ObjectData, AssignBitmap) {
    auto bmp = jtest::MakeBitmap24(20, 10);
    TJPEGImage image;
    jtest::Recorder rec(image);
    image.Assign(bmp.get());
    EXPECT_EQ(image.SharedData()->Bytes, nullptr);
    EXPECT_FALSE(image.Empty());
    EXPECT_EQ(image.Width(), 20);
    EXPECT_EQ(image.Height(), 10);
    EXPECT_EQ(rec.changes, 0);

    const Bytes saved = jtest::SaveBytes(image);
    auto back = jtest::LoadJpeg(saved);
    EXPECT_EQ(back->Width(), 20);
    EXPECT_EQ(image.SharedData()->ImageWidth, 20);

    TJPEGImage other;
    other.Assign(bmp.get());
    other.SetGrayscaleMode(true);
    EXPECT_TRUE(other.Empty());
}

// Conversions that cannot be made name the classes in the platform's message.
TEST(ObjectData, ConversionErrors) {
    TJPEGImage image;
    plat::TIcon icon;
    struct Case {
        const char* name;
        std::function<void()> f;
        const char* message;
    } cases[] = {
        {"icon to jpeg", [&] { image.Assign(&icon); },
         "TIcon を TJPEGImage に代入することはできません"},
        {"nil to jpeg", [&] { image.Assign(nullptr); },
         "nil を TJPEGImage に代入することはできません"},
        {"jpeg to icon", [&] { icon.Assign(&image); },
         "TJPEGImage を TIcon に代入することはできません"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.f();
            ADD_FAILURE() << "no error";
        } catch (const plat::EConvertError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Assign-to a bitmap hands over the decode; the object keeps its own bitmap.
TEST(ObjectData, AssignToBitmap) {
    auto image = jtest::LoadJpeg(jtest::MakeJpeg(18, 14));
    plat::TBitmap bmp;
    bmp.Assign(image.get());
    EXPECT_EQ(bmp.Width(), 18);
    EXPECT_EQ(bmp.Height(), 14);
    ASSERT_NE(image->CachedBitmap(), nullptr);

    TJPEGImage empty;
    plat::TBitmap target;
    target.Allocate(3, 3, plat::pf24bit);
    target.Assign(&empty);
    EXPECT_TRUE(target.Empty());
}

// With neither data nor bitmap nothing reaches the codec: 0 x 0 at every scale, nothing drawn.
TEST(ObjectData, NothingToShow) {
    TJPEGImage image;
    image.SetScaleRatio(Ratio1to8);
    EXPECT_EQ(image.Width(), 0);
    EXPECT_EQ(image.Height(), 0);
    plat::TBitmap target;
    target.Allocate(2, 2, plat::pf24bit);
    target.ScanLine(0)[0] = 77;
    testsupport::TBitmapCanvas canvas(target);
    image.Draw(&canvas, plat::Rect(0, 0, 2, 2));
    EXPECT_EQ(target.ScanLine(0)[0], 77);
    EXPECT_EQ(image.CachedBitmap(), nullptr);
}

// The clipboard goes through the bitmap; loading from it replaces the compressed data.
TEST(ObjectData, Clipboard) {
    auto image = jtest::LoadJpeg(jtest::MakeJpeg(10, 6));
    std::uint16_t format = 0;
    plat::THandle data = 0;
    plat::HPALETTE palette = 0;
    image->SaveToClipboardFormat(format, data, palette);
    EXPECT_NE(image->CachedBitmap(), nullptr);

    TJPEGImage other;
    other.LoadFromClipboardFormat(format, data, palette);
    EXPECT_EQ(other.Width(), 10);
    EXPECT_EQ(other.SharedData()->Bytes, nullptr);
    plat::clipboard::Clear();
}

// Saving a bitmap-only object encodes with the receiver's own quality; an encode cancelled from
// the progress handler leaves no data, and the save then writes nothing.
TEST(ObjectData, SaveEncodesWithTheReceiversSettings) {
    auto bmp = jtest::MakeBitmap24(64, 64);
    TJPEGImage fine, coarse;
    coarse.EncodeQuality = 20;
    fine.Assign(bmp.get());
    coarse.Assign(bmp.get());
    EXPECT_GT(jtest::SaveBytes(fine).size(), jtest::SaveBytes(coarse).size());

    TJPEGImage cancelled;
    cancelled.Assign(bmp.get());
    jtest::Recorder rec(cancelled);
    rec.onProgress = [](const jtest::ProgressEvent& e) {
        if (e.stage == plat::psStarting) throw plat::EAbort("");
    };
    plat::TMemoryStream out;
    cancelled.SaveToStream(&out);
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_EQ(cancelled.SharedData()->Bytes, nullptr);
    EXPECT_EQ(out.GetSize(), 0);
}
