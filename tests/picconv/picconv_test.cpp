// The converter: command lines, what each option does to the pictures, batches, and output
// identical to the codec's own tools for the same settings.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "picconv/converter.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/limits.h"
#include "tests/temp_dir_test.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadBytes(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void WriteBytes(const std::string& Name, const Bytes& Data) {
    std::ofstream(Name, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()),
                                                static_cast<std::streamsize>(Data.size()));
}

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
            p[3 * x + 0] = static_cast<std::uint8_t>(square ? 255 : (x + y) * 255 / (W + H));  // blue
            p[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / H);                             // green
            p[3 * x + 2] = static_cast<std::uint8_t>(square ? 0 : x * 255 / W);                // red
        }
    }
    return b;
}

// Runs a program from PATH without a shell; its exit status, or -1 when it could not run.
int RunTool(const std::vector<std::string>& Argv) {
    std::vector<char*> args;
    for (const auto& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// djpeg leaves the BMP's image-size field 0, which the format allows; ours holds the size of the
// pixel data. The pixels, palette and every other field must match exactly.
void ExpectSameBmp(const Bytes& Ours, const Bytes& Theirs) {
    ASSERT_EQ(Ours.size(), Theirs.size());
    ASSERT_GE(Ours.size(), 54u);
    auto get32 = [](const Bytes& b, std::size_t at) {
        return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
               std::uint32_t{b[at + 3]} << 24;
    };
    EXPECT_EQ(get32(Ours, 34), Ours.size() - get32(Ours, 10));
    Bytes theirs = Theirs;
    std::copy(Ours.begin() + 34, Ours.begin() + 38, theirs.begin() + 34);
    EXPECT_TRUE(Ours == theirs) << "pixel data or header differs from djpeg's";
}

bool HaveTools() {
    static const bool have = RunTool({"sh", "-c", "command -v djpeg >/dev/null && command -v cjpeg >/dev/null"}) == 0;
    return have;
}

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

// Keeps the limits as they were around a test that changes them.
class LimitsGuard {
public:
    LimitsGuard() : saved_(plat::CurrentLimits()) {}
    ~LimitsGuard() { plat::CurrentLimits() = saved_; }

private:
    plat::Limits saved_;
};

class PicconvTest : public TempDirTest {
protected:
    // A BMP fixture written in the folder; its name.
    std::string Bmp(const std::string& Name, int W, int H) const {
        WriteBytes(Path(Name), MakeBmp24(W, H));
        return Path(Name);
    }
    // A JPEG fixture made by cjpeg from a BMP fixture (cjpeg options added).
    std::string CJpeg(const std::string& Name, int W, int H, std::vector<std::string> Extra = {}) const {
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
        {in},                                               // no destination
        {"-o", out},                                        // no input
        {in, "-o", out, "-d", dir, "--to", "bmp"},          // both destinations
        {in, in, "-o", out},                                // -o with several inputs
        {in, "-d", dir},                                    // -d without --to
        {in, "-d", dir, "--to", "png"},
        {in, "-o", out, "--to", "jpg"},                     // --to belongs to -d
        {in, "-o", Path("out.JPG")},                        // extension checked exactly
        {in, "-o", Path("out.jpeg")},
        {in, "-o", Path("out")},
        {in, "-o", out, "--scale", "3"},
        {in, "-o", out, "--scale"},                         // value missing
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

TEST_F(PicconvTest, HelpDescribesEveryOption) {
    const Result r = Convert({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    for (const char* word : {"Usage: picconv", "-o OUTPUT", "-d FOLDER", "--to", "--scale", "--gray", "--depth",
                             "--fast", "--no-smoothing", "--staged", "--quality", "--progressive", "--reencode",
                             "--max-memory", "PICVIEW_MAX_MEMORY"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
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
        {{}, [&](const TJPEGImage& d, const TJPEGImage& e) {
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
        {{"--gray"}, [](auto& d, auto& e) {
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
        {{"--progressive"}, [](auto& d, auto& e) {
             EXPECT_TRUE(e.MultiScan);
             EXPECT_FALSE(d.StagedDisplay);
         }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"in.jpg", "-o", "out.bmp"});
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
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadBytes(Path("out.bmp")), ReadBytes(in));
    }
}

TEST_F(PicconvTest, JpegToJpegCopiesBytesUnlessReencoded) {
    fs::rename(OwnJpeg("photo.jpg", 40, 30), Path("photo.JPG"));  // any letter case opens
    const std::string in = Path("photo.JPG");
    const Result copy = Convert({in, "--gray", "--scale", "4", "--quality", "20", "-o", Path("copy.jpg")});
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(ReadBytes(Path("copy.jpg")), ReadBytes(in));

    const Result re = Convert({in, "--reencode", "--quality", "20", "-o", Path("re.jpg")});
    ASSERT_EQ(re.status, 0) << re.err;
    EXPECT_NE(ReadBytes(Path("re.jpg")), ReadBytes(in));
    jpegpic::TJPEGImage back;
    back.LoadFromFile(Path("re.jpg"));
    EXPECT_EQ(back.Width(), 40);
    EXPECT_EQ(back.Height(), 30);
}

// The limits option reaches the pixel-memory check before anything is decoded.
TEST_F(PicconvTest, MaxMemoryOptionSetsTheLimits) {
    LimitsGuard guard;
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

    const Result r = Convert({good1, bad, missing, unknown, good2, "-d", Path("out"), "--to", "bmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(Path("out/good1.bmp")));
    EXPECT_TRUE(fs::exists(Path("out/good2.bmp")));
    EXPECT_FALSE(fs::exists(Path("out/bad.bmp")));
    std::istringstream lines(r.err);
    std::vector<std::string> errs;
    for (std::string line; std::getline(lines, line);) errs.push_back(line);
    ASSERT_EQ(errs.size(), 3u) << r.err;
    EXPECT_EQ(errs[0].rfind("picconv: " + bad + ": JPEG ｴﾗｰ #", 0), 0u) << errs[0];
    EXPECT_EQ(errs[1], "picconv: " + missing + ": " + plat::Format(plat::msg::SFOpenError, {missing}));
    EXPECT_EQ(errs[2], "picconv: " + unknown + ": " + plat::Format(plat::msg::SUnknownExtension, {"txt"}));

    const Result ok = Convert({good1, good2, "-d", Path("out"), "--to", "jpg"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(ok.err.empty());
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
}

// Saving goes through the safe path: a read-only output stays as it was.
TEST_F(PicconvTest, ReadOnlyOutputIsLeftAlone) {
    const std::string in = Bmp("in.bmp", 4, 4);
    WriteBytes(Path("out.jpg"), Bytes{'o', 'l', 'd'});
    ASSERT_EQ(chmod(Path("out.jpg").c_str(), 0444), 0);
    const Result r = Convert({in, "-o", Path("out.jpg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "picconv: " + in + ": " + plat::Format(plat::msg::SFCreateError, {Path("out.jpg")}) + "\n");
    EXPECT_EQ(ReadBytes(Path("out.jpg")), (Bytes{'o', 'l', 'd'}));
}

TEST_F(PicconvTest, ProgressOnlyForBatchesOnATerminal) {
    const std::string a = Bmp("a.bmp", 4, 4), b = Bmp("b.bmp", 4, 4);
    const std::string out = Path("o");
    fs::create_directory(out);
    const Result batch = Convert({a, b, "-d", out, "--to", "bmp"}, true);
    EXPECT_EQ(batch.status, 0);
    EXPECT_NE(batch.err.find("[1/2] " + a), std::string::npos);
    EXPECT_NE(batch.err.find("[2/2] " + b), std::string::npos);
    EXPECT_EQ(batch.err.substr(batch.err.size() - 4), "\r\033[K");  // the line is cleared at the end

    EXPECT_TRUE(Convert({a, "-d", out, "--to", "bmp"}, true).err.empty());
    EXPECT_TRUE(Convert({a, b, "-d", out, "--to", "bmp"}, false).err.empty());
}

// ---------------------------------------------------------------- against djpeg and cjpeg

TEST_F(PicconvTest, BmpOutputMatchesDjpeg) {
    if (!HaveTools()) GTEST_SKIP() << "djpeg/cjpeg not installed";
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
        {{"--staged"}, {}},  // staged passes end in the same final picture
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
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> theirs{"djpeg", "-bmp"};
            theirs.insert(theirs.end(), s.djpeg.begin(), s.djpeg.end());
            if (in.gray && std::find(theirs.begin(), theirs.end(), "-colors") == theirs.end())
                theirs.insert(theirs.end(), {"-colors", "236"});
            if (in.gray && s.fast) theirs.insert(theirs.end(), {"-dither", "ordered"});
            theirs.insert(theirs.end(), {"-outfile", Path("theirs.bmp"), jpg});
            ASSERT_EQ(RunTool(theirs), 0);
            ExpectSameBmp(ReadBytes(Path("ours.bmp")), ReadBytes(Path("theirs.bmp")));
        }
    }
}

TEST_F(PicconvTest, JpegOutputMatchesCjpeg) {
    if (!HaveTools()) GTEST_SKIP() << "djpeg/cjpeg not installed";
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
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> theirs{"cjpeg"};
            theirs.insert(theirs.end(), s.cjpeg.begin(), s.cjpeg.end());
            theirs.insert(theirs.end(), {"-outfile", Path("theirs.jpg"), bmp});
            ASSERT_EQ(RunTool(theirs), 0);
            EXPECT_EQ(ReadBytes(Path("ours.jpg")), ReadBytes(Path("theirs.jpg")));
        }
    }
}

// Re-encoding is a decode under the options followed by an encode: djpeg piped into cjpeg.
TEST_F(PicconvTest, ReencodeMatchesDjpegThenCjpeg) {
    if (!HaveTools()) GTEST_SKIP() << "djpeg/cjpeg not installed";
    const std::string jpg = CJpeg("in.jpg", 50, 34, {"-quality", "95"});
    for (const auto& [ours, scale] : std::vector<std::pair<std::string, std::string>>{{"1", "1/1"}, {"2", "1/2"}}) {
        SCOPED_TRACE(ours);
        const Result r = Convert({jpg, "--reencode", "--scale", ours, "--quality", "80", "-o", Path("ours.jpg")});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(RunTool({"djpeg", "-bmp", "-scale", scale, "-outfile", Path("mid.bmp"), jpg}), 0);
        ASSERT_EQ(RunTool({"cjpeg", "-quality", "80", "-baseline", "-outfile", Path("theirs.jpg"), Path("mid.bmp")}), 0);
        EXPECT_EQ(ReadBytes(Path("ours.jpg")), ReadBytes(Path("theirs.jpg")));
    }
}

// The codec's own test picture, at every scale, as djpeg writes it.
TEST_F(PicconvTest, CodecTestImageMatchesDjpeg) {
    if (!HaveTools()) GTEST_SKIP() << "djpeg/cjpeg not installed";
    const std::string images = std::string(PICVIEW_TESTDATA_DIR) + "/libjpeg-turbo-2.1.5/testimages";
    for (const char* name : {"testorig.jpg", "testimgint.jpg"}) {
        const std::string jpg = images + "/" + name;
        if (!fs::exists(jpg)) GTEST_SKIP() << "test data absent";
        for (const char* n : {"1", "2", "4", "8"}) {
            SCOPED_TRACE(std::string(name) + " 1/" + n);
            const Result r = Convert({jpg, "--scale", n, "-o", Path("ours.bmp")});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(RunTool({"djpeg", "-bmp", "-scale", std::string("1/") + n, "-outfile", Path("theirs.bmp"), jpg}), 0);
            ExpectSameBmp(ReadBytes(Path("ours.bmp")), ReadBytes(Path("theirs.bmp")));
        }
    }
}

}  // namespace
