// Object model, exceptions, formatting and limits.
#include <gtest/gtest.h>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/limits.h"
#include "platform/picture.h"
#include "tests/limits_scope.h"

using namespace plat;

namespace {

template <class F>
std::string ConvertMessage(F&& f) {
    try {
        f();
    } catch (const EConvertError& e) {
        return e.Message();
    }
    return "(no EConvertError)";
}

}  // namespace

// The base assign and assign-to name the source (or "nil") first, the destination second.
TEST(AssignTest, ConversionErrorsNameBothClasses) {
    TPersistent persistent;
    TBitmap bitmap;
    TPicture picture;
    EXPECT_EQ(ConvertMessage([&] { persistent.Assign(nullptr); }),
              "nil を TPersistent に代入することはできません");
    // TPicture has no assign-to of its own: the bitmap's assign falls back to it.
    EXPECT_EQ(ConvertMessage([&] { bitmap.Assign(&picture); }),
              "TPicture を TBitmap に代入することはできません");
    // TPicture's base assign asks the bitmap, whose base assign-to refuses.
    EXPECT_EQ(ConvertMessage([&] { picture.Assign(&bitmap); }),
              "TBitmap を TPicture に代入することはできません");
    EXPECT_EQ(ConvertMessage([&] { bitmap.AssignTo(nullptr); }),
              "TBitmap を nil に代入することはできません");
}

TEST(ExceptionTest, ClassNamesAndFixedMessages) {
    EXPECT_EQ(EOutOfMemory().Message(), "ﾒﾓﾘが足りません");
    EXPECT_EQ(EOutOfMemory().ClassName(), "EOutOfMemory");
    EXPECT_EQ(EFOpenError("x").ClassName(), "EFOpenError");
    try {
        Abort();
        FAIL();
    } catch (const EAbort& e) {
        EXPECT_EQ(e.Message(), "");
    }
    EXPECT_THROW(OutOfMemoryError(), EOutOfMemory);
    // The stream errors are all caught as EStreamError.
    EXPECT_THROW(throw EReadError(msg::SReadError), EStreamError);
}

TEST(FormatTest, Directives) {
    struct Case {
        std::string pattern;
        std::initializer_list<FormatArg> args;
        std::string expected;
    };
    const Case cases[] = {
        {"ﾌｧｲﾙ %s は開けません", {std::string("/a b/c.bmp")}, "ﾌｧｲﾙ /a b/c.bmp は開けません"},
        {"JPEG ｴﾗｰ #%d", {std::int64_t{42}}, "JPEG ｴﾗｰ #42"},
        {"%d%%", {std::int64_t{-7}}, "-7%"},
        {"%s/%d", {std::int64_t{3}, std::string("x")}, "3/x"},  // types cross over
        {"[%s][%s]", {std::string("a")}, "[a][]"},              // missing argument: nothing
        {"%s", {std::string("a"), std::string("b")}, "a"},      // surplus ignored
        {"100%", {}, "100%"},                                   // trailing % kept
        {"%x %s", {std::string("y")}, "%x y"},                  // unknown directive kept
    };
    for (const auto& c : cases) EXPECT_EQ(Format(c.pattern, c.args), c.expected) << c.pattern;
}

// Digits and at most one K, M or G suffix; anything else (the forms people type by mistake
// included) is refused, never read as some other number.
TEST(LimitsTest, ParseByteCount) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t bytes;
    };
    const Case cases[] = {{"0", true, 0},
                          {"123", true, 123},
                          {"4K", true, 4096},
                          {"4k", true, 4096},
                          {"2M", true, 2u << 20},
                          {"1G", true, 1u << 30},
                          {"16g", true, 16ull << 30},
                          {"", false, 0},
                          {"G", false, 0},
                          {"12T", false, 0},
                          {"1 G", false, 0},
                          {"-1", false, 0},
                          {"1GB", false, 0},
                          {"10MB", false, 0},
                          {" 10M", false, 0},
                          {"10M ", false, 0},
                          {"abc", false, 0},
                          {"+1", false, 0},
                          {"1.5G", false, 0},
                          {"0x10", false, 0},
                          {"1KK", false, 0},
                          {"99999999999G", false, 0},
                          {"18446744073709551615", true, ~std::uint64_t{0}},
                          {"18446744073709551616", false, 0},
                          {"17179869184G", false, 0}};
    for (const auto& c : cases) {
        std::uint64_t bytes = 99;
        EXPECT_EQ(ParseByteCount(c.text, bytes), c.ok) << c.text;
        EXPECT_EQ(bytes, c.ok ? c.bytes : 99u) << c.text;
    }
    EXPECT_FALSE(ParseByteCount(nullptr, *std::make_unique<std::uint64_t>()));
}

// A valid value sets the budget and both per-object limits; an unreadable one is handed back
// (for the caller to report) and changes nothing; unset is no news.
TEST(LimitsTest, EnvironmentSetsTheMemoryLimitsOrReportsWhatItCouldNotRead) {
    testsupport::LimitsScope limits(Limits{});
    unsetenv(kMaxMemoryVariable);
    EXPECT_EQ(ApplyLimitsFromEnvironment(), std::nullopt);
    EXPECT_EQ(CurrentLimits().MaxMemory, Limits{}.MaxMemory);

    setenv(kMaxMemoryVariable, "3M", 1);
    EXPECT_EQ(ApplyLimitsFromEnvironment(), std::nullopt);
    EXPECT_EQ(CurrentLimits().MaxMemory, 3u << 20);
    EXPECT_EQ(CurrentLimits().MaxPixelBytes, 3u << 20);
    EXPECT_EQ(CurrentLimits().MaxCodecMemory, 3u << 20);
    EXPECT_THROW(CheckPixelMemory((3u << 20) + 1), EOutOfMemory);
    EXPECT_NO_THROW(CheckPixelMemory(3u << 20));

    for (const char* bad : {"10MB", " 10M", "abc", "-1", "99999999999G", ""}) {
        setenv(kMaxMemoryVariable, bad, 1);
        EXPECT_EQ(ApplyLimitsFromEnvironment(), std::optional<std::string>(bad));
        EXPECT_EQ(CurrentLimits().MaxMemory, 3u << 20) << bad;
        EXPECT_EQ(CurrentLimits().MaxPixelBytes, 3u << 20) << bad;
    }
    unsetenv(kMaxMemoryVariable);
}
