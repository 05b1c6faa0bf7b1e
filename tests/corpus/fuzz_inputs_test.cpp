// The fuzz targets' inputs replayed through the same harness in every build: each regression input
// (fuzz/regressions/<target>/<fault-name>) gives the outcome recorded for it in
// fuzz/regressions/expected.tsv, and no seed breaks one of the harness's invariants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "corpus_support.h"
#include "fuzz/harness.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzz = fs::path(PICVIEW_SOURCE_DIR) / "fuzz";

// Names are compared in turn, and whatever is not bmp, icon or jpeg runs the round trip, so a new
// entry in kTargets needs its own branch here or it is replayed through the wrong path.
std::string RunTarget(const std::string& Target, const corpus::Bytes& D) {
    if (Target == "bmp") return fuzzharness::RunBmp(D.data(), D.size());
    if (Target == "icon") return fuzzharness::RunIcon(D.data(), D.size());
    if (Target == "jpeg") return fuzzharness::RunJpeg(D.data(), D.size());
    return fuzzharness::RunRoundTrip(D.data(), D.size());
}

// Each name is also the directory under regressions and seeds, and the first part of the keys in
// the table.
const char* const kTargets[] = {"bmp", "icon", "jpeg", "roundtrip"};

// "<target>/<name>" -> outcome
std::map<std::string, std::string> Expected() {
    std::map<std::string, std::string> table;
    // If the file cannot be opened the loop reads nothing and the table is empty, so every
    // regression input then fails as unrecorded.
    std::ifstream in(kFuzz / "regressions" / "expected.tsv");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        // Splits at the first tab, so an outcome may itself hold tabs; of two lines with the same
        // key the later wins.
        if (tab != std::string::npos) table[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return table;
}

TEST(FuzzInputs, RegressionInputsGiveTheirRecordedOutcome) {
    auto expected = Expected();
    for (const char* target : kTargets) {
        const fs::path dir = kFuzz / "regressions" / target;
        // A target may have no regressions, but lines recorded for it stay in the table and fail
        // at the end.
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name[0] == '.') continue;
            const std::string key = std::string(target) + "/" + name;
            const std::string outcome = RunTarget(target, corpus::ReadFile(e.path().string()));
            const auto it = expected.find(key);
            if (it == expected.end()) {
                ADD_FAILURE() << key << " has no recorded outcome; it gives: " << outcome;
                continue;
            }
            EXPECT_EQ(outcome, it->second) << key;
            // Erased even when the outcome differs, so that what remains after the loops is just
            // the entries whose input file was not found.
            expected.erase(it);
        }
    }
    for (const auto& [key, outcome] : expected) ADD_FAILURE() << key << " is recorded but missing";
}

TEST(FuzzInputs, SeedsKeepTheHarnessInvariants) {
    int count = 0;
    for (const char* target : kTargets) {
        const fs::path dir = kFuzz / "seeds" / target;
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        // The check above does not end the test, and iterating a missing directory would throw, so
        // the other targets still get their turn.
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            const std::string outcome = RunTarget(target, corpus::ReadFile(e.path().string()));
            // Searching backwards from position 0 can match only at the start, so npos means the
            // outcome does not begin with FAULT.
            EXPECT_EQ(outcome.rfind("FAULT", 0), std::string::npos) << e.path() << ": " << outcome;
            ++count;
        }
    }
    // Counted over all targets together, so that emptied seed directories cannot pass unnoticed;
    // 301 files is the least that passes.
    EXPECT_GT(count, 300);
}

}  // namespace
