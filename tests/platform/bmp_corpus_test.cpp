// The public BMP corpora: good files show the pixels an independent decoder sees
// (tests/data/bmp_expected.tsv, made by scripts/bmp_expected.py), each questionable file gets the
// recorded decision (tests/data/bmpsuite_decisions.tsv), and no file of either suite does
// anything but open or fail with one of the reader's errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "tests/test_inputs.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

struct Expected {
    std::string Decoder;
    int Width = 0, Height = 0;
    int Bits[3] = {8, 8, 8};
    std::string Hash;
};

std::vector<std::vector<std::string>> ReadTsv(const std::string& Path) {
    std::ifstream in(Path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

const std::map<std::string, Expected>& ExpectedPixels() {
    static const std::map<std::string, Expected> table = [] {
        std::map<std::string, Expected> t;
        for (const auto& r :
             ReadTsv(std::string(PICVIEW_SOURCE_DIR) + "/tests/data/bmp_expected.tsv")) {
            Expected e;
            e.Decoder = r.at(1);
            e.Width = std::stoi(r.at(2));
            e.Height = std::stoi(r.at(3));
            std::sscanf(r.at(4).c_str(), "%d,%d,%d", &e.Bits[0], &e.Bits[1], &e.Bits[2]);
            e.Hash = r.at(5);
            t[r.at(0)] = e;
        }
        return t;
    }();
    return table;
}

int Quantize(int P, int Bits) { return Bits >= 8 ? P : (P * ((1 << Bits) - 1) * 2 + 255) / 510; }
int Scale(int V, int Bits) { return (V * 255 * 2 + ((1 << Bits) - 1)) / (2 * ((1 << Bits) - 1)); }

// The stored form of the pixels (see scripts/bmp_expected.py); also checks that channels of
// fewer than 8 bits are exactly v * 255 / max, rounded.
std::string PixelHash(const TBitmap& B, const Expected& E, std::string& Why) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (int y = 0; y < B.Height(); ++y) {
        for (int x = 0; x < B.Width(); ++x) {
            const TRGB c = B.PixelRGB(x, y);
            const int p[3] = {c.R, c.G, c.B};
            for (int k = 0; k < 3; ++k) {
                const int q = Quantize(p[k], E.Bits[k]);
                if (E.Bits[k] < 8 && Scale(q, E.Bits[k]) != p[k] && Why.empty())
                    Why = "channel " + std::to_string(k) + " at (" + std::to_string(x) + "," +
                          std::to_string(y) + ") is " + std::to_string(p[k]) + ", not a scaled " +
                          std::to_string(E.Bits[k]) + "-bit value";
                h = (h ^ static_cast<std::uint8_t>(q)) * 0x100000001b3ull;
            }
        }
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::vector<std::string> Files(const std::string& Folder) {
    std::vector<std::string> out;
    if (!fs::is_directory(testinputs::DataDir() + "/" + Folder)) return out;
    for (const auto& e : fs::directory_iterator(testinputs::DataDir() + "/" + Folder))
        if (e.path().extension() == ".bmp")
            out.push_back(Folder + "/" + e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Opens a file; gives "" for a picture, else the error class and message.
std::string Open(const std::string& Rel, TBitmap& B) {
    try {
        B.LoadFromFile(testinputs::DataDir() + "/" + Rel);
        return "";
    } catch (const EOutOfMemory& e) {
        return "EOutOfMemory " + e.Message();
    } catch (const EReadError& e) {
        return "EReadError " + e.Message();
    } catch (const EInvalidGraphic& e) {
        return "EInvalidGraphic " + e.Message();
    }
}

void ExpectPixels(const std::string& Rel, const TBitmap& B, const std::string& PixelsOf = "") {
    const auto it = ExpectedPixels().find(PixelsOf.empty() ? Rel : PixelsOf);
    ASSERT_NE(it, ExpectedPixels().end()) << "no expected pixels for " << Rel;
    const Expected& e = it->second;
    EXPECT_EQ(B.Width(), e.Width);
    EXPECT_EQ(B.Height(), e.Height);
    std::string why;
    EXPECT_EQ(PixelHash(B, e, why), e.Hash) << "pixels differ from " << e.Decoder << "'s";
    EXPECT_EQ(why, "");
}

#define SKIP_WITHOUT_DATA() REQUIRE_TEST_DATA()

}  // namespace

// Every good file of BMP Suite and every valid file of the Bitmap Test Suite shows the pixels
// that the independent decoder sees.
TEST(BmpCorpus, GoodFilesShowTheRightPixels) {
    SKIP_WITHOUT_DATA();
    auto files = Files("bmpsuite-2.8/g");
    const auto valid = Files("bmptestsuite-0.9/bitmaps/valid");
    files.insert(files.end(), valid.begin(), valid.end());
    ASSERT_GT(files.size(), 80u);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        TBitmap b;
        const std::string result = Open(f, b);
        EXPECT_EQ(result, "");
        if (result.empty()) ExpectPixels(f, b);
    }
}

// Each questionable file of BMP Suite has a recorded decision: shown with the expected pixels,
// or refused with the recorded error.
TEST(BmpCorpus, QuestionableFilesFollowTheRecordedDecision) {
    SKIP_WITHOUT_DATA();
    std::map<std::string, std::vector<std::string>> decisions;
    for (const auto& r :
         ReadTsv(std::string(PICVIEW_SOURCE_DIR) + "/tests/data/bmpsuite_decisions.tsv"))
        decisions[r.at(0)] = r;
    const auto files = Files("bmpsuite-2.8/q");
    ASSERT_GT(files.size(), 40u);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const auto it = decisions.find(f);
        EXPECT_NE(it, decisions.end()) << "no recorded decision";
        if (it == decisions.end()) continue;
        const auto& d = it->second;
        TBitmap b;
        const std::string result = Open(f, b);
        if (d.at(1) == "show") {
            EXPECT_EQ(result, "");
            if (!result.empty()) continue;
            // A file that no independent decoder reads is held to the pixels of the suite's file
            // with the same reference picture.
            ExpectPixels(f, b, d.at(3) == "-" ? "" : "bmpsuite-2.8/q/" + d.at(3));
        } else {
            EXPECT_EQ(d.at(1), "refuse");
            EXPECT_EQ(result, d.at(2));
        }
    }
}

// No file of either suite does anything but open or fail with the reader's own errors.
TEST(BmpCorpus, EveryFileOpensOrFailsCleanly) {
    SKIP_WITHOUT_DATA();
    int seen = 0;
    for (const char* folder :
         {"bmpsuite-2.8/g", "bmpsuite-2.8/q", "bmpsuite-2.8/b", "bmpsuite-2.8/x",
          "bmptestsuite-0.9/bitmaps/valid", "bmptestsuite-0.9/bitmaps/questionable",
          "bmptestsuite-0.9/bitmaps/corrupt"}) {
        for (const std::string& f : Files(folder)) {
            SCOPED_TRACE(f);
            ++seen;
            TBitmap b;
            std::string result;
            EXPECT_NO_THROW(result = Open(f, b));
            if (result.empty() && !b.Empty()) {
                TBitmap shown;
                shown.Assign(&b);
                EXPECT_NO_THROW(shown.SetPixelFormat(pf24bit));
            }
        }
    }
    EXPECT_GT(seen, 200);  // both suites were found
}
