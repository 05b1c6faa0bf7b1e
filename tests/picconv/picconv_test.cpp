// The converter: command lines, what each option does to the pictures, batches, and output
// identical to the codec's own tools for the same settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "picconv/converter.h"
#include "picconv/input_list.h"
#include "picconv/messages.h"
#include "picconv/reduce.h"
#include "platform/bitmap.h"
#include "platform/byte_order.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/limits.h"
#include "platform/picture.h"
#include "tests/limits_scope.h"
#include "tests/platform/child_process.h"
#include "tests/platform/private_mounts.h"
#include "tests/support/file_bytes.h"
#include "tests/support/run_tool.h"
#include "tests/support/terminal_columns.h"
#include "tests/temp_dir_test.h"
#include "tests/test_inputs.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

using testsupport::ReadBytes;
using testsupport::WriteBytes;

// A 24-bit bottom-up BMP with a 40-byte header and zero resolution fields: the form the codec's
// own cjpeg reads and the form our BMP writer gives. Smooth colours with a few hard edges.
Bytes MakeBmp24(int W, int H) {
    const int row = (W * 3 + 3) / 4 * 4;
    const std::uint32_t image = static_cast<std::uint32_t>(row * H);
    Bytes b(54 + image, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, 54 + image);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(W));
    put32(22, static_cast<std::uint32_t>(H));
    b[26] = 1;
    b[28] = 24;
    put32(34, image);
    for (int y = 0; y < H; ++y) {
        std::uint8_t* p = b.data() + 54 + static_cast<std::size_t>(row) * (H - 1 - y);
        for (int x = 0; x < W; ++x) {
            const bool square = ((x / 8) + (y / 8)) % 5 == 0;
            p[3 * x + 0] =
                static_cast<std::uint8_t>(square ? 255 : (x + y) * 255 / (W + H));  // blue
            p[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / H);                  // green
            p[3 * x + 2] = static_cast<std::uint8_t>(square ? 0 : x * 255 / W);     // red
        }
    }
    return b;
}

using testsupport::RunTool;

// Runs a shell command line in the test's folder; its exit status.
int Shell(const std::string& Folder, const std::string& Command) {
    return RunTool({"sh", "-c", "cd '" + Folder + "' && " + Command});
}

// djpeg leaves the BMP's image-size field 0, which the format allows; ours holds the size of the
// pixel data. The pixels, palette and every other field must match exactly.
void ExpectSameBmp(const Bytes& Ours, const Bytes& Theirs) {
    ASSERT_EQ(Ours.size(), Theirs.size());
    ASSERT_GE(Ours.size(), 54u);
    EXPECT_EQ(plat::Le32(Ours, 34), Ours.size() - plat::Le32(Ours, 10));
    Bytes theirs = Theirs;
    std::copy(Ours.begin() + 34, Ours.begin() + 38, theirs.begin() + 34);
    EXPECT_TRUE(Ours == theirs) << "pixel data or header differs from djpeg's";
}

bool HaveTools() { return testinputs::HaveTool("djpeg") && testinputs::HaveTool("cjpeg"); }

struct Result {
    int status = -1;
    std::string out, err;
};

Result Convert(const std::vector<std::string>& Args, bool ShowProgress = false) {
    std::ostringstream out, err;
    Result r;
    r.status = picconv::Run(Args, out, err, ShowProgress);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char* Name, const char* Value) : name_(Name) {
        if (const char* old = std::getenv(Name)) saved_ = old;
        if (Value) setenv(Name, Value, 1);
        else unsetenv(Name);
    }
    ~ScopedEnv() {
        if (saved_) setenv(name_, saved_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& Text) {
    std::istringstream in(Text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class PicconvTest : public TempDirTest {
protected:
    // The converter's messages in the system's own language unless a test says otherwise.
    ScopedEnv lcAll_{"LC_ALL", "ja_JP.UTF-8"};

    // A BMP fixture written in the folder; its name.
    std::string Bmp(const std::string& Name, int W, int H) const {
        WriteBytes(Path(Name), MakeBmp24(W, H));
        return Path(Name);
    }
    // A JPEG fixture made by cjpeg from a BMP fixture (cjpeg options added).
    std::string CJpeg(const std::string& Name, int W, int H,
                      std::vector<std::string> Extra = {}) const {
        const std::string bmp = Bmp(Name + ".src.bmp", W, H);
        std::vector<std::string> argv{"cjpeg"};
        argv.insert(argv.end(), Extra.begin(), Extra.end());
        argv.insert(argv.end(), {"-outfile", Path(Name), bmp});
        EXPECT_EQ(RunTool(argv), 0);
        return Path(Name);
    }
    // A JPEG fixture encoded by our own code, so that tests without the tools have one.
    std::string OwnJpeg(const std::string& Name, int W, int H) const {
        const std::string bmp = Bmp(Name + ".src.bmp", W, H);
        const Result r = Convert({bmp, "-o", Path(Name)});
        EXPECT_EQ(r.status, 0) << r.err;
        return Path(Name);
    }
};

// ---------------------------------------------------------------- command lines

TEST_F(PicconvTest, BadCommandLinesAreUsageErrors) {
    const std::string in = Bmp("in.bmp", 4, 4);
    const std::string out = Path("out.jpg");
    const std::string dir = dir_.string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {in},                                       // no destination
        {"-o", out},                                // no input
        {in, "-o", out, "-d", dir, "--to", "bmp"},  // both destinations
        {in, in, "-o", out},                        // -o with several inputs
        {in, "-d", dir},                            // -d without --to
        {in, "-d", dir, "--to", "png"},
        {in, "-o", out, "--to", "bmp"},  // --to disagrees with the extension
        {in, "-o", Path("out.png")},     // no format of ours, no --to
        {in, "-o", Path("out")},
        {in, "-o", "-"},                  // standard output needs --to
        {"-", "-d", dir, "--to", "bmp"},  // standard input has no name for -d
        {"-", "-", "-d", dir, "--to", "bmp"},
        {in, "-o", out, "-j", "0"},
        {in, "-o", out, "-jx"},
        {in, "-o", out, "--scale", "3"},
        {in, "-o", out, "--scale"},  // value missing
        {in, "-o", out, "--depth", "16"},
        {in, "-o", out, "--quality", "0"},
        {in, "-o", out, "--quality", "101"},
        {in, "-o", out, "--quality", "9x"},
        {in, "-o", out, "--max-memory", "lots"},
        {in, "-o", out, "--gray=yes"},
        {in, "-o", out, "--colour"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Result r = Convert(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("picconv: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(out));
}

using testsupport::Columns;

// In either language the help names every option and fits 80 columns.
TEST_F(PicconvTest, HelpDescribesEveryOption) {
    for (const auto& [locale, first] :
         {std::pair{"C", "Usage: picconv ["}, std::pair{"ja_JP.UTF-8", "使い方: picconv ["}}) {
        SCOPED_TRACE(locale);
        ScopedEnv lc("LC_ALL", locale);
        const Result r = Convert({"--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.err.empty());
        EXPECT_EQ(r.out.rfind(first, 0), 0u);
        for (const char* word :
             {"-o OUTPUT", "-d FOLDER", "--to", "--scale", "--gray", "--depth", "--fast",
              "--no-smoothing", "--staged", "--quality", "--progressive", "--reencode",
              "--max-memory", "PICVIEW_MAX_MEMORY", "--no-clobber", "--jobs", "--quiet",
              "--version"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        for (const std::string& line : Lines(r.out)) EXPECT_LE(Columns(line), 80) << line;
    }
}

// The man page and the bash completion know every option the help names.
TEST_F(PicconvTest, ManPageAndCompletionNameEveryOption) {
    const Bytes man = ReadBytes(std::string(PICVIEW_SOURCE_DIR) + "/man/picconv.1");
    const Bytes completion =
        ReadBytes(std::string(PICVIEW_SOURCE_DIR) + "/packaging/bash-completion/picconv");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(completion.empty());
    std::string manText(man.begin(), man.end());
    // roff writes a hyphen in an option as "\-".
    for (std::size_t at; (at = manText.find("\\-")) != std::string::npos;)
        manText.replace(at, 2, "-");
    const std::string completionText(completion.begin(), completion.end());
    ScopedEnv lc("LC_ALL", "C");
    const std::string help = picconv::HelpText();
    int options = 0;
    for (std::size_t at = 0; (at = help.find("--", at)) != std::string::npos;) {
        std::size_t end = at + 2;
        while (end < help.size() &&
               (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
            ++end;
        const std::string option = help.substr(at, end - at);
        at = end;
        if (option == "--") continue;
        ++options;
        EXPECT_NE(manText.find(option), std::string::npos) << option;
        EXPECT_NE(completionText.find(option), std::string::npos) << option;
    }
    EXPECT_GT(options, 15);
}

// Short options combine, a value may be joined to its option, a long option may be cut to any
// unique beginning, "--" ends the options and "-" is standard input: as getopt_long reads them.
TEST_F(PicconvTest, CommandLineIsReadAsGetoptDoes) {
    using picconv::Options;
    const std::string in = Path("in.jpg"), out = Path("out.bmp"), dir = Path("d");
    struct Case {
        std::vector<std::string> args;
        std::function<void(const Options&)> check;
    };
    const std::vector<Case> cases = {
        {{"-qn", in, "-d", dir, "--to", "bmp"},
         [](const Options& o) { EXPECT_TRUE(o.Quiet && o.NoClobber); }},
        {{"-qj3", in, "-o", out}, [](const Options& o) { EXPECT_TRUE(o.Quiet && o.Jobs == 3); }},
        {{"-j4", in, "-o", out}, [](const Options& o) { EXPECT_EQ(o.Jobs, 4); }},
        {{"--jobs=5", in, "-o", out}, [](const Options& o) { EXPECT_EQ(o.Jobs, 5); }},
        {{"--jo", "6", in, "-o", out}, [](const Options& o) { EXPECT_EQ(o.Jobs, 6); }},
        {{"--qual=40", in, "-o", Path("out.jpg")},
         [](const Options& o) { EXPECT_EQ(o.Quality, 40); }},
        {{"--no-c", "--prog", in, "-o", Path("out.jpg")},
         [](const Options& o) { EXPECT_TRUE(o.NoClobber && o.Progressive); }},
        {{"-qo", out, in}, [&](const Options& o) { EXPECT_EQ(o.Output, out); }},
        {{"-o", out, "--", "-n.jpg"},
         [](const Options& o) {
             EXPECT_EQ(o.Inputs, std::vector<std::string>{"-n.jpg"});
             EXPECT_FALSE(o.NoClobber);
         }},
        {{"-", "--to", "bmp", "-o", "-"},
         [](const Options& o) { EXPECT_EQ(o.Inputs, std::vector<std::string>{"-"}); }},
        // Inputs stay in their order, whatever POSIXLY_CORRECT says.
        {{"b.jpg", "-d", dir, "a.jpg", "--to=jpg", "c.jpg"},
         [](const Options& o) {
             EXPECT_EQ(o.Inputs, (std::vector<std::string>{"b.jpg", "a.jpg", "c.jpg"}));
         }},
        {{"-r0", "--files-from", "-", "-d", dir, "--to", "bmp"},
         [](const Options& o) {
             EXPECT_TRUE(o.Recursive && o.NullSeparated && o.FilesFrom == "-");
         }},
    };
    for (const char* posix : {static_cast<const char*>(nullptr), "1"}) {
        ScopedEnv env("POSIXLY_CORRECT", posix);
        for (const Case& c : cases) {
            std::string shown;
            for (const auto& a : c.args) shown += a + " ";
            SCOPED_TRACE(shown);
            c.check(picconv::ParseArguments(c.args));
        }
    }
}

// getopt_long's refusals in our words and language, and a refusal inside a cluster of short
// options leaves nothing behind for the next parse.
TEST_F(PicconvTest, CommandLineRefusalsSayWhatIsWrong) {
    const std::string in = Path("in.jpg"), out = Path("out.bmp");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--no", in, "-o", out}, "option --no is ambiguous (--no-clobber or --no-smoothing)"},
        {{"-qx", in, "-o", out}, "unknown option -x"},
        {{"-xq", in, "-o", out}, "unknown option -x"},
        {{"--colour", in, "-o", out}, "unknown option --colour"},
        {{"--colour=red", in, "-o", out}, "unknown option --colour"},
        {{"--gr=1", in, "-o", out}, "option --gray takes no value"},
        {{in, "-o"}, "option -o needs a value"},
        {{in, out, "-qo"}, "option -o needs a value"},
        {{in, "-o", out, "--qual"}, "option --quality needs a value"},
    };
    ScopedEnv lc("LC_ALL", "C");
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        const Result r = Convert(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "picconv: " + message + "\nTry 'picconv --help'.\n");
        // The next parse starts afresh.
        EXPECT_EQ(picconv::ParseArguments({"-n", in, "-o", out}).Inputs,
                  std::vector<std::string>{in});
    }
    ScopedEnv ja("LC_ALL", "ja_JP.UTF-8");
    EXPECT_EQ(Convert({"--st", in, "-o", out}).err,
              "picconv: ｵﾌﾟｼｮﾝ --st はあいまいです (--staged か --strip)\n"
              "使い方は 'picconv --help' で表示されます。\n");
}

// getopt_long keeps its state in globals: parses on several threads at once stay apart.
TEST_F(PicconvTest, CommandLinesParseOnSeveralThreadsAtOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(6);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&wrong, t] {
            const std::string jobs = std::to_string(t + 1);
            for (int k = 0; k < 300; ++k) {
                const picconv::Options o =
                    picconv::ParseArguments({"-qj" + jobs, "a.jpg", "-nd", "out", "--to", "bmp"});
                if (o.Jobs != t + 1 || !o.Quiet || !o.NoClobber || o.Folder != "out" ||
                    o.Inputs != std::vector<std::string>{"a.jpg"})
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// --scale on a BMP or icon written as JPEG: each pixel the rounded mean of its block, the edge
// blocks of the pixels there, the size rounded up as a JPEG decode rounds it.
TEST_F(PicconvTest, ScaleReducesABitmapByTheMeanOfEachBlock) {
    plat::TBitmap picture;
    picture.Allocate(5, 3, plat::pf24bit);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            std::uint8_t* p = picture.ScanLine(y) + std::ptrdiff_t{3} * x;
            p[0] = static_cast<std::uint8_t>(10 * x + y);
            p[1] = 100;
            p[2] = static_cast<std::uint8_t>(255 - x);
        }
    picconv::ReduceBitmap(picture, 2);
    ASSERT_EQ(picture.Width(), 3);
    ASSERT_EQ(picture.Height(), 2);
    ASSERT_EQ(picture.PixelFormat(), plat::pf24bit);
    const std::vector<std::vector<int>> blue = {{6, 26, 41}, {7, 27, 42}};
    const std::vector<std::vector<int>> red = {{255, 253, 251}, {255, 253, 251}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const std::uint8_t* p = picture.ScanLine(y) + std::ptrdiff_t{3} * x;
            EXPECT_EQ(p[0], blue[y][x]);
            EXPECT_EQ(p[1], 100);
            EXPECT_EQ(p[2], red[y][x]);
        }
    const std::string bmp = Bmp("in.bmp", 27, 9);
    ASSERT_EQ(Convert({bmp, "--scale", "4", "-o", Path("out.jpg")}).status, 0);
    jpegpic::TJPEGImage back;
    back.LoadFromFile(Path("out.jpg"));
    EXPECT_EQ(back.Width(), 7);
    EXPECT_EQ(back.Height(), 3);
}

// An option that would do nothing is refused, with status 1 and nothing written: for the output
// before any input is read, for a BMP or icon input once it is read. Where an option acts, it
// converts.
TEST_F(PicconvTest, OptionsThatWouldDoNothingAreRefused) {
    const std::string jpg = OwnJpeg("in.jpg", 24, 16);
    const std::string bmp = Bmp("in.bmp", 24, 16);
    ScopedEnv lc("LC_ALL", "C");
    struct Case {
        std::vector<std::string> args;
        std::string output;
        std::string message;  // empty: converts
    };
    const std::string usage = "\nTry 'picconv --help'.\n";
    const std::vector<Case> cases = {
        {{jpg, "--quality", "50"},
         "o.bmp",
         "option --quality does nothing for a BMP output" + usage},
        {{jpg, "--progressive"},
         "o.bmp",
         "option --progressive does nothing for a BMP output" + usage},
        {{jpg, "--reencode"}, "o.dib", "option --reencode does nothing for a BMP output" + usage},
        {{jpg, "--depth", "8"}, "o.jpg", "option --depth does nothing for a JPEG output" + usage},
        {{jpg, "--strip"}, "o.bmp", "option --strip does nothing for a BMP output" + usage},
        {{jpg, "--fast"}, "o.jpg", "option --fast changes a decode, and a JPEG input"},
        {{jpg, "--staged", "--no-smoothing"}, "o.jpg", "option --no-smoothing changes a decode"},
        {{bmp, "--scale", "2"},
         "o.bmp",
         bmp + ": option --scale does nothing for a BMP input written as BMP\n"},
        {{bmp, "--depth", "8"}, "o.bmp", bmp + ": option --depth does nothing for a BMP input"},
        {{bmp, "--fast"}, "o.bmp", bmp + ": option --fast does nothing for a BMP input"},
        {{bmp, "--gray"},
         "o.bmp",
         bmp + ": option --gray does nothing for a BMP input written as BMP"},
        {{jpg, "--fast", "--reencode"}, "o.jpg", ""},
        {{jpg, "--staged", "--gray"}, "o.jpg", ""},
        {{bmp, "--gray", "--quality", "60"}, "o.jpg", ""},
        {{bmp, "--scale", "2"}, "o.jpg", ""},
        {{jpg, "--depth", "8", "--fast"}, "o.bmp", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", Path(c.output)});
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Result r = Convert(args);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::exists(Path(c.output)));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("picconv: " + c.message, 0), 0u) << r.err;
            EXPECT_FALSE(fs::exists(Path(c.output)));
        }
        fs::remove(Path(c.output));
    }
    const Result toStdout = Convert({jpg, "-n", "--to", "bmp", "-o", "-"});
    EXPECT_EQ(toStdout.status, 1);
    EXPECT_TRUE(toStdout.out.empty());
}

// Each option reaches the setting it names, and nothing else moves.
TEST_F(PicconvTest, OptionsSetThePictureSettings) {
    using jpegpic::TJPEGImage;
    struct Case {
        std::vector<std::string> args;
        std::function<void(const TJPEGImage& decode, const TJPEGImage& encode)> check;
    };
    const TJPEGImage fresh;
    const std::vector<Case> cases = {
        {{},
         [&](const TJPEGImage& d, const TJPEGImage& e) {
             EXPECT_EQ(d.ScaleRatio(), fresh.ScaleRatio());
             EXPECT_EQ(d.GrayscaleMode(), fresh.GrayscaleMode());
             EXPECT_EQ(d.OutputDepth, fresh.OutputDepth);
             EXPECT_EQ(d.SpeedMode, fresh.SpeedMode);
             EXPECT_EQ(d.BlockSmoothing, fresh.BlockSmoothing);
             EXPECT_EQ(d.StagedDisplay, fresh.StagedDisplay);
             EXPECT_EQ(e.EncodeQuality, fresh.EncodeQuality);
             EXPECT_EQ(e.MultiScan, fresh.MultiScan);
         }},
        {{"--scale", "2"}, [](auto& d, auto&) { EXPECT_EQ(d.ScaleRatio(), jpegpic::Ratio1to2); }},
        {{"--scale=4"}, [](auto& d, auto&) { EXPECT_EQ(d.ScaleRatio(), jpegpic::Ratio1to4); }},
        {{"--scale", "8"}, [](auto& d, auto&) { EXPECT_EQ(d.ScaleRatio(), jpegpic::Ratio1to8); }},
        {{"--gray"},
         [](auto& d, auto& e) {
             EXPECT_TRUE(d.GrayscaleMode());
             EXPECT_TRUE(e.GrayscaleMode());
         }},
        {{"--depth", "8"}, [](auto& d, auto&) { EXPECT_EQ(d.OutputDepth, jpegpic::Depth8); }},
        {{"--depth", "24"}, [](auto& d, auto&) { EXPECT_EQ(d.OutputDepth, jpegpic::Depth24); }},
        {{"--fast"}, [](auto& d, auto&) { EXPECT_EQ(d.SpeedMode, jpegpic::FavorSpeed); }},
        {{"--no-smoothing"}, [](auto& d, auto&) { EXPECT_FALSE(d.BlockSmoothing); }},
        {{"--staged"}, [](auto& d, auto&) { EXPECT_TRUE(d.StagedDisplay); }},
        {{"--quality", "37"}, [](auto&, auto& e) { EXPECT_EQ(e.EncodeQuality, 37); }},
        {{"--quality", "1"}, [](auto&, auto& e) { EXPECT_EQ(e.EncodeQuality, 1); }},
        {{"--progressive"},
         [](auto& d, auto& e) {
             EXPECT_TRUE(e.MultiScan);
             EXPECT_FALSE(d.StagedDisplay);
         }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The encoder's settings are for a JPEG output, the others for a JPEG decode.
        const bool encodes =
            !c.args.empty() && (c.args[0] == "--quality" || c.args[0] == "--progressive");
        args.insert(args.end(), {"in.jpg", "-o", encodes ? "out.jpg" : "out.bmp"});
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const picconv::Options o = picconv::ParseArguments(args);
        TJPEGImage decode, encode;
        picconv::ApplyDecodeSettings(o, decode);
        picconv::ApplyEncodeSettings(o, encode);
        c.check(decode, encode);
    }
}

TEST_F(PicconvTest, OutputNamesInFolder) {
    using picconv::OutputKind;
    EXPECT_EQ(picconv::OutputInFolder("out", "a/b/photo.JPG", OutputKind::Bmp), "out/photo.bmp");
    EXPECT_EQ(picconv::OutputInFolder("out/", "x.tar.jpg", OutputKind::Jpg), "out/x.tar.jpg");
    EXPECT_EQ(picconv::OutputInFolder("/", "noext", OutputKind::Jpg), "/noext.jpg");
    EXPECT_EQ(picconv::OutputInFolder("d", "dir.v2/name", OutputKind::Bmp), "d/name.bmp");
}

// ---------------------------------------------------------------- conversions

TEST_F(PicconvTest, BmpToBmpKeepsTheFileForm) {
    for (int w : {3, 4, 5}) {
        SCOPED_TRACE(w);
        const std::string in = Bmp("in" + std::to_string(w) + ".bmp", w, 7);
        const Result r = Convert({in, "-o", Path("out.bmp")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadBytes(Path("out.bmp")), ReadBytes(in));
    }
}

// A plain JPEG→JPEG copies the bytes; an option that changes the encoding or the decoded picture
// re-encodes.
TEST_F(PicconvTest, JpegToJpegCopiesBytesUnlessAnOptionChangesThem) {
    fs::rename(OwnJpeg("photo.jpg", 40, 30), Path("photo.JPG"));  // any letter case opens
    const std::string in = Path("photo.JPG");
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{}, true},
        {{"--reencode"}, false},
        {{"--fast", "--reencode"}, false},
        {{"--quality", "20"}, false},
        {{"--gray"}, false},
        {{"--progressive"}, false},
        {{"--scale", "2"}, false},
    };
    for (const auto& [options, copied] : cases) {
        std::string shown;
        for (const auto& a : options) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = options;
        args.insert(args.end(), {in, "-o", Path("out.jpg")});
        // A copy left by the case before, made in the same clock tick as the input, would look
        // like the input seen through another mount.
        fs::remove(Path("out.jpg"));
        const Result r = Convert(args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status != 0) continue;
        EXPECT_EQ(ReadBytes(Path("out.jpg")) == ReadBytes(in), copied);
        jpegpic::TJPEGImage back;
        back.LoadFromFile(Path("out.jpg"));
        const bool halved = options == std::vector<std::string>{"--scale", "2"};
        EXPECT_EQ(back.Width(), halved ? 20 : 40);
        EXPECT_EQ(back.Height(), halved ? 15 : 30);
    }
}

// The limits option reaches the pixel-memory check before anything is decoded.
TEST_F(PicconvTest, MaxMemoryOptionSetsTheLimits) {
    testsupport::LimitsScope limits;
    const std::string in = OwnJpeg("in.jpg", 64, 48);
    const Result small = Convert({"--max-memory", "4K", in, "-o", Path("out.bmp")});
    EXPECT_EQ(small.status, 1);
    EXPECT_NE(small.err.find(plat::msg::SOutOfMemory), std::string::npos) << small.err;
    EXPECT_FALSE(fs::exists(Path("out.bmp")));
    EXPECT_EQ(plat::CurrentLimits().MaxPixelBytes, 4096u);
    EXPECT_EQ(plat::CurrentLimits().MaxCodecMemory, 4096u);

    const Result enough = Convert({"--max-memory=1M", in, "-o", Path("out.bmp")});
    EXPECT_EQ(enough.status, 0) << enough.err;
    EXPECT_EQ(plat::CurrentLimits().MaxPixelBytes, 1u << 20);
}

// One bad file is reported with its own message; the others are still written.
TEST_F(PicconvTest, BatchGoesOnPastBadFiles) {
    const std::string good1 = Bmp("good1.bmp", 9, 5);
    const std::string good2 = OwnJpeg("good2.jpg", 17, 11);
    const std::string bad = Path("bad.jpg");
    WriteBytes(bad, Bytes{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'});
    const std::string missing = Path("missing.bmp");
    const std::string unknown = Path("notes.txt");
    WriteBytes(unknown, Bytes{'x'});
    fs::create_directory(Path("out"));

    const Result r =
        Convert({good1, bad, missing, unknown, good2, "-d", Path("out"), "--to", "bmp", "-j", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(Path("out/good1.bmp")));
    EXPECT_TRUE(fs::exists(Path("out/good2.bmp")));
    EXPECT_FALSE(fs::exists(Path("out/bad.bmp")));
    const std::vector<std::string> errs = Lines(r.err);
    ASSERT_EQ(errs.size(), 4u) << r.err;
    EXPECT_EQ(errs[0], "picconv: " + bad + ": JPEG ｴﾗｰ #52: Not a JPEG file: starts with 0x6e 0x6f")
        << errs[0];
    EXPECT_EQ(errs[1],
              "picconv: " + missing + ": " + plat::Format(plat::msg::SFOpenError, {missing}));
    EXPECT_EQ(errs[2], "picconv: " + unknown + ": BMP、JPEG、ｱｲｺﾝのいずれの画像でもありません");
    EXPECT_EQ(errs[3], "2 個を変換、3 個が失敗、0 個をｽｷｯﾌﾟ");

    const Result ok = Convert({good1, good2, "-d", Path("out"), "--to", "jpg"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "2 個を変換、0 個が失敗、0 個をｽｷｯﾌﾟ\n");
    EXPECT_EQ(ReadBytes(Path("out/good2.jpg")), ReadBytes(good2));
}

TEST_F(PicconvTest, SameOutputTwiceInABatchIsRefused) {
    fs::create_directories(Path("a"));
    fs::create_directories(Path("b"));
    const std::string first = Bmp("a/x.bmp", 4, 4);
    const std::string second = Bmp("b/x.bmp", 6, 6);
    const Result r = Convert({first, second, "-d", dir_.string(), "--to", "bmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadBytes(Path("x.bmp")), ReadBytes(first));
    EXPECT_NE(r.err.find("picconv: " + second + ": "), std::string::npos) << r.err;

    // The refusal is known before any work: it does not claim that the other input was written
    // (here it cannot be read at all).
    fs::remove(Path("x.bmp"));
    const std::string missing = Path("c/x.bmp");
    const Result m = Convert({missing, second, "-d", dir_.string(), "--to", "bmp"});
    EXPECT_EQ(m.status, 1);
    EXPECT_FALSE(fs::exists(Path("x.bmp")));
    EXPECT_NE(m.err.find("picconv: " + second + ": 書き込みません: " + Path("x.bmp") + " は " +
                         missing + " の出力でもあります"),
              std::string::npos)
        << m.err;
}

// Saving goes through the safe path: a read-only output stays as it was.
TEST_F(PicconvTest, ReadOnlyOutputIsLeftAlone) {
    const std::string in = Bmp("in.bmp", 4, 4);
    WriteBytes(Path("out.jpg"), Bytes{'o', 'l', 'd'});
    ASSERT_EQ(chmod(Path("out.jpg").c_str(), 0444), 0);
    const Result r = Convert({in, "-o", Path("out.jpg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "picconv: " + in + ": " +
                         plat::Format(plat::msg::SFCreateError, {Path("out.jpg")}) + ": " +
                         picconv::SystemReason(picconv::Language::Japanese, EACCES) + "\n");
    EXPECT_EQ(ReadBytes(Path("out.jpg")), (Bytes{'o', 'l', 'd'}));
}

TEST_F(PicconvTest, ProgressOnlyForBatchesOnATerminal) {
    const std::string a = Bmp("a.bmp", 4, 4), b = Bmp("b.bmp", 4, 4);
    const std::string out = Path("o");
    const std::string summary = "2 個を変換、0 個が失敗、0 個をｽｷｯﾌﾟ\n";
    const Result batch = Convert({a, b, "-d", out, "--to", "bmp", "-j", "1"}, true);
    EXPECT_EQ(batch.status, 0);
    EXPECT_NE(batch.err.find("[1/2] " + a), std::string::npos);
    EXPECT_NE(batch.err.find("[2/2] " + b), std::string::npos);
    EXPECT_TRUE(batch.err.ends_with("\r\033[K" + summary))
        << batch.err;  // the line cleared, then the summary

    EXPECT_TRUE(Convert({a, "-d", out, "--to", "bmp"}, true).err.empty());
    EXPECT_EQ(Convert({a, b, "-d", out, "--to", "bmp"}, false).err, summary);
    EXPECT_TRUE(Convert({a, b, "-d", out, "--to", "bmp", "-q"}, true).err.empty());
}

// ---------------------------------------------------------------- inputs and outputs

// No output replaces a file that is an input of the same run, whatever name reaches it (the
// folder's own spelling, a hard link, a symbolic link); the others are still converted.
TEST_F(PicconvTest, OutputNeverReplacesAnInputOfTheRun) {
    const std::string bmp = Bmp("cat.bmp", 8, 6);
    const std::string jpg = OwnJpeg("cat.jpg", 10, 7);
    const Bytes photo = ReadBytes(jpg);
    const std::string other = Bmp("dog.bmp", 5, 5);
    fs::create_hard_link(jpg, Path("link.jpg"));
    fs::create_symlink(jpg, Path("sym.jpg"));
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"folder of the inputs", {"-d", dir_.string() + "/.", "--to", "jpg", bmp, other, jpg}},
        {"input read later", {"-d", dir_.string(), "--to", "jpg", jpg, bmp, other}},
        {"input by a hard link", {"-d", dir_.string(), "--to", "jpg", bmp, Path("link.jpg")}},
        {"input by a symbolic link", {"-d", dir_.string(), "--to", "jpg", Path("sym.jpg"), bmp}},
        {"output by a hard link", {jpg, "-o", Path("link.jpg")}},
        {"output by a symbolic link", {jpg, "-o", Path("sym.jpg")}},
        {"itself", {jpg, "-o", jpg}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Convert(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(ReadBytes(jpg), photo);
        EXPECT_NE(r.err.find("はこの実行の入力です"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::exists(Path("dog.jpg")));
    // Standard output appending to the input: named as what it is.
    EXPECT_EQ(Shell(dir_.string(),
                    std::string(PICCONV_BINARY) + " cat.jpg --to bmp -o - >> cat.jpg 2> err.txt"),
              1);
    EXPECT_EQ(ReadBytes(jpg), photo);
    const Bytes err = ReadBytes(Path("err.txt"));
    EXPECT_NE(std::string(err.begin(), err.end())
                  .find(": 書き込みません: 標準出力 はこの実行の入力です\n"),
              std::string::npos)
        << std::string(err.begin(), err.end());
}

// An empty picture is an error, never an empty file written over an output; a named input that
// is not a regular file is refused at once, without waiting for a writer.
TEST_F(PicconvTest, EmptyOrIrregularInputWritesNothing) {
    WriteBytes(Path("empty.bmp"), {});
    WriteBytes(Path("empty.jpg"), {});
    ASSERT_EQ(mkfifo(Path("fifo.bmp").c_str(), 0600), 0);
    fs::create_directory(Path("folder.bmp"));
    const Bytes existing = ReadBytes(Bmp("existing.bmp", 3, 3));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.bmp", "変換するものがありません"},
        {"empty.jpg", "変換するものがありません"},
        {"fifo.bmp", "ﾌｧｲﾙ " + Path("fifo.bmp") + " は開けません: 通常のﾌｧｲﾙではありません"},
        {"folder.bmp",
         "ﾌｧｲﾙ " + Path("folder.bmp") + " は開けません: ﾌｫﾙﾀﾞです (-r で中の画像を変換します)"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const Result r = Convert({Path(name), "-o", Path("existing.bmp")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(ReadBytes(Path("existing.bmp")), existing);
        EXPECT_NE(r.err.find("picconv: " + Path(name) + ": " + text), std::string::npos) << r.err;
    }
}

// An icon converts through its 32-bit bitmap.
TEST_F(PicconvTest, IconConvertsThroughItsBitmap) {
    const std::string ico =
        std::string(PICVIEW_SOURCE_DIR) + "/tests/data/icon-32-and-16-red-square-blue-centre.ico";
    ASSERT_EQ(Convert({ico, "-o", Path("icon.bmp")}).status, 0);
    plat::TBitmap bitmap;
    bitmap.LoadFromFile(Path("icon.bmp"));
    EXPECT_EQ(bitmap.Width(), 32);
    EXPECT_EQ(bitmap.PixelFormat(), plat::pf32bit);
    const Result jpg = Convert({ico, "-o", Path("icon.jpg")});
    ASSERT_EQ(jpg.status, 0) << jpg.err;
    jpegpic::TJPEGImage back;
    back.LoadFromFile(Path("icon.jpg"));
    EXPECT_EQ(back.Width(), 32);

    // The same entries as a cursor file (type 2, as gdk-pixbuf writes one; hot spots where an
    // icon's entries give planes and depth): the same picture.
    {
        std::ifstream in(ico, std::ios::binary);
        std::string cur((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        cur[2] = 2;
        for (int k = 0; k < static_cast<unsigned char>(cur[4]); ++k)
            cur.replace(6 + 16 * k + 4, 4, "\x03\x00\x05\x00", 4);
        std::ofstream(Path("arrow.cur"), std::ios::binary) << cur;
        const Result r = Convert({Path("arrow.cur"), "-o", Path("cursor.bmp")});
        ASSERT_EQ(r.status, 0) << r.err;
        plat::TBitmap cursor;
        cursor.LoadFromFile(Path("cursor.bmp"));
        EXPECT_EQ(cursor.Width(), 32);
        EXPECT_EQ(ReadBytes(Path("cursor.bmp")), ReadBytes(Path("icon.bmp")));
    }

    // Its 32 x 32 entry pointing past the end of the file: the 16 x 16 one stands in, with a
    // warning.
    std::ifstream in(ico, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int entries = static_cast<unsigned char>(bytes[4]);
    for (int k = 0; k < entries; ++k)
        if (bytes[6 + 16 * k] == 32) bytes.replace(6 + 16 * k + 12, 4, "\xF0\xFF\xFF\x0F", 4);
    std::ofstream(Path("cut.ico"), std::ios::binary) << bytes;
    const Result cut = Convert({Path("cut.ico"), "-o", Path("cut.bmp")});
    EXPECT_EQ(cut.status, 2) << cut.err;
    EXPECT_NE(cut.err.find("16x16"), std::string::npos) << cut.err;
    plat::TBitmap small;
    small.LoadFromFile(Path("cut.bmp"));
    EXPECT_EQ(small.Width(), 16);
}

// The input's kind comes from its first bytes; a disagreeing extension is a warning, no extension
// is fine, and the other usual extensions in any case name the output.
TEST_F(PicconvTest, InputKnownByContentAndUsualExtensionsAccepted) {
    const std::string jpg = OwnJpeg("photo.jpg", 12, 9);
    const std::string bmp = Bmp("pic.bmp", 6, 4);
    fs::copy_file(jpg, Path("noext"));
    fs::copy_file(jpg, Path("wrong.bmp"));
    fs::copy_file(bmp, Path("PIC.DIB"));
    fs::copy_file(jpg, Path("p.JFIF"));
    struct Case {
        std::string in, out;
        int status;
        int width;
    };
    const std::vector<Case> cases = {
        {"noext", "a.bmp", 0, 12},  {"wrong.bmp", "b.BMP", 2, 12}, {"PIC.DIB", "c.jpeg", 0, 6},
        {"p.JFIF", "d.Dib", 0, 12}, {"pic.bmp", "e.JPE", 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " -> " + c.out);
        const Result r = Convert({Path(c.in), "-o", Path(c.out)});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("警告: 内容は JPEG で、拡張子 .bmp とは違います") != std::string::npos,
                  c.status == 2)
            << r.err;
        plat::TPicture back;
        std::string copy =
            Path("back") +
            (picconv::KindOfOutput(c.out) == picconv::OutputKind::Bmp ? ".bmp" : ".jpg");
        fs::copy_file(Path(c.out), copy, fs::copy_options::overwrite_existing);
        back.LoadFromFile(copy);
        EXPECT_EQ(back.Width(), c.width);
    }
}

// Standard output through Run: the same bytes as the file form.
TEST_F(PicconvTest, StandardOutputGetsTheSameBytes) {
    const std::string jpg = OwnJpeg("photo.jpg", 21, 13);
    ASSERT_EQ(Convert({jpg, "-o", Path("file.bmp")}).status, 0);
    const Result r = Convert({jpg, "--to", "bmp", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == ReadBytes(Path("file.bmp")));
}

// ---------------------------------------------------------------- exit status and messages

// A noisy picture, so that its JPEG has long scans to cut.
Bytes MakeNoisyBmp(int W, int H) {
    Bytes b = MakeBmp24(W, H);
    std::uint32_t x = 12345;
    for (std::size_t i = 54; i < b.size(); ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<std::uint8_t>(b[i] ^ (x >> 24));
    }
    return b;
}

// 0 clean, 2 converted with warnings (each on a line with the file's name), 1 when one failed.
TEST_F(PicconvTest, ExitStatusTellsCleanWarnedAndFailed) {
    WriteBytes(Path("noisy.bmp"), MakeNoisyBmp(160, 120));
    ASSERT_EQ(Convert({Path("noisy.bmp"), "-o", Path("full.jpg")}).status, 0);
    const Bytes full = ReadBytes(Path("full.jpg"));
    WriteBytes(Path("cut.jpg"),
               Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2)));
    const Bytes bmp = ReadBytes(Path("noisy.bmp"));
    WriteBytes(Path("short.bmp"), Bytes(bmp.begin(), bmp.begin() + 54 + 480 * std::ptrdiff_t{100}));
    WriteBytes(Path("bad.jpg"), Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 2});
    // An 8-bit run-length BMP of 16 x 10, one run and an end-of-line a row: cut after 4 rows, and
    // whole with every row but no end-of-picture code.
    Bytes rle(54 + 8, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) rle[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    rle[0] = 'B';
    rle[1] = 'M';
    put32(10, 54 + 8);
    put32(14, 40);
    put32(18, 16);
    put32(22, 10);
    rle[26] = 1;
    rle[28] = 8;
    put32(30, 1);
    put32(46, 2);
    rle[54 + 4] = 255;  // colour 1: blue
    Bytes rleCut = rle;
    for (int row = 0; row < 10; ++row) rle.insert(rle.end(), {16, 1, 0, 0});
    for (int row = 0; row < 4; ++row) rleCut.insert(rleCut.end(), {16, 1, 0, 0});
    WriteBytes(Path("rle.bmp"), rle);
    WriteBytes(Path("rlecut.bmp"), rleCut);
    // The same cut files whose pixel offset lies past the end or inside the headers: the reader
    // takes the rows from right after the colour table, and so does the count of missing rows.
    Bytes shortOff(bmp.begin(), bmp.begin() + 54 + 480 * std::ptrdiff_t{100});
    shortOff[10] = shortOff[11] = shortOff[12] = shortOff[13] = 0xF0;
    WriteBytes(Path("shortoff.bmp"), shortOff);
    Bytes rleCutOff = rleCut;
    rleCutOff[10] = 0;
    WriteBytes(Path("rlecutoff.bmp"), rleCutOff);
    // A 16-byte header (the short OS/2 form), 24 bits, 16 x 10, cut after 4 rows.
    Bytes os2(30, 0);
    os2[0] = 'B';
    os2[1] = 'M';
    os2[10] = 30;
    os2[14] = 16;
    os2[18] = 16;
    os2[22] = 10;
    os2[26] = 1;
    os2[28] = 24;
    os2.resize(30 + 48 * 4, 0x40);
    WriteBytes(Path("os2cut.bmp"), os2);
    // Runs a pixel longer than the row, as ImageMagick and GraphicsMagick write: clipped, whole.
    Bytes rleWide(rle.begin(), rle.begin() + 54 + 8);
    for (int row = 0; row < 10; ++row) rleWide.insert(rleWide.end(), {17, 1, 0, 0});
    WriteBytes(Path("rlewide.bmp"), rleWide);
    // Runs past the row with no end-of-line: only the first row is reached.
    Bytes rleNoEnd(rle.begin(), rle.begin() + 54 + 8);
    for (int row = 0; row < 10; ++row) rleNoEnd.insert(rleNoEnd.end(), {16, 1});
    WriteBytes(Path("rlenoend.bmp"), rleNoEnd);
    const std::string data = std::string(PICVIEW_SOURCE_DIR) + "/tests/data/";
    fs::copy_file(data + "rle/im-rle8-w29.bmp", Path("im29.bmp"));
    fs::copy_file(data + "rle/gm-rle8-w333.bmp", Path("gm333.bmp"));
    // Pillow's icon of 16, 32 and 64 pixel PNG entries (the 64 one last): whole, cut inside the
    // 64 one's data, and with that one's data spoilt.
    const Bytes pillow = ReadBytes(data + "icon/pillow-64-three-sizes.ico");
    WriteBytes(Path("pillow.ico"), pillow);
    WriteBytes(Path("pillowcut.ico"), Bytes(pillow.begin(), pillow.end() - 30));
    Bytes spoilt = pillow;
    for (std::size_t k = spoilt.size() - 120; k < spoilt.size() - 20; ++k) spoilt[k] ^= 0x5A;
    WriteBytes(Path("pillowspoilt.ico"), spoilt);

    struct Case {
        std::vector<std::string> inputs;
        int status;
        std::vector<std::string> lines;  // each expected among the messages
    };
    const std::vector<Case> cases = {
        {{"full.jpg"}, 0, {}},
        {{"cut.jpg"}, 2, {"cut.jpg: 警告: Premature end of JPEG file"}},
        {{"short.bmp"},
         2,
         {"short.bmp: 警告: ﾌｧｲﾙが途中で終わっています: 20 / 120 行がなく、0 として扱いました"}},
        {{"rle.bmp"}, 0, {}},
        {{"rlecut.bmp"},
         2,
         {"rlecut.bmp: 警告: ﾌｧｲﾙが途中で終わっています: 6 / 10 行がなく、0 として扱いました"}},
        {{"shortoff.bmp"},
         2,
         {"shortoff.bmp: 警告: ﾌｧｲﾙが途中で終わっています: 20 / 120 行がなく、0 として扱いました"}},
        {{"rlecutoff.bmp"},
         2,
         {"rlecutoff.bmp: 警告: ﾌｧｲﾙが途中で終わっています: 6 / 10 行がなく、0 として扱いました"}},
        {{"os2cut.bmp"},
         2,
         {"os2cut.bmp: 警告: ﾌｧｲﾙが途中で終わっています: 6 / 10 行がなく、0 として扱いました"}},
        {{"rlewide.bmp"}, 0, {}},
        {{"rlenoend.bmp"},
         2,
         {"rlenoend.bmp: 警告: ﾌｧｲﾙが途中で終わっています: 9 / 10 行がなく、0 として扱いました"}},
        {{"im29.bmp"}, 0, {}},
        {{"gm333.bmp"}, 0, {}},
        {{"pillow.ico"}, 0, {}},
        {{"pillowcut.ico"},
         2,
         {"pillowcut.ico: 警告: ﾌｧｲﾙが途中で終わっています: 8 / 64 行がなく、0 として扱いました"}},
        {{"pillowspoilt.ico"},
         2,
         {"pillowspoilt.ico: 警告: ｱｲｺﾝの大きい画像が読めません: 32x32 の画像を変換しました"}},
        {{"cut.jpg", "bad.jpg", "full.jpg"},
         1,
         {"cut.jpg: 警告: ", "bad.jpg: JPEG ｴﾗｰ #",
          "2 個を変換、1 個が失敗、0 個をｽｷｯﾌﾟ (うち 1 個に警告)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs.front() + " ...");
        std::vector<std::string> args{"-d", Path("out"), "--to", "bmp"};
        for (const auto& in : c.inputs) args.push_back(Path(in));
        const Result r = Convert(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
        if (c.lines.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// Messages follow LC_ALL, then LC_MESSAGES, then LANG; the codec's own words follow its number;
// out of memory names the limit and the ways round it; no message names a class of ours.
TEST_F(PicconvTest, MessagesFollowTheLocale) {
    testsupport::LimitsScope limits;
    const std::string jpg = OwnJpeg("photo.jpg", 64, 48);
    WriteBytes(Path("bad.jpg"), Bytes{'n', 'o', 'p', 'e'});
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        bool japanese;
    };
    const std::vector<Case> cases = {
        {"ja_JP.UTF-8", nullptr, nullptr, true},
        {"C", nullptr, "ja_JP.UTF-8", false},
        {nullptr, "ja_JP.UTF-8", "C", true},
        {nullptr, nullptr, "ja_JP.eucJP", true},
        {nullptr, nullptr, "en_GB.UTF-8", false},
        {nullptr, nullptr, nullptr, false},
        {"", "", "ja", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " +
                     (c.lcMessages ? c.lcMessages : "-") + " " + (c.lang ? c.lang : "-"));
        ScopedEnv a("LC_ALL", c.lcAll), m("LC_MESSAGES", c.lcMessages), l("LANG", c.lang);
        const Result missing = Convert({Path("missing.bmp"), "-o", Path("x.jpg")});
        const Result codec = Convert({Path("bad.jpg"), "-o", Path("x.bmp")});
        // The option sets the process's limits; the next conversions must not run under them
        // (4K leaves no room even for reading a header from the memory budget).
        const Result memory = [&] {
            testsupport::LimitsScope scoped;
            return Convert({"--max-memory", "4K", jpg, "-o", Path("x.bmp")});
        }();
        const Result usage = Convert({jpg});
        if (c.japanese) {
            EXPECT_NE(missing.err.find("ﾌｧｲﾙ " + Path("missing.bmp") + " は開けません"),
                      std::string::npos)
                << missing.err;
            EXPECT_NE(codec.err.find("JPEG ｴﾗｰ #52: Not a JPEG file: starts with 0x6e 0x6f\n"),
                      std::string::npos)
                << codec.err;
            EXPECT_NE(memory.err.find("ﾒﾓﾘが足りません: 上限は 4K です"), std::string::npos)
                << memory.err;
            EXPECT_NE(usage.err.find("どちらかを指定してください"), std::string::npos) << usage.err;
        } else {
            EXPECT_NE(missing.err.find("cannot open the file " + Path("missing.bmp")),
                      std::string::npos)
                << missing.err;
            EXPECT_NE(codec.err.find("JPEG error #52: Not a JPEG file: starts with 0x6e 0x6f\n"),
                      std::string::npos)
                << codec.err;
            EXPECT_NE(memory.err.find("out of memory: the limit is 4K"), std::string::npos)
                << memory.err;
            EXPECT_NE(usage.err.find("give either -o OUTPUT or -d FOLDER"), std::string::npos)
                << usage.err;
        }
        for (const Result* r : {&missing, &codec, &memory, &usage}) {
            EXPECT_EQ(r->status, 1);
            for (const char* name :
                 {"TBitmap", "TIcon", "TJPEG", "EJPEG", "Exception", "EOutOfMemory"})
                EXPECT_EQ(r->err.find(name), std::string::npos) << r->err;
        }
        EXPECT_NE(memory.err.find("--max-memory"), std::string::npos);
        EXPECT_NE(memory.err.find("--scale"), std::string::npos);
    }
}

// Our own codes beside the codec's carry words too, in both languages: the scan limit (a
// progressive file whose last scan repeats past it) and the work budget, saying which bound
// stopped the file and why: a header claiming a huge picture, viewed reduced, whose full size is
// past four times the pixel memory (the one bound --max-memory moves, as the hint says); the same
// header with no picture data behind it; a refinement scan sent again and again.
TEST_F(PicconvTest, ScanLimitAndWorkBudgetErrorsSayWhatStoppedThem) {
    testsupport::LimitsScope limits;
    const std::string bmp = Bmp("src.bmp", 16, 16);
    ASSERT_EQ(Convert({bmp, "--progressive", "-o", Path("prog.jpg")}).status, 0);
    const Bytes prog = ReadBytes(Path("prog.jpg"));
    std::size_t lastSos = 0;
    for (std::size_t i = 0; i + 1 < prog.size(); ++i)
        if (prog[i] == 0xFF && prog[i + 1] == 0xDA) lastSos = i;
    ASSERT_GT(lastSos, 0u);
    Bytes endless(prog.begin(), prog.end() - 2);
    for (int i = 0; i < 1200; ++i)
        endless.insert(endless.end(), prog.begin() + std::ptrdiff_t(lastSos), prog.end() - 2);
    endless.insert(endless.end(), {0xFF, 0xD9});
    WriteBytes(Path("scans.jpg"), endless);

    ASSERT_EQ(Convert({bmp, "-o", Path("base.jpg")}).status, 0);
    Bytes huge = ReadBytes(Path("base.jpg"));
    std::size_t sof = 0;
    for (std::size_t i = 0; i + 8 < huge.size() && !sof; ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) sof = i;
    ASSERT_GT(sof, 0u);
    for (std::size_t at : {sof + 5, sof + 7}) {  // height, width: 18900
        huge[at] = 18900 >> 8;
        huge[at + 1] = 18900 & 0xFF;
    }
    WriteBytes(Path("huge.jpg"), huge);

    // 2048 x 2048 progressive, its last scan (the final bit of the luma's coefficients) 40 times.
    ASSERT_EQ(
        Convert({Bmp("large.bmp", 2048, 2048), "--progressive", "-o", Path("large.jpg")}).status,
        0);
    const Bytes large = ReadBytes(Path("large.jpg"));
    std::size_t lastScan = 0;
    for (std::size_t i = 0; i + 1 < large.size(); ++i)
        if (large[i] == 0xFF && large[i + 1] == 0xDA) lastScan = i;
    Bytes again(large.begin(), large.end() - 2);
    for (int i = 0; i < 40; ++i)
        again.insert(again.end(), large.begin() + std::ptrdiff_t(lastScan), large.end() - 2);
    again.insert(again.end(), {0xFF, 0xD9});
    WriteBytes(Path("again.jpg"), again);

    struct Case {
        const char* lcAll;
        std::vector<std::string> args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"ja_JP.UTF-8",
         {Path("scans.jpg")},
         "JPEG ｴﾗｰ #2000: ｽｷｬﾝが 1 枚の画像の上限 1000 を超えています\n"},
        {"C",
         {Path("scans.jpg")},
         "JPEG error #2000: more than 1000 scans, the limit for one picture\n"},
        {"ja_JP.UTF-8",
         {"--max-memory", "64M", "--scale", "8", Path("huge.jpg")},
         "JPEG ｴﾗｰ #2001: 縮小表示でも 18900x18900 の画像全体を復号します。そのﾋﾞｯﾄﾏｯﾌﾟは画素の上限 64M "
         "の 4 倍を超えます (--max-memory で上げられます)\n"},
        {"C",
         {"--max-memory", "64M", "--scale", "8", Path("huge.jpg")},
         "JPEG error #2001: a reduced view decodes the whole 18900x18900 picture, whose bitmap would "
         "need more than 4 times the pixel limit of 64M (a larger --max-memory raises it)\n"},
        {"C",
         {"--scale", "2", Path("huge.jpg")},
         "JPEG error #2001: the data ends before the first row of its 18900x18900 picture: a header "
         "with no picture\n"},
        {"ja_JP.UTF-8",
         {"--scale", "2", Path("huge.jpg")},
         "JPEG ｴﾗｰ #2001: 18900x18900 の画像のﾃﾞｰﾀが最初の行より前で終わっています (画像のないﾍｯﾀﾞだけです)\n"},
        {"C",
         {Path("again.jpg")},
         "JPEG error #2001: its scans send coefficients again that are already exact, or bits that "
         "8-bit data never has, which no encoder writes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll) + " " + c.args.back());
        ScopedEnv a("LC_ALL", c.lcAll);
        testsupport::LimitsScope scoped;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", Path("out.bmp")});
        const Result r = Convert(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("out.bmp")));
    }
}

// A line end or other control byte in an input's name, an output's name or a value from outside
// is shown as '?', so that every message stays one line.
TEST_F(PicconvTest, ControlBytesInNamesKeepEachMessageOnOneLine) {
    testsupport::LimitsScope limits;
    const std::string odd = Bmp("new\nline\x1b.bmp", 4, 4);
    WriteBytes(Path("bad\rname.jpg"), Bytes{'n', 'o'});
    struct Case {
        std::vector<std::string> args;
        std::string want;  // the one line of stderr, after the program's name
    };
    const std::vector<Case> cases = {
        {{Path("bad\rname.jpg"), "-o", Path("x.bmp")},
         Path("bad?name.jpg") + ": JPEG ｴﾗｰ #52: Not a JPEG file: starts with 0x6e 0x6f"},
        {{odd, "-o", Path("no-such\nfolder/x.jpg")},
         Path("new?line?.bmp") + ": " +
             plat::Format(plat::msg::SFCreateError, {Path("no-such?folder/x.jpg")}) + ": " +
             picconv::SystemReason(picconv::Language::Japanese, ENOENT)},
        {{"--to", "p\ng", odd, "-o", Path("x.jpg")},
         "--to には bmp か jpg を指定します (\"p?g\" は使えません)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        const Result r = Convert(c.args);
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> lines = Lines(r.err);
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) continue;
        EXPECT_EQ(lines[0], "picconv: " + c.want);
        EXPECT_LE(lines.size(), 2u) << r.err;  // a usage error adds the hint
    }
    EXPECT_EQ(picconv::BadLimitVariableText("1M\nx"),
              "PICVIEW_MAX_MEMORY がﾊﾞｲﾄ数ではありません: \"1M?x\"");
}

// ---------------------------------------------------------------- batches

// -d makes its folder with parents, -n keeps what exists, and the summary counts each kind.
TEST_F(PicconvTest, BatchMakesItsFolderAndSkipsExistingWithNoClobber) {
    const std::string a = Bmp("a.bmp", 4, 4), b = Bmp("b.bmp", 5, 5), c = Bmp("c.bmp", 6, 6);
    const std::string out = Path("new/deeper/out");
    ASSERT_EQ(Convert({a, "-d", out, "--to", "bmp"}).status, 0);
    WriteBytes(out + "/b.bmp", Bytes{'k', 'e', 'e', 'p'});
    const Result r = Convert({"-n", a, b, c, "-d", out, "--to", "bmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "1 個を変換、0 個が失敗、2 個をｽｷｯﾌﾟ\n");
    EXPECT_EQ(ReadBytes(out + "/b.bmp"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(ReadBytes(out + "/c.bmp"), ReadBytes(c));

    WriteBytes(Path("file"), Bytes{'x'});
    const Result blocked = Convert({a, "-d", Path("file/sub"), "--to", "bmp"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("ﾌｫﾙﾀﾞ " + Path("file/sub") + " を作成できません"),
              std::string::npos)
        << blocked.err;
}

// However narrow the terminal, each progress line fits in it, so returning to the line's start
// and clearing it leaves nothing behind.
TEST_F(PicconvTest, ProgressLineFitsANarrowTerminal) {
    const std::string longName = Bmp("a-rather-long-name-for-a-picture-file.bmp", 4, 4);
    const std::string wideName = Bmp("しゃしんのなまえがとてもながい.bmp", 4, 4);
    for (int columns : {8, 20, 33}) {
        SCOPED_TRACE(columns);
        const std::vector<std::string> args{longName, wideName, "-d", Path("o"),
                                            "--to",   "jpg",    "-j", "1"};
        std::ostringstream out, err;
        EXPECT_EQ(picconv::Run(args, out, err, true, columns), 0);
        const std::string text = err.str();
        std::size_t at = 0;
        int lines = 0;
        while ((at = text.find("\r\033[K[", at)) != std::string::npos) {
            at += 4;
            const std::size_t end = text.find('\r', at);
            const std::string line = text.substr(at, end - at);
            EXPECT_LT(Columns(line), columns) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos);
            ++lines;
        }
        EXPECT_EQ(lines, 2) << text;
    }
}

// N files at a time write the same bytes as one at a time, report each file on whole lines, and
// count the whole batch; a file that runs out of memory is reported once.
TEST_F(PicconvTest, ParallelBatchWritesTheSameBytes) {
    testsupport::LimitsScope limits;  // --max-memory sets the process's limits
    std::vector<std::string> inputs;
    for (int k = 0; k < 12; ++k) {
        const std::string name = "in" + std::to_string(k);
        if (k % 3 == 0) {
            WriteBytes(Path(name + ".bmp"), MakeNoisyBmp(40 + k, 30 + k));
            inputs.push_back(Path(name + ".bmp"));
        } else {
            inputs.push_back(OwnJpeg(name + ".jpg", 50 + 7 * k, 20 + 5 * k));
        }
    }
    WriteBytes(Path("broken.jpg"), Bytes{'x', 'y'});
    inputs.push_back(Path("broken.jpg"));
    WriteBytes(Path("big.bmp"), MakeNoisyBmp(300, 300));
    inputs.push_back(Path("big.bmp"));
    // Reduced and 8-bit decodes act on JPEG inputs only (a BMP input is refused with them).
    std::vector<std::string> jpegInputs;
    for (const std::string& in : inputs)
        if (!in.ends_with(".bmp")) jpegInputs.push_back(in);
    int set = 0;
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--to", "bmp"},
                                                    {"--to", "jpg", "--quality", "70"},
                                                    {"--to", "bmp", "--scale", "2", "--depth", "8"},
                                                    {"--to", "jpg", "--gray", "--progressive"}}) {
        const bool jpegOnly = options.size() > 2 && options[2] == "--scale";
        const std::vector<std::string>& given = jpegOnly ? jpegInputs : inputs;
        SCOPED_TRACE(options[1] + " " + (options.size() > 2 ? options[2] : ""));
        ++set;
        std::map<std::string, Bytes> first;
        for (const char* jobs : {"1", "4", "13"}) {
            SCOPED_TRACE(jobs);
            const std::string out = Path("out" + std::to_string(set) + "-" + jobs);
            std::vector<std::string> args = options;
            args.insert(args.end(), {"-j", jobs, "-d", out, "--max-memory", "200K"});
            args.insert(args.end(), given.begin(), given.end());
            const Result r = Convert(args, true);
            EXPECT_EQ(r.status, 1);
            std::map<std::string, Bytes> got;
            for (const auto& entry : fs::directory_iterator(out))
                got[entry.path().filename().string()] = ReadBytes(entry.path().string());
            EXPECT_EQ(got.size(), given.size() - (jpegOnly ? 1 : 2));
            if (first.empty()) {
                first = got;
            } else {
                EXPECT_TRUE(got == first);
            }
            // Past the progress line: two failure lines, each whole, and the summary.
            std::string messages = r.err;
            std::size_t at;
            while ((at = messages.find("\r\033[K")) != std::string::npos) {
                const std::size_t end = messages.find_first_of("\r\n", at + 4);
                const bool progress = messages.compare(at + 4, 1, "[") == 0;
                messages.erase(at, progress ? end - at : 4);
            }
            const std::vector<std::string> lines = Lines(messages);
            if (jpegOnly) {
                ASSERT_EQ(lines.size(), 2u) << messages;
                EXPECT_EQ(lines[0].rfind("picconv: " + Path("broken.jpg") + ": ", 0), 0u);
                EXPECT_EQ(lines.back(), "8 個を変換、1 個が失敗、0 個をｽｷｯﾌﾟ");
                continue;
            }
            EXPECT_EQ(lines.size(), 3u) << messages;
            if (lines.size() != 3) continue;
            std::vector<std::string> sorted(lines.begin(), lines.end() - 1);
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted[0].rfind("picconv: " + Path("big.bmp") + ": ﾒﾓﾘが足りません", 0), 0u)
                << sorted[0];
            EXPECT_EQ(sorted[1].rfind("picconv: " + Path("broken.jpg") + ": ", 0), 0u) << sorted[1];
            EXPECT_EQ(lines.back(), "12 個を変換、2 個が失敗、0 個をｽｷｯﾌﾟ");
        }
    }
}

// -r writes the pictures below a folder into the same tree under -d, awkward names included; it
// skips files that are no pictures, descends into no link and takes a link to a file only when
// the file is inside the folder; a run again with -d inside the tree does not take its outputs.
TEST_F(PicconvTest, RecursiveRecreatesTheTreeUnderTheFolder) {
    const std::string jpg = OwnJpeg("src.jpg", 20, 12);
    const std::string bmp = Bmp("src.bmp", 7, 5);
    fs::create_directories(Path("tree/sub/deep"));
    fs::create_directories(Path("tree/two words"));
    fs::create_directories(Path("outside"));
    fs::copy_file(jpg, Path("tree/top.jpg"));
    fs::copy_file(jpg, Path("tree/sub/Upper.JPEG"));
    fs::copy_file(bmp, Path("tree/sub/deep/-n.bmp"));
    fs::copy_file(jpg, Path("tree/two words/line\nend.jpg"));
    WriteBytes(Path("tree/notes.txt"), Bytes{'h', 'i'});
    fs::copy_file(jpg, Path("outside/secret.jpg"));
    fs::create_symlink("../outside/secret.jpg", Path("tree/link-out.jpg"));
    fs::create_symlink("top.jpg", Path("tree/link-in.jpg"));
    fs::create_directory_symlink("../outside", Path("tree/folder-link"));
    const std::set<std::string> expected = {"top.bmp", "link-in.bmp", "sub/Upper.bmp",
                                            "sub/deep/-n.bmp", "two words/line\nend.bmp"};
    auto written = [&](const std::string& Folder) {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(Folder))
            if (e.is_regular_file()) names.insert(e.path().lexically_relative(Folder).string());
        return names;
    };
    for (const std::string& out : {Path("out"), Path("tree/out")}) {
        SCOPED_TRACE(out);
        for (int run = 0; run < 2; ++run) {
            const Result r = Convert({"-r", "-n", Path("tree/"), "-d", out, "--to", "bmp"});
            EXPECT_EQ(r.status, 0) << r.err;
            ASSERT_FALSE(r.err.empty());
            EXPECT_EQ(Lines(r.err).back(), run == 0 ? "5 個を変換、0 個が失敗、0 個をｽｷｯﾌﾟ"
                                                    : "0 個を変換、0 個が失敗、5 個をｽｷｯﾌﾟ");
            EXPECT_EQ(written(out), expected);
        }
    }
    EXPECT_EQ(ReadBytes(Path("out/sub/deep/-n.bmp")), ReadBytes(bmp));
    // Without -r a folder is an input that fails, and the message says what would take it.
    const Result plain = Convert({Path("tree"), "-d", Path("out3"), "--to", "bmp"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("ﾌｫﾙﾀﾞです (-r で中の画像を変換します)"), std::string::npos)
        << plain.err;
}

// --files-from takes names one a line, or NUL-ended with -0, from a file or standard input,
// beside the command line's; a name "-" there is a file of that name.
TEST_F(PicconvTest, FilesFromTakesTheNamesOfAList) {
    EXPECT_EQ(picconv::SplitNames("a\n\nb c\n-\n-x", false),
              (std::vector<std::string>{"a", "b c", "./-", "-x"}));
    EXPECT_EQ(picconv::SplitNames(std::string("a\nb\0\0c", 6), true),
              (std::vector<std::string>{"a\nb", "c"}));
    const std::string jpg = OwnJpeg("a.jpg", 20, 12);
    fs::copy_file(jpg, Path("-"));
    fs::copy_file(jpg, Path("new\nline.jpg"));
    fs::copy_file(jpg, Path("-x.jpg"));
    WriteBytes(Path("lines.txt"), Bytes{'-', '\n', '-', 'x', '.', 'j', 'p', 'g', '\n'});
    const std::string nul =
        "new\nline.jpg" + std::string(1, '\0') + "-x.jpg" + std::string(1, '\0');
    WriteBytes(Path("nul.txt"), Bytes(nul.begin(), nul.end()));
    WriteBytes(Path("empty.txt"), Bytes{});
    ScopedEnv lc("LC_ALL", "C");
    const std::string d = dir_.string();
    struct Case {
        std::string command;
        std::set<std::string> written;
    };
    const std::string p = PICCONV_BINARY;
    const std::vector<Case> cases = {
        {p + " --files-from lines.txt -d o1 --to bmp", {"-.bmp", "-x.bmp"}},
        {p + " a.jpg --files-from=nul.txt -0 -d o2 --to bmp", {"a.bmp", "line.bmp", "-x.bmp"}},
        {"find . -maxdepth 1 -name '*line.jpg' -print0 | " + p +
             " --files-from - -0 -d o3 --to jpg",
         {"line.jpg"}},
        {p + " --files-from empty.txt -d o4 --to bmp", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const int status = Shell(d, c.command + " 2>err.txt");
        const Bytes err = ReadBytes(Path("err.txt"));
        ASSERT_EQ(status, 0) << std::string(err.begin(), err.end());
        const std::string out = Path(c.command.substr(c.command.find(" -d ") + 4, 2));
        std::set<std::string> names;
        if (fs::exists(out))
            for (const auto& e : fs::directory_iterator(out)) {
                const std::string name = e.path().filename().string();
                names.insert(name.substr(name.find('\n') + 1));  // "new\nline.bmp": its last line
            }
        EXPECT_EQ(names, c.written);
    }
    const Result missing =
        Convert({"--files-from", Path("nope.txt"), "-d", Path("o5"), "--to", "bmp"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("picconv: cannot read the list " + Path("nope.txt") + ": ", 0), 0u);
    EXPECT_FALSE(fs::exists(Path("o5")));
    EXPECT_EQ(Convert({"-", "--files-from", "-", "-d", Path("o6"), "--to", "bmp"}).status, 1);
    // A list is held whole: like standard input as a picture, at most the memory limit.
    testsupport::LimitsScope limits;
    WriteBytes(Path("long.txt"), Bytes(2048, '\n'));
    const Result tooLong = Convert(
        {"--max-memory", "1K", "--files-from", Path("long.txt"), "-d", Path("o7"), "--to", "bmp"});
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find("--max-memory"), std::string::npos) << tooLong.err;
}

// ---------------------------------------------------------------- the program as a process

TEST_F(PicconvTest, ProgramWorksThroughPipesAndFifos) {
    const std::string p = PICCONV_BINARY;
    const std::string d = dir_.string();
    const std::string jpg = OwnJpeg("a.jpg", 33, 21);
    ASSERT_EQ(Convert({jpg, "-o", Path("ref.bmp")}).status, 0);
    const Bytes ref = ReadBytes(Path("ref.bmp"));
    Bmp("existing.bmp", 3, 3);
    const Bytes existing = ReadBytes(Path("existing.bmp"));
    ASSERT_EQ(mkfifo(Path("fifo.jpg").c_str(), 0600), 0);
    struct Case {
        std::string command;
        int status;
        std::string output;  // compared with ref (or existing, when status is 1)
    };
    const std::vector<Case> cases = {
        {"cat a.jpg | " + p + " - --to bmp -o - > pipe.bmp", 0, "pipe.bmp"},
        {p + " - -o redirect.bmp < a.jpg", 0, "redirect.bmp"},
        {p + " /dev/stdin -o devstdin.bmp < a.jpg", 0, "devstdin.bmp"},  // a regular file behind it
        {"cat a.jpg | " + p + " /dev/stdin -o existing.bmp", 1, "existing.bmp"},
        {p + " fifo.jpg -o existing.bmp", 1, "existing.bmp"},  // no writer: refused, not waited for
        {": | " + p + " - -o existing.bmp", 1, "existing.bmp"},
        {p + " - -o existing.bmp < existing.bmp", 1, "existing.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(
            Shell(d, "timeout 20 " + std::string("sh -c '") + "exec 2>err.txt; " + c.command + "'"),
            c.status);
        EXPECT_EQ(ReadBytes(Path(c.output)), c.status == 0 ? ref : existing);
        if (c.status != 0) {
            EXPECT_FALSE(ReadBytes(Path("err.txt")).empty());
        }
    }
}

// Standard output that cannot take the picture is the write error with status 1: a reader that
// closes the pipe early (the output is larger than the pipe holds) and a full device alike.
TEST_F(PicconvTest, StandardOutputThatFailsIsAnError) {
    const std::string p = PICCONV_BINARY;
    const std::string d = dir_.string();
    // Both outputs larger than a pipe holds: 180,000 bytes of pixels; a JPEG of several hundred KB.
    Bmp("big.bmp", 300, 200);
    Bmp("huge.bmp", 2000, 1500);
    const std::vector<std::string> commands = {
        "(" + p +
            " big.bmp --to bmp -o - 2>err.txt; echo $? > status.txt) | head -c 10 > /dev/null",
        "(" + p +
            " huge.bmp --to jpg --quality 100 -o - 2>err.txt; echo $? > status.txt) | head -c 10 > /dev/null",
        p + " big.bmp --to bmp -o - 2>err.txt > /dev/full; echo $? > status.txt",
    };
    for (const std::string& c : commands) {
        SCOPED_TRACE(c);
        EXPECT_EQ(Shell(d, "timeout 20 sh -c '" + c + "'"), 0);
        const Bytes status = ReadBytes(Path("status.txt")), err = ReadBytes(Path("err.txt"));
        EXPECT_EQ(std::string(status.begin(), status.end()), "1\n");
        EXPECT_NE(std::string(err.begin(), err.end()).find(".bmp: "), std::string::npos);
    }
}

// A file-size limit (`ulimit -f`) makes the write that crosses it fail: the write error with
// status 1 for that file, the old file kept, no temporary left, and the batch goes on; it is not
// the end of the process by SIGXFSZ.
TEST_F(PicconvTest, FileSizeLimitIsAWriteErrorNotTheEnd) {
    const std::string p = PICCONV_BINARY;
    const std::string d = dir_.string();
    Bmp("big.bmp", 300, 200);  // 180,054 bytes, past the limit below
    Bmp("small.bmp", 8, 8);
    fs::create_directory(Path("out"));
    WriteBytes(Path("out/big.bmp"), {'o', 'l', 'd'});
    // 100 blocks: 51,200 bytes where sh counts 512-byte blocks (dash), 102,400 where it counts KiB.
    EXPECT_EQ(Shell(d, "ulimit -f 100; exec " + p +
                           " -q -j 1 -d out --to bmp big.bmp small.bmp 2> err.txt"),
              1);
    const Bytes err = ReadBytes(Path("err.txt"));
    EXPECT_NE(std::string(err.begin(), err.end()).find("big.bmp: "), std::string::npos);
    EXPECT_EQ(ReadBytes(Path("out/big.bmp")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(ReadBytes(Path("out/small.bmp")), ReadBytes(Path("small.bmp")));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(Path("out")))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big.bmp", "small.bmp"}));
}

// A create or write failure says which output and why, in the message's language: the C
// library's reason (English where no Japanese locale is installed).
TEST_F(PicconvTest, CreateAndWriteFailuresNameTheOutputAndTheReason) {
    const std::string in = Bmp("in.bmp", 300, 200);  // 180,054 bytes
    fs::create_directory(Path("locked"));
    WriteBytes(Path("locked/old.bmp"), Bytes{'o', 'l', 'd'});
    ASSERT_EQ(chmod(Path("locked/old.bmp").c_str(), 0444), 0);
    for (const picconv::Language lang : {picconv::Language::English, picconv::Language::Japanese}) {
        const bool ja = lang == picconv::Language::Japanese;
        SCOPED_TRACE(ja ? "Japanese" : "English");
        ScopedEnv language("LC_ALL", ja ? "ja_JP.UTF-8" : "C");
        auto reason = [&](int Error) { return ": " + picconv::SystemReason(lang, Error); };
        const std::string cannot = ja ? "ﾌｧｲﾙ %s を作成できません" : "cannot create the file %s";
        EXPECT_EQ(Convert({in, "-o", Path("no-folder/x.bmp")}).err,
                  "picconv: " + in + ": " + plat::Format(cannot, {Path("no-folder/x.bmp")}) +
                      reason(ENOENT) + "\n");
        EXPECT_EQ(Convert({in, "-o", Path("locked/old.bmp")}).err,
                  "picconv: " + in + ": " + plat::Format(cannot, {Path("locked/old.bmp")}) +
                      reason(EACCES) + "\n");
        // A file-size limit makes the write fall short (EFBIG), as a full disk would.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        const sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &small);
        const Result r = Convert({in, "-o", Path("big.bmp")});
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(r.err, "picconv: " + in + ": " +
                             (ja ? Path("big.bmp") + " への書き込みｴﾗｰ"
                                 : "error while writing " + Path("big.bmp")) +
                             reason(EFBIG) + "\n");
        EXPECT_FALSE(fs::exists(Path("big.bmp")));
    }
    EXPECT_EQ(picconv::SystemReason(picconv::Language::English, ENOSPC), "No space left on device");
}

// Standard input is looked at before it is read whole: endless text is refused by its first
// bytes, and a regular file given as standard input is sized as a named one (a sparse 3 GiB
// "JPEG" is refused by the memory budget before it is read), each with little memory.
TEST_F(PicconvTest, StandardInputIsLookedAtBeforeItIsReadWhole) {
    { std::ofstream(Path("huge.jpg")) << "\xFF\xD8\xFF"; }
    fs::resize_file(Path("huge.jpg"), std::uintmax_t{3} << 30);
    const std::string p = PICCONV_BINARY;
    struct Case {
        std::string command;
        std::string message;
    };
    const Case cases[] = {
        {"yes | " + p + " - --to bmp -o o.bmp", "BMP、JPEG、ｱｲｺﾝのいずれの画像でもありません"},
        {p + " - --to bmp -o o.bmp < huge.jpg", "ﾒﾓﾘが足りません"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string command =
            "cd '" + dir_.string() + "' && " + c.command + " 2> err.txt; echo $? > status.txt";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        const Bytes err = ReadBytes(Path("err.txt")), code = ReadBytes(Path("status.txt"));
        EXPECT_EQ(std::string(code.begin(), code.end()), "1\n");
        EXPECT_NE(std::string(err.begin(), err.end()).find(c.message), std::string::npos)
            << std::string(err.begin(), err.end());
        EXPECT_LT(usage.ru_maxrss, 300 * 1024) << "KiB at peak";  // sh's and its children's
        EXPECT_FALSE(fs::exists(Path("o.bmp")));
    }
}

// An output that would replace an input reached through another mount (a FUSE view, where the
// same file has another device) is refused, naming the output and the input it looks like.
TEST_F(PicconvTest, InputSeenThroughAnotherMountIsNotReplaced) {
    if (const std::string why = privatemounts::WhyNoFuse(); !why.empty()) GTEST_SKIP() << why;
    REQUIRE_TEST_INPUT(testinputs::HaveTool("bindfs"), "program bindfs (Debian package bindfs)");
    fs::create_directory(Path("src"));
    fs::create_directory(Path("view"));
    const std::string bmp = Bmp("src/x.bmp", 40, 30);
    const std::string jpg = OwnJpeg("src/x.jpg", 64, 48);
    const Bytes photo = ReadBytes(jpg);
    const std::string outcome = InChild(
        [&]() -> std::string {
            if (std::string why = privatemounts::EnterPrivateMounts(); !why.empty())
                return "skip: " + why;
            if (std::string why = privatemounts::MountBindfs(Path("src"), Path("view"));
                !why.empty())
                return "skip: " + why;
            return Convert({"-q", "-j", "1", "-d", Path("view"), "--to", "jpg", bmp, jpg}).err;
        },
        60);
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    const std::string refusal = "書き込みません: " + Path("view/x.jpg") + " は入力 " + jpg +
                                " と大きさ、時刻、内容が同じです (別のﾏｳﾝﾄから見た同じﾌｧｲﾙ?)";
    EXPECT_EQ(outcome,
              "picconv: " + bmp + ": " + refusal + "\npicconv: " + jpg + ": " + refusal + "\n");
    EXPECT_EQ(ReadBytes(jpg), photo);
}

// A copy of an input that kept its modification time (cp -p) is another file: it is replaced,
// not taken for the input seen through another mount.
TEST_F(PicconvTest, CopyWithTheInputsTimeIsReplaced) {
    const std::string jpg = OwnJpeg("x.jpg", 64, 48);
    fs::create_directory(Path("out"));
    fs::copy_file(jpg, Path("out/x.jpg"));
    struct stat st {};
    ASSERT_EQ(::stat(jpg.c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // Setting the times sets the copy's change time; a copy made within the input's own clock
    // tick would share it, so it is set again until the clock has moved on.
    struct stat copy {};
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(::utimensat(AT_FDCWD, Path("out/x.jpg").c_str(), times, 0), 0);
        ASSERT_EQ(::stat(Path("out/x.jpg").c_str(), &copy), 0);
        if (copy.st_ctim.tv_sec != st.st_ctim.tv_sec || copy.st_ctim.tv_nsec != st.st_ctim.tv_nsec)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(copy.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    const Result r = Convert({"-q", "-d", Path("out"), "--to", "jpg", "--quality", "20", jpg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadBytes(Path("out/x.jpg")), ReadBytes(jpg));
}

// A huge file of no picture kind is refused by its first bytes, not read whole (as a process, by
// its peak memory: 1 GiB of sparse zeros named as a JPEG).
TEST_F(PicconvTest, HugeFileOfNoKnownKindIsNotRead) {
    { std::ofstream(Path("huge.jpg")); }
    fs::resize_file(Path("huge.jpg"), std::uintmax_t{1} << 30);
    const std::string p = PICCONV_BINARY;
    std::vector<std::string> argv{p, Path("huge.jpg"), "-o", Path("huge.bmp")};
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, Path("err.txt").c_str(),
                                     O_WRONLY | O_CREAT, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, p.c_str(), &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(usage.ru_maxrss, 300 * 1024) << "KiB at peak";
    const Bytes err = ReadBytes(Path("err.txt"));
    EXPECT_NE(std::string(err.begin(), err.end()).find("JPEG ｴﾗｰ #52"), std::string::npos);
    EXPECT_FALSE(fs::exists(Path("huge.bmp")));
}

TEST_F(PicconvTest, ProgramExitStatusVersionAndEnvironment) {
    const std::string p = PICCONV_BINARY;
    const std::string d = dir_.string();
    OwnJpeg("a.jpg", 16, 16);
    const Bytes full = ReadBytes(OwnJpeg("b.jpg", 200, 100));
    WriteBytes(
        Path("cut.jpg"),
        Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() * 2 / 3)));
    EXPECT_EQ(Shell(d, p + " a.jpg -o a.bmp"), 0);
    EXPECT_EQ(Shell(d, p + " cut.jpg -o c.bmp 2>/dev/null"), 2);
    EXPECT_EQ(Shell(d, p + " a.jpg 2>/dev/null"), 1);
    EXPECT_EQ(Shell(d, "PICVIEW_MAX_MEMORY=lots " + p + " a.jpg -o e.bmp 2>/dev/null"), 1);
    EXPECT_FALSE(fs::exists(Path("e.bmp")));
    EXPECT_EQ(Shell(d, p + " --version > v.txt"), 0);
    const Bytes v = ReadBytes(Path("v.txt"));
    EXPECT_EQ(std::string(v.begin(), v.end()).rfind("picconv ", 0), 0u);
    EXPECT_EQ(Shell(d, "LC_ALL=C " + p + " missing.jpg -o m.bmp 2> en.txt; LC_ALL=ja_JP.UTF-8 " +
                           p + " missing.jpg -o m.bmp 2> ja.txt; exit 0"),
              0);
    const Bytes en = ReadBytes(Path("en.txt")), ja = ReadBytes(Path("ja.txt"));
    EXPECT_NE(std::string(en.begin(), en.end()).find("cannot open the file"), std::string::npos);
    EXPECT_NE(std::string(ja.begin(), ja.end()).find("は開けません"), std::string::npos);
}

// The GNU parallel recipe of the manual, run on this machine (the local login ":") with several
// jobs: the same outputs as one picconv -j run, a failed file counted in parallel's status, and
// a run again that converts only what failed before.
TEST_F(PicconvTest, GnuParallelRecipeWritesWhatOneRunWrites) {
    REQUIRE_TOOL("parallel");
    fs::create_directories(Path("photos/sub"));
    std::vector<std::string> names;
    for (int k = 0; k < 7; ++k) {
        const std::string name =
            (k % 2 ? "photos/sub/" : "photos/") + std::string("p ") + std::to_string(k) + ".jpg";
        fs::rename(OwnJpeg("src" + std::to_string(k) + ".jpg", 30 + 9 * k, 20 + 4 * k), Path(name));
        names.push_back(name);
    }
    WriteBytes(Path("photos/broken.jpg"), Bytes{0xFF, 0xD8, 0xFF});
    const std::string p = PICCONV_BINARY;
    const std::string d = dir_.string();
    const std::string recipe =
        "parallel --will-cite --sshlogin : -j 3 --transferfile {} "
        "--return {.}.bmp --cleanup --joblog log --resume-failed " +
        p + " -n -q {} -o {.}.bmp :::: list";
    ASSERT_EQ(Shell(d, "find photos -name '*.jpg' > list"), 0);
    EXPECT_EQ(Shell(d, recipe + " 2>err.txt"), 1);  // parallel's status: the jobs that failed
    std::vector<std::string> all = {"-j", "4", "-q", "-d", Path("plain"), "--to", "bmp"};
    for (const std::string& n : names) all.push_back(Path(n));
    ASSERT_EQ(Convert(all).status, 0);
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        const std::string stem = n.substr(0, n.size() - 4);
        EXPECT_TRUE(fs::exists(Path(n)));  // --cleanup leaves a local input alone
        const std::string leaf = stem.substr(stem.rfind('/') + 1);
        EXPECT_EQ(ReadBytes(Path(stem + ".bmp")), ReadBytes(Path("plain/" + leaf + ".bmp")));
    }
    EXPECT_FALSE(fs::exists(Path("photos/broken.bmp")));
    // Again: only the failed job runs, and with -n nothing written is written again.
    const auto before = fs::last_write_time(Path(names[0].substr(0, names[0].size() - 4) + ".bmp"));
    EXPECT_EQ(Shell(d, recipe + " 2>err2.txt"), 1);
    EXPECT_EQ(fs::last_write_time(Path(names[0].substr(0, names[0].size() - 4) + ".bmp")), before);
    const Bytes log = ReadBytes(Path("log"));
    const std::string logText(log.begin(), log.end());
    EXPECT_EQ(std::count(logText.begin(), logText.end(), '\n'), 1 + 8 + 1) << logText;
    // The manual and the README give that recipe.
    for (const char* doc : {"/man/picconv.1", "/README.md"}) {
        const Bytes text = ReadBytes(std::string(PICVIEW_SOURCE_DIR) + doc);
        std::string s(text.begin(), text.end());
        for (std::size_t at; (at = s.find("\\-")) != std::string::npos;) s.replace(at, 2, "-");
        for (const char* words :
             {"--transferfile {}", "--return {.}.bmp --cleanup --joblog log --resume-failed",
              "picconv -n -q {} -o {.}.bmp :::: list"})
            EXPECT_NE(s.find(words), std::string::npos) << doc << ": " << words;
    }
}

// ---------------------------------------------------------------- against djpeg and cjpeg

TEST_F(PicconvTest, BmpOutputMatchesDjpeg) {
    REQUIRE_TEST_INPUT(HaveTools(), "djpeg or cjpeg (libjpeg-turbo-progs)");
    struct Input {
        std::string name;
        int w, h;
        std::vector<std::string> cjpeg;
        bool gray = false;  // one-component data always decodes to 236 dithered levels
    };
    const std::vector<Input> inputs = {
        {"base.jpg", 61, 37, {"-quality", "85"}},
        {"prog.jpg", 48, 40, {"-progressive"}},
        {"gray.jpg", 33, 17, {"-grayscale"}, true},
        {"s444.jpg", 20, 12, {"-sample", "1x1"}},
        // Large enough, with restart markers, to decode in strips on several threads.
        {"restart.jpg", 1203, 907, {"-restart", "1"}},
    };
    struct Setting {
        std::vector<std::string> ours, djpeg;
        bool fast = false;
    };
    const std::vector<Setting> settings = {
        {{}, {}},
        {{"--scale", "2"}, {"-scale", "1/2"}},
        {{"--scale", "4"}, {"-scale", "1/4"}},
        {{"--scale", "8"}, {"-scale", "1/8"}},
        {{"--gray"}, {"-grayscale", "-colors", "236"}},
        {{"--gray", "--scale", "2"}, {"-grayscale", "-colors", "236", "-scale", "1/2"}},
        {{"--depth", "8"}, {"-colors", "236"}},
        {{"--fast"}, {"-dct", "fast"}, true},
        {{"--staged"}, {}},        // staged passes end in the same final picture
        {{"--no-smoothing"}, {}},  // complete data: smoothing has nothing to smooth
    };
    for (const Input& in : inputs) {
        const std::string jpg = CJpeg(in.name, in.w, in.h, in.cjpeg);
        for (const Setting& s : settings) {
            std::string shown = in.name;
            for (const auto& a : s.ours) shown += " " + a;
            SCOPED_TRACE(shown);
            std::vector<std::string> ours = s.ours;
            ours.insert(ours.end(), {jpg, "-o", Path("ours.bmp")});
            const Result r = Convert(ours);
            EXPECT_EQ(r.status, 0) << r.err;
            std::vector<std::string> theirs{"djpeg", "-bmp"};
            theirs.insert(theirs.end(), s.djpeg.begin(), s.djpeg.end());
            if (in.gray && std::find(theirs.begin(), theirs.end(), "-colors") == theirs.end())
                theirs.insert(theirs.end(), {"-colors", "236"});
            if (in.gray && s.fast) theirs.insert(theirs.end(), {"-dither", "ordered"});
            theirs.insert(theirs.end(), {"-outfile", Path("theirs.bmp"), jpg});
            EXPECT_EQ(RunTool(theirs), 0);
            ExpectSameBmp(ReadBytes(Path("ours.bmp")), ReadBytes(Path("theirs.bmp")));
        }
    }
}

// A batch converted four at a time gives djpeg's bytes for every file.
TEST_F(PicconvTest, ParallelBatchMatchesDjpeg) {
    REQUIRE_TEST_INPUT(HaveTools(), "djpeg or cjpeg (libjpeg-turbo-progs)");
    std::vector<std::string> inputs;
    inputs.reserve(8);
    for (int k = 0; k < 8; ++k)
        inputs.push_back(
            CJpeg("in" + std::to_string(k) + ".jpg", 40 + 9 * k, 24 + 5 * k,
                  k % 2 ? std::vector<std::string>{"-progressive"} : std::vector<std::string>{}));
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> settings = {
        {{}, {}},
        {{"--scale", "2"}, {"-scale", "1/2"}},
        {{"--depth", "8"}, {"-colors", "236"}},
        {{"--gray"}, {"-grayscale", "-colors", "236"}},
    };
    int set = 0;
    for (const auto& [ours, theirs] : settings) {
        SCOPED_TRACE(ours.empty() ? "plain" : ours.front());
        const std::string out = Path("batch" + std::to_string(set++));
        std::vector<std::string> args = ours;
        args.insert(args.end(), {"-j", "4", "-q", "-d", out, "--to", "bmp"});
        args.insert(args.end(), inputs.begin(), inputs.end());
        const Result r = Convert(args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& jpg : inputs) {
            SCOPED_TRACE(jpg);
            std::vector<std::string> argv{"djpeg", "-bmp"};
            argv.insert(argv.end(), theirs.begin(), theirs.end());
            argv.insert(argv.end(), {"-outfile", Path("theirs.bmp"), jpg});
            EXPECT_EQ(RunTool(argv), 0);
            ExpectSameBmp(ReadBytes(picconv::OutputInFolder(out, jpg, picconv::OutputKind::Bmp)),
                          ReadBytes(Path("theirs.bmp")));
        }
    }
}

TEST_F(PicconvTest, JpegOutputMatchesCjpeg) {
    REQUIRE_TEST_INPUT(HaveTools(), "djpeg or cjpeg (libjpeg-turbo-progs)");
    struct Setting {
        std::vector<std::string> ours, cjpeg;
    };
    const std::vector<Setting> settings = {
        {{}, {"-quality", "90", "-baseline"}},
        {{"--quality", "75"}, {"-quality", "75", "-baseline"}},
        {{"--quality", "10"}, {"-quality", "10", "-baseline"}},
        {{"--quality", "100"}, {"-quality", "100", "-baseline"}},
        {{"--gray"}, {"-quality", "90", "-baseline", "-grayscale"}},
        {{"--progressive"}, {"-quality", "90", "-baseline", "-progressive"}},
    };
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{64, 48}, {37, 21}}) {
        const std::string bmp = Bmp("src.bmp", w, h);
        for (const Setting& s : settings) {
            std::string shown = std::to_string(w);
            for (const auto& a : s.ours) shown += " " + a;
            SCOPED_TRACE(shown);
            std::vector<std::string> ours = s.ours;
            ours.insert(ours.end(), {bmp, "-o", Path("ours.jpg")});
            const Result r = Convert(ours);
            EXPECT_EQ(r.status, 0) << r.err;
            std::vector<std::string> theirs{"cjpeg"};
            theirs.insert(theirs.end(), s.cjpeg.begin(), s.cjpeg.end());
            theirs.insert(theirs.end(), {"-outfile", Path("theirs.jpg"), bmp});
            EXPECT_EQ(RunTool(theirs), 0);
            EXPECT_EQ(ReadBytes(Path("ours.jpg")), ReadBytes(Path("theirs.jpg")));
        }
    }
}

// A run-length BMP whose data is several megabytes encodes as the same pixels stored
// uncompressed do.
TEST_F(PicconvTest, LargeRunLengthBmpEncodesAsItsUncompressedTwin) {
    const int w = 1500, h = 1500;
    auto header = [&](std::uint32_t Compression, std::uint32_t DataSize) {
        Bytes b(54 + 1024, 0);
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        };
        b[0] = 'B';
        b[1] = 'M';
        put32(2, static_cast<std::uint32_t>(b.size()) + DataSize);
        put32(10, static_cast<std::uint32_t>(b.size()));
        put32(14, 40);
        put32(18, w);
        put32(22, h);
        b[26] = 1;
        b[28] = 8;
        put32(30, Compression);
        put32(34, DataSize);
        put32(46, 256);
        for (int k = 0; k < 256; ++k) {
            b[54 + 4 * k] = static_cast<std::uint8_t>(k);
            b[54 + 4 * k + 1] = static_cast<std::uint8_t>(255 - k);
            b[54 + 4 * k + 2] = static_cast<std::uint8_t>(k * 7);
        }
        return b;
    };
    auto index = [](int X, int Y) { return static_cast<std::uint8_t>((X / 3 * 7 + Y * 13) % 256); };
    Bytes rle, plain;
    for (int y = 0; y < h; ++y) {  // bottom-up: the file's first row is the lowest
        for (int x = 0; x < w; ++x) {
            rle.insert(rle.end(), {1, index(x, h - 1 - y)});  // a run of one: 2 bytes a pixel
            plain.push_back(index(x, h - 1 - y));
        }
        rle.insert(rle.end(), {0, 0});
    }
    rle.insert(rle.end(), {0, 1});
    Bytes rleFile = header(1, static_cast<std::uint32_t>(rle.size()));
    rleFile.insert(rleFile.end(), rle.begin(), rle.end());
    Bytes plainFile = header(0, static_cast<std::uint32_t>(plain.size()));
    plainFile.insert(plainFile.end(), plain.begin(), plain.end());
    WriteBytes(Path("rle.bmp"), rleFile);
    WriteBytes(Path("plain.bmp"), plainFile);

    const Result a = Convert({Path("rle.bmp"), "-o", Path("rle.jpg")});
    ASSERT_EQ(a.status, 0) << a.err;
    const Result b = Convert({Path("plain.bmp"), "-o", Path("plain.jpg")});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(ReadBytes(Path("rle.jpg")) == ReadBytes(Path("plain.jpg")));
}

// Re-encoding is a decode under the options followed by an encode: djpeg piped into cjpeg.
TEST_F(PicconvTest, ReencodeMatchesDjpegThenCjpeg) {
    REQUIRE_TEST_INPUT(HaveTools(), "djpeg or cjpeg (libjpeg-turbo-progs)");
    const std::string jpg = CJpeg("in.jpg", 50, 34, {"-quality", "95"});
    for (const auto& [ours, scale] :
         std::vector<std::pair<std::string, std::string>>{{"1", "1/1"}, {"2", "1/2"}}) {
        SCOPED_TRACE(ours);
        const Result r = Convert(
            {jpg, "--reencode", "--scale", ours, "--quality", "80", "-o", Path("ours.jpg")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(RunTool({"djpeg", "-bmp", "-scale", scale, "-outfile", Path("mid.bmp"), jpg}), 0);
        EXPECT_EQ(RunTool({"cjpeg", "-quality", "80", "-baseline", "-outfile", Path("theirs.jpg"),
                           Path("mid.bmp")}),
                  0);
        EXPECT_EQ(ReadBytes(Path("ours.jpg")), ReadBytes(Path("theirs.jpg")));
    }
}

// The codec's own test picture, at every scale, as djpeg writes it.
TEST_F(PicconvTest, CodecTestImageMatchesDjpeg) {
    REQUIRE_TEST_INPUT(HaveTools(), "djpeg or cjpeg (libjpeg-turbo-progs)");
    const std::string images = testinputs::DataDir() + "/libjpeg-turbo-2.1.5/testimages";
    for (const char* name : {"testorig.jpg", "testimgint.jpg"}) {
        const std::string jpg = images + "/" + name;
        REQUIRE_TEST_FILE(std::string("libjpeg-turbo-2.1.5/testimages/") + name);
        for (const char* n : {"1", "2", "4", "8"}) {
            SCOPED_TRACE(std::string(name) + " 1/" + n);
            const Result r = Convert({jpg, "--scale", n, "-o", Path("ours.bmp")});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(RunTool({"djpeg", "-bmp", "-scale", std::string("1/") + n, "-outfile",
                               Path("theirs.bmp"), jpg}),
                      0);
            ExpectSameBmp(ReadBytes(Path("ours.bmp")), ReadBytes(Path("theirs.bmp")));
        }
    }
}

}  // namespace
