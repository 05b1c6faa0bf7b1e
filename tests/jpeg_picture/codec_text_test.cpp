// The codec's own words: for an error number as the system reports it, and for the warnings of a
// decode, kept per thread.
#include <gtest/gtest.h>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_picture/codec_text.h"
#include "jpeg_picture/internal/codec_bridge.h"
#include "tests/jpeg_picture/fixtures.h"

namespace {

using namespace jtest;

using jpegpic::CodecMessageText;

// Release-6a numbers (and 1000 + the library's code for what 6a lacks) give the library's text;
// fields the number cannot fill are left out.
TEST(CodecText, NumbersGiveTheLibrarysWords) {
    const int crop = jpegpic::ReleaseSixACode(JERR_BAD_CROP_SPEC);
    ASSERT_GE(crop, 1000);
    const std::vector<std::pair<int, std::string>> cases = {
        {41, "Empty input file"},
        {52, "Not a JPEG file"},  // "...: starts with 0x%02x 0x%02x"
        {jpegpic::ReleaseSixACode(JERR_BAD_PRECISION), "Unsupported JPEG data precision"},
        {crop, "Invalid crop request"},
        {0, ""},     // no message
        {2000, ""},  // ours, not the library's
        {99999, ""},
        {-1, ""},
    };
    for (const auto& [number, text] : cases) {
        SCOPED_TRACE(number);
        EXPECT_EQ(CodecMessageText(number), text);
    }
    EXPECT_EQ(jpegpic::LibraryCodeOfSixA(41), JERR_INPUT_EMPTY);
    EXPECT_EQ(jpegpic::LibraryCodeOfSixA(crop), JERR_BAD_CROP_SPEC);
}

// A decode of data cut short leaves its warning, with the library's words, for the thread that
// decoded; taking them empties the list, and another thread's decode is not seen.
TEST(CodecText, WarningsArePerThreadAndTakenOnce) {
    const Bytes full = MakeJpeg(96, 64);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2));
    (void)jpegpic::TakeCodecWarnings();
    auto decode = [](const Bytes& data) {
        auto picture = LoadJpeg(data);
        plat::TBitmap bitmap;
        bitmap.Assign(picture.get());
    };
    std::thread other([&] { decode(cut); });
    other.join();
    EXPECT_TRUE(jpegpic::TakeCodecWarnings().empty());

    decode(full);
    EXPECT_TRUE(jpegpic::TakeCodecWarnings().empty());
    decode(cut);
    const std::vector<std::string> warnings = jpegpic::TakeCodecWarnings();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(), "Premature end of JPEG file");
    EXPECT_TRUE(jpegpic::TakeCodecWarnings().empty());
}

// Warnings that nobody takes stay bounded: distinct texts past the first 16 are dropped.
TEST(CodecText, UntakenWarningsStayBounded) {
    (void)jpegpic::TakeCodecWarnings();
    jpeg_error_mgr err{};
    jpeg_std_error(&err);
    jpeg_decompress_struct codec{};
    codec.err = &err;
    for (int k = 0; k < 1000; ++k) {
        err.msg_code =
            JWRN_EXTRANEOUS_DATA;  // "Corrupt JPEG data: %u extraneous bytes before marker 0x%02x"
        err.msg_parm.i[0] = k;
        err.msg_parm.i[1] = 0xD9;
        jpegpic::NoteCodecWarning(reinterpret_cast<j_common_ptr>(&codec));
    }
    const std::vector<std::string> warnings = jpegpic::TakeCodecWarnings();
    ASSERT_EQ(warnings.size(), 16u);
    EXPECT_EQ(warnings[3], "Corrupt JPEG data: 3 extraneous bytes before marker 0xd9");
}

// A failed run's text carries that run's values, for the thread it failed on: "Maximum supported
// image dimension is 65500 pixels", not the same words with the number left out.
TEST(CodecText, FailureTextHasTheRunsValues) {
    auto failWith = [](Bytes data, std::size_t At, const Bytes& Patch) {
        std::copy(Patch.begin(), Patch.end(), data.begin() + static_cast<std::ptrdiff_t>(At));
        std::string message;
        try {
            auto picture = LoadJpeg(data);  // a bad header fails here, a missing table on decoding
            plat::TBitmap bitmap;
            bitmap.Assign(picture.get());
        } catch (const jpegpic::EJPEG& e) {
            message = e.Message();
        }
        return message;
    };
    const Bytes good = MakeJpeg(16, 16);
    std::size_t sof = 0, dqt = 0;
    for (std::size_t i = 0; i + 1 < good.size(); ++i) {
        if (good[i] == 0xFF && good[i + 1] == 0xC0 && sof == 0) sof = i;
        if (good[i] == 0xFF && good[i + 1] == 0xDB && dqt == 0) dqt = i;
    }
    ASSERT_NE(sof, 0u);
    ASSERT_NE(dqt, 0u);
    const int tooBig = jpegpic::ReleaseSixACode(JERR_IMAGE_TOO_BIG);
    const int noTable = jpegpic::ReleaseSixACode(JERR_NO_QUANT_TABLE);

    // The header's width 65535, past the 65500 the codec takes.
    EXPECT_EQ(failWith(good, sof + 7, {0xFF, 0xFF}), "JPEG ｴﾗｰ #" + std::to_string(tooBig));
    EXPECT_EQ(jpegpic::CodecErrorText(tooBig), "Maximum supported image dimension is 65500 pixels");
    // The first table defined as table 3: the components name table 0, which is then missing.
    EXPECT_EQ(failWith(good, dqt + 4, {0x03}), "JPEG ｴﾗｰ #" + std::to_string(noTable));
    EXPECT_EQ(jpegpic::CodecErrorText(noTable), "Quantization table 0x00 was not defined");
    // Not the last failure on this thread: the words a number alone gives.
    EXPECT_EQ(jpegpic::CodecErrorText(tooBig), CodecMessageText(tooBig));
    std::thread other([&] { (void)failWith(good, sof + 7, {0xFF, 0xFF}); });
    other.join();
    EXPECT_EQ(jpegpic::CodecErrorText(noTable), "Quantization table 0x00 was not defined");
}

}  // namespace
