// The codec bridge's failure paths: codec errors become EJPEG with the release-6a code, our own
// callbacks' exceptions cross libjpeg's frames to the caller, and runs end cleanly on every path.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include <jerror.h>
#include <jpeglib.h>

#include "jpeg_picture/internal/codec_bridge.h"
#include "jpeg_picture/jpeg.h"
#include "platform/exceptions.h"
#include "platform/limits.h"
#include "tests/jpeg_picture/fixtures.h"
#include "tests/limits_scope.h"

using namespace jpegpic;
using jtest::Bytes;

namespace {

// A whole decode through the bridge with our own guarded calls; gives the rows top-down in
// blue-green-red order (or gray).
struct BridgeDecode {
    int width = 0, height = 0;
    Bytes pixels;
};

BridgeDecode DecodeThroughBridge(plat::TStream* stream, TJPEGImage* owner = nullptr,
                                 int scaleDenom = 1) {
    CodecRun run;
    BeginDecompress(run, owner);
    jpeg_decompress_struct* d = &run.codec.d;
    stream->SetPosition(0);
    AttachStreamSource(d, stream);
    Guard(run, [&] { jpeg_read_header(d, TRUE); });
    d->scale_num = 1;
    d->scale_denom = static_cast<unsigned>(scaleDenom);
    if (d->jpeg_color_space != JCS_GRAYSCALE) d->out_color_space = JCS_EXT_BGR;
    Guard(run, [&] { jpeg_start_decompress(d); });
    BridgeDecode out;
    out.width = static_cast<int>(d->output_width);
    out.height = static_cast<int>(d->output_height);
    const std::size_t stride = static_cast<std::size_t>(d->output_width) * d->output_components;
    out.pixels.assign(stride * d->output_height, 0);
    while (d->output_scanline < d->output_height) {
        JSAMPROW row = out.pixels.data() + stride * d->output_scanline;
        Guard(run, [&] { jpeg_read_scanlines(d, &row, 1); });
    }
    Guard(run, [&] { jpeg_finish_decompress(d); });
    EndCodecRun(run);
    return out;
}

// The reference decode in the same byte order as ours.
Bytes ReferenceBgr(const Bytes& jpeg) {
    jtest::Decoded ref = jtest::DecodeReference(jpeg);
    if (ref.components == 3) {
        for (std::size_t i = 0; i + 2 < ref.pixels.size(); i += 3)
            std::swap(ref.pixels[i], ref.pixels[i + 2]);
    }
    return ref.pixels;
}

// A JPEG with an application segment of `size` payload bytes right after SOI, which the codec
// skips through the source's skip routine.
Bytes WithLargeAppSegment(const Bytes& jpeg, std::size_t size) {
    const std::size_t len = size + 2;
    Bytes out;
    out.reserve(jpeg.size() + len + 2);
    for (std::uint8_t b : {jpeg[0], jpeg[1], std::uint8_t{0xFF}, std::uint8_t{0xE5},
                           static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)})
        out.push_back(b);
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(i * 31));
    for (std::size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
    return out;
}

}  // namespace

// The three data errors the program meets, with the numbers users see.
TEST(BridgeErrors, HeaderReadCodes) {
    const Bytes jpeg = jtest::MakeJpeg(16, 16);
    struct Case {
        const char* name;
        Bytes data;
        int code;
    } cases[] = {
        {"empty", {}, 41},
        {"not JPEG", {'B', 'M', 0x36, 0, 0, 0, 0, 0}, 52},
        {"tables only", jtest::MakeTablesOnly(), 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = jtest::StreamOf(c.data);
        try {
            DecodeThroughBridge(s.get());
            ADD_FAILURE() << "no error";
        } catch (const EJPEG& e) {
            EXPECT_EQ(jtest::CodeOf(e), c.code);
            EXPECT_EQ(std::string(e.what()), "JPEG ｴﾗｰ #" + std::to_string(c.code));
        }
    }
}

// Library names map to the 6a numbers by name; names 6a lacks are 1000 + the library's code.
TEST(BridgeErrors, ReleaseSixANumbering) {
    struct Case {
        int library;
        int sixA;
    } cases[] = {
        {JMSG_NOMESSAGE, 0},
        {JERR_BAD_LIB_VERSION, 10},
        {JERR_BAD_STATE, 18},
        {JERR_BAD_STRUCT_SIZE, 19},
        {JERR_FILE_WRITE, 36},
        {JERR_INPUT_EMPTY, 41},
        {JERR_NO_BACKING_STORE, 48},
        {JERR_NO_IMAGE, 50},
        {JERR_NO_SOI, 52},
        {JWRN_JPEG_EOF, 116},
        {JERR_BAD_DCT_COEF, 1000 + JERR_BAD_DCT_COEF},
        {JERR_BAD_CROP_SPEC, 1000 + JERR_BAD_CROP_SPEC},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReleaseSixACode(c.library), c.sixA) << "library code " << c.library;
}

TEST(BridgeErrors, OutOfMemoryIsThePlatformsError) {
    EXPECT_THROW(std::rethrow_exception(CodecFailure(JERR_OUT_OF_MEMORY)), plat::EOutOfMemory);
    EXPECT_THROW(std::rethrow_exception(CodecFailure(JERR_NO_SOI)), EJPEG);
}

// A call in the wrong state is a codec error like any other.
TEST(BridgeErrors, WrongStateIsEjpeg18) {
    CodecRun run;
    BeginDecompress(run, nullptr);
    EXPECT_EQ(
        jtest::JpegErrorCode([&] { Guard(run, [&] { jpeg_start_decompress(&run.codec.d); }); }),
        18);
    EXPECT_EQ(run.jump, nullptr);
}

// Data cut off in the scan decodes to the end without an error, exactly as libjpeg's own
// memory source (which inserts the same end marker) decodes it.
TEST(BridgeErrors, CutOffDataEndsTheImage) {
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        jtest::JpegOptions o;
        o.progressive = progressive;
        Bytes jpeg = jtest::MakeJpeg(64, 48, o);
        jpeg.resize(jpeg.size() * 2 / 3);
        auto s = jtest::StreamOf(jpeg);
        BridgeDecode ours = DecodeThroughBridge(s.get());
        EXPECT_EQ(ours.width, 64);
        EXPECT_EQ(ours.height, 48);
        EXPECT_EQ(ours.pixels, ReferenceBgr(jpeg));
    }
}

// Partial reads and skipped segments longer than the 4096-byte block decode correctly.
TEST(BridgeErrors, SourceRefillsAndSkipsAcrossBlocks) {
    const Bytes jpeg = WithLargeAppSegment(jtest::MakeJpeg(40, 30), 9000);
    for (std::int64_t chunk : {1, 100, 4096, 100000}) {
        SCOPED_TRACE(chunk);
        jtest::TrickleStream s(jpeg, chunk);
        BridgeDecode ours = DecodeThroughBridge(&s);
        EXPECT_EQ(ours.pixels, ReferenceBgr(jpeg));
    }
}

// The colour order the rest of the system relies on: blue first.
TEST(BridgeErrors, DecodesBlueGreenRed) {
    const Bytes jpeg = jtest::MakeJpeg(
        16, 16, {.quality = 100, .subsampling = jtest::Subsampling::s444}, [](int, int) {
            return jtest::Rgb{250, 10, 10};
        });
    auto s = jtest::StreamOf(jpeg);
    BridgeDecode ours = DecodeThroughBridge(s.get());
    EXPECT_LT(ours.pixels[0], 30);   // blue
    EXPECT_GT(ours.pixels[2], 220);  // red
}

namespace {

// A stream whose Read or Write throws.
class ThrowingStream : public plat::TStream {
public:
    std::int64_t Read(void*, std::int64_t) override {
        throw plat::EReadError(plat::msg::SReadError);
    }
    std::int64_t Write(const void*, std::int64_t) override {
        throw std::runtime_error("disk gone");
    }
    std::int64_t Seek(std::int64_t, plat::TSeekOrigin) override { return 0; }
};

void EncodeThroughBridge(plat::TStream* out, int w, int h, TJPEGImage* owner = nullptr) {
    CodecRun run;
    BeginCompress(run, owner);
    jpeg_compress_struct* c = &run.codec.c;
    AttachStreamDestination(c, out);
    c->image_width = static_cast<JDIMENSION>(w);
    c->image_height = static_cast<JDIMENSION>(h);
    c->input_components = 3;
    c->in_color_space = JCS_RGB;
    Guard(run, [&] {
        jpeg_set_defaults(c);
        jpeg_set_quality(c, 90, TRUE);
        jpeg_start_compress(c, TRUE);
    });
    Bytes row(static_cast<std::size_t>(w) * 3);
    while (c->next_scanline < c->image_height) {
        std::uint8_t* q = row.data();
        for (int x = 0; x < w; ++x, q += 3) {
            jtest::Rgb p = jtest::Gradient(x, static_cast<int>(c->next_scanline));
            q[0] = p.r;
            q[1] = p.g;
            q[2] = p.b;
        }
        JSAMPROW r = row.data();
        Guard(run, [&] { jpeg_write_scanlines(c, &r, 1); });
    }
    Guard(run, [&] { jpeg_finish_compress(c); });
    EndCodecRun(run);
}

}  // namespace

// Stream exceptions raised inside the source or destination arrive as themselves.
TEST(BridgeErrors, StreamExceptionsCrossTheCodec) {
    ThrowingStream s;
    EXPECT_THROW(DecodeThroughBridge(&s), plat::EReadError);
    EXPECT_THROW(EncodeThroughBridge(&s, 200, 200), std::runtime_error);
}

// The destination writes exactly what libjpeg's memory destination writes, in 4096-byte blocks
// and a last partial one; a stream that takes fewer bytes is error 36, whichever write it is.
TEST(BridgeErrors, DestinationWritesAllAndReportsShortWrites) {
    const Bytes expected = jtest::MakeJpeg(300, 200, {.quality = 90});
    ASSERT_GT(expected.size(), 8192u);
    plat::TMemoryStream out;
    EncodeThroughBridge(&out, 300, 200);
    EXPECT_EQ(jtest::ContentOf(out), expected);

    for (std::int64_t capacity : {std::int64_t{0}, std::int64_t{4095}, std::int64_t{4096},
                                  static_cast<std::int64_t>(expected.size()) - 1}) {
        SCOPED_TRACE(capacity);
        jtest::LimitedStream limited(capacity);
        EXPECT_EQ(jtest::JpegErrorCode([&] { EncodeThroughBridge(&limited, 300, 200); }), 36);
    }
    jtest::LimitedStream exact(static_cast<std::int64_t>(expected.size()));
    EncodeThroughBridge(&exact, 300, 200);
    EXPECT_EQ(exact.data, expected);
}

// Ending is safe on a run never created, after a failed set-up, and twice.
TEST(BridgeErrors, EndCodecRunIsIdempotent) {
    CodecRun never;
    EndCodecRun(never);
    EndCodecRun(never);
    EXPECT_EQ(never.common()->err, nullptr);

    CodecRun failed;
    BeginDecompress(failed, nullptr);
    Bytes none;
    auto s = jtest::StreamOf(none);
    AttachStreamSource(&failed.codec.d, s.get());
    EXPECT_THROW(Guard(failed, [&] { jpeg_read_header(&failed.codec.d, TRUE); }), EJPEG);
    EndCodecRun(failed);
    EXPECT_EQ(failed.common()->err, nullptr);
    EndCodecRun(failed);
}

// Guards nest: an inner failure reaches the outer caller, and each leaves the jump point it found.
TEST(BridgeErrors, GuardsNestAndRestoreTheJumpPoint) {
    CodecRun run;
    BeginDecompress(run, nullptr);
    Bytes none;
    auto s = jtest::StreamOf(none);
    AttachStreamSource(&run.codec.d, s.get());
    std::jmp_buf* seenInside = nullptr;
    std::jmp_buf* afterInner = nullptr;
    EXPECT_EQ(jtest::JpegErrorCode([&] {
                  Guard(run, [&] {
                      seenInside = run.jump;
                      try {
                          Guard(run, [&] { jpeg_read_header(&run.codec.d, TRUE); });
                      } catch (const EJPEG&) {
                          afterInner = run.jump;
                      }
                      // A second failure must land in this (the outer) guard, not the dead inner
                      // one.
                      jpeg_read_header(&run.codec.d, TRUE);
                  });
              }),
              41);
    EXPECT_NE(seenInside, nullptr);
    EXPECT_EQ(afterInner, seenInside);
    EXPECT_EQ(run.jump, nullptr);
    EXPECT_EQ(run.pending, nullptr);
}

// An exception thrown by the guarded code itself, outside the codec, passes too.
TEST(BridgeErrors, GuardPassesItsOwnExceptions) {
    CodecRun run;
    BeginDecompress(run, nullptr);
    EXPECT_THROW(Guard(run, [] { throw plat::EAbort(""); }), plat::EAbort);
    EXPECT_EQ(run.jump, nullptr);
}

// A progress handler's EAbort and a foreign exception leave the codec call for its caller, and a
// complete run (itself failing once) nested in the handler leaves the outer run working.
TEST(BridgeErrors, ProgressHandlerExceptionsAndNestedRuns) {
    const Bytes jpeg = jtest::MakeJpeg(64, 200);
    jtest::DrivenClock clock(1000, jtest::DrivenClock::kEveryCall);

    TJPEGImage owner;
    jtest::Recorder rec(owner);
    auto s = jtest::StreamOf(jpeg);

    rec.onProgress = [](const jtest::ProgressEvent&) { throw plat::EAbort(""); };
    EXPECT_THROW(DecodeThroughBridge(s.get(), &owner), plat::EAbort);
    rec.onProgress = [](const jtest::ProgressEvent&) { throw std::runtime_error("handler"); };
    EXPECT_THROW(DecodeThroughBridge(s.get(), &owner), std::runtime_error);

    int nested = 0;
    rec.onProgress = [&](const jtest::ProgressEvent&) {
        ++nested;
        Bytes bad = {0x00, 0x01, 0x02};
        auto b = jtest::StreamOf(bad);
        EXPECT_EQ(jtest::JpegErrorCode([&] { DecodeThroughBridge(b.get()); }), 52);
        auto g = jtest::StreamOf(jpeg);
        EXPECT_EQ(DecodeThroughBridge(g.get()).height, 200);
    };
    rec.progress.clear();
    BridgeDecode whole = DecodeThroughBridge(s.get(), &owner);
    EXPECT_GT(nested, 0);
    EXPECT_EQ(whole.pixels, ReferenceBgr(jpeg));
}

// Whole-picture buffers past the codec-memory limit fail at once with the no-backing-store error.
TEST(BridgeErrors, CodecMemoryLimit) {
    testsupport::LimitsScope limits;
    const Bytes jpeg = jtest::MakeJpeg(1024, 1024, {.progressive = true});
    limits->MaxCodecMemory = 1 << 20;
    auto s = jtest::StreamOf(jpeg);
    EXPECT_EQ(jtest::JpegErrorCode([&] { DecodeThroughBridge(s.get()); }), 48);
    limits->MaxCodecMemory = 64u << 20;
    EXPECT_EQ(DecodeThroughBridge(s.get()).width, 1024);
}

// Data with more scans than the limit fails with our code 2000 instead of running on.
TEST(BridgeErrors, ScanLimit) {
    testsupport::LimitsScope limits;
    const Bytes jpeg = jtest::MakeJpeg(64, 64, {.progressive = true});
    TJPEGImage owner;
    auto s = jtest::StreamOf(jpeg);
    limits->MaxScans = 3;
    try {
        DecodeThroughBridge(s.get(), &owner);
        ADD_FAILURE() << "no error";
    } catch (const EJPEG& e) {
        EXPECT_EQ(std::string(e.what()), "JPEG ｴﾗｰ #2000");
    }
    limits->MaxScans = 1000;
    EXPECT_EQ(DecodeThroughBridge(s.get(), &owner).width, 64);
}
