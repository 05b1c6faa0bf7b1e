// Unit start-up and shut-down order and the counter that makes each act once.
#include <gtest/gtest.h>

#include "platform/bitmap.h"
#include "platform/icon.h"
#include "platform/picture.h"
#include "platform/units.h"

using namespace plat;

namespace {
std::vector<std::string> unitLog;
void InitA() { unitLog.push_back("init a"); }
void FinA() { unitLog.push_back("fin a"); }
void InitB() { unitLog.push_back("init b"); }
void FinB() { unitLog.push_back("fin b"); }
void InitFails() { throw std::runtime_error("no"); }
}  // namespace

TEST(UnitTest, StartInOrderStopInReverseOnce) {
    unitLog.clear();
    {
        TUnitSequence units({{"a", &InitA, &FinA}, {"b", &InitB, &FinB}});
        units.Initialize();
        units.Initialize();  // already started: nothing more
        units.Finalize();
        units.Finalize();
        units.Initialize();
    }  // destruction shuts down what is running
    EXPECT_EQ(unitLog, (std::vector<std::string>{"init a", "init b", "fin b", "fin a", "init a",
                                                 "init b", "fin b", "fin a"}));
}

TEST(UnitTest, FailedStartStopsOnlyTheStartedUnits) {
    unitLog.clear();
    {
        TUnitSequence units({{"a", &InitA, &FinA}, {"x", &InitFails, &FinB}});
        EXPECT_THROW(units.Initialize(), std::runtime_error);
    }
    EXPECT_EQ(unitLog, (std::vector<std::string>{"init a", "fin a"}));
}

TEST(UnitTest, Counter) {
    TUnitCounter c;
    EXPECT_FALSE(c.Leave()) << "a shut-down without a start-up does nothing";
    EXPECT_EQ(c.Count(), 0);
    EXPECT_TRUE(c.Enter());
    EXPECT_FALSE(c.Enter());
    EXPECT_FALSE(c.Leave());
    EXPECT_TRUE(c.Leave());
    EXPECT_EQ(c.Count(), 0);
}

// The platform's unit (started by this binary's main) registers "ico" then "bmp", once.
TEST(UnitTest, PlatformUnitRegistersIconThenBitmapOnce) {
    auto count = [](const std::string& ext) {
        int n = 0;
        for (const auto& f : TPicture::FileFormats()) n += f.Extension == ext;
        return n;
    };
    auto formats = TPicture::FileFormats();
    ASSERT_GE(formats.size(), 2u);
    EXPECT_EQ(formats[0].Extension, "ico");
    EXPECT_EQ(formats[0].Description, "ｱｲｺﾝ");
    EXPECT_EQ(formats[0].Class, ClassOf<TIcon>());
    EXPECT_EQ(formats[1].Extension, "bmp");
    EXPECT_EQ(formats[1].Description, "ﾋﾞｯﾄﾏｯﾌﾟ");
    EXPECT_EQ(formats[1].Class->ClassName(), "TBitmap");
    InitializeUnit();  // a second start-up balances a second shut-down and registers nothing
    EXPECT_EQ(count("bmp"), 1);
    FinalizeUnit();
    EXPECT_EQ(count("bmp"), 1) << "still started once";
    EXPECT_EQ(count("ico"), 1);
}
