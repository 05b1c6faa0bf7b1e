// Every file of the public test corpora opened as the program would: no crash, no sanitizer report,
// no leaked palette, a bounded time, and the outcome recorded in tests/corpus/expected.tsv so that
// any change in behaviour shows in review. PICVIEW_UPDATE_CORPUS=1 rewrites the table;
// PICVIEW_CORPUS_MEASURE=1 runs each file in its own process and prints time and peak memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "corpus_support.h"
#include "platform/gdi.h"
#include "platform/limits.h"
#include "tests/limits_scope.h"

namespace {

namespace fs = std::filesystem;

const char* const kTable = PICVIEW_SOURCE_DIR "/tests/corpus/expected.tsv";

bool EnvSet(const char* Name) {
    const char* v = std::getenv(Name);
    return v && std::string(v) == "1";
}

// Relative paths of every file, and of directories named like pictures (a failing open).
std::vector<std::string> CorpusFiles(const std::string& Root) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Root)) {
        const std::string ext = corpus::ExtensionOf(e.path().filename().string());
        if (e.is_regular_file() ||
            (e.is_directory() && (ext == "bmp" || ext == "ico" || ext == "jpg")))
            files.push_back(fs::relative(e.path(), Root).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::map<std::string, std::string> ReadTable() {
    std::map<std::string, std::string> table;
    std::ifstream in(kTable);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) table[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return table;
}

void WriteTable(const std::map<std::string, std::string>& Table) {
    std::ofstream out(kTable);
    out << "# What opening each file of ../shared/testdata gives (tests/corpus/corpus_sweep_test.cpp).\n"
           "# BMP and icon files: class, size, pixel format and a hash of the colours. Other files are\n"
           "# decoded as JPEG at 1:1, at 1:8 and in gray. Regenerate: PICVIEW_UPDATE_CORPUS=1.\n";
    for (const auto& [file, result] : Table) out << file << '\t' << result << '\n';
}

// Normal limits whatever the environment says, so that the table does not depend on it.
struct DefaultLimits : testsupport::LimitsScope {
    DefaultLimits() : LimitsScope(plat::Limits{}) {}
};

// Each opening should be answered within a second a view (a JPEG file is opened in three). Times
// are reported, not asserted: they depend on the machine and its load.
constexpr double kAimMsPerView = 1000;

TEST(CorpusSweep, EveryFileGivesItsRecordedOutcome) {
    const std::string root = testinputs::DataDir();
    REQUIRE_TEST_DATA();
    DefaultLimits limits;

    std::map<std::string, std::string> actual;
    std::vector<std::pair<double, std::string>> times;
    for (const std::string& rel : CorpusFiles(root)) {
        const std::size_t palettes = plat::LivePaletteCount();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string outcome = corpus::OpenAsTheProgramWould(root + "/" + rel, root);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        actual[rel] = outcome;
        times.emplace_back(ms, rel);
        EXPECT_EQ(plat::LivePaletteCount(), palettes) << rel << ": palette handles leaked";
        EXPECT_EQ(outcome.rfind("FAULT", 0), std::string::npos) << rel << ": " << outcome;
        const std::string ext = corpus::ExtensionOf(rel);
        const int views = ext == "bmp" || ext == "ico" ? 1 : 3;
        if (!corpus::kSanitizedBuild && ms > views * kAimMsPerView)
            std::cout << "slow: " << rel << " took " << ms << " ms for " << views << " views\n";
    }
    ASSERT_GT(actual.size(), 1000u) << "the corpus is incomplete";

    std::sort(times.rbegin(), times.rend());
    std::cout << "slowest files:\n";
    for (std::size_t i = 0; i < 5 && i < times.size(); ++i)
        std::cout << "  " << times[i].first << " ms  " << times[i].second << "\n";

    if (EnvSet("PICVIEW_UPDATE_CORPUS")) {
        WriteTable(actual);
        std::cout << "wrote " << kTable << " (" << actual.size() << " files)\n";
        return;
    }
    const auto expected = ReadTable();
    ASSERT_FALSE(expected.empty()) << kTable << " is missing: run with PICVIEW_UPDATE_CORPUS=1";
    for (const auto& [file, result] : actual) {
        const auto it = expected.find(file);
        if (it == expected.end())
            ADD_FAILURE() << file << " is not in the table; it gives: " << result;
        else EXPECT_EQ(result, it->second) << file;
    }
    for (const auto& [file, result] : expected)
        EXPECT_TRUE(actual.count(file)) << file << " is in the table but not in the corpus";
}

// Not a check: the measurement run behind the figures in the notes.
TEST(CorpusSweep, MeasureEachFileInItsOwnProcess) {
    if (!EnvSet("PICVIEW_CORPUS_MEASURE")) GTEST_SKIP() << "set PICVIEW_CORPUS_MEASURE=1";
    const std::string root = testinputs::DataDir();
    REQUIRE_TEST_DATA();
    DefaultLimits limits;
    struct Row {
        double ms;
        long kb;
        std::string file;
    };
    std::vector<Row> rows;
    for (const std::string& rel : CorpusFiles(root)) {
        const corpus::Measured m = corpus::MeasureInChild(
            [&] { return corpus::OpenAsTheProgramWould(root + "/" + rel, root); });
        rows.push_back({m.Milliseconds, m.PeakKilobytes, rel});
    }
    auto show = [&](const char* title) {
        std::cout << title << "\n";
        for (std::size_t i = 0; i < 8 && i < rows.size(); ++i)
            std::cout << "  " << rows[i].ms << " ms  " << rows[i].kb / 1024.0 << " MB  "
                      << rows[i].file << "\n";
    };
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ms > b.ms; });
    show("slowest:");
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.kb > b.kb; });
    show("largest peak memory over an idle child:");
}

}  // namespace
