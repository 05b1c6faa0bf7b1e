// What the reference tests need from outside the repository: the test-data folder (the CMake cache
// variable PICVIEW_TESTDATA_DIR, default ../shared/testdata) and libjpeg-turbo's djpeg and cjpeg.
// A test that lacks one is skipped on a developer's machine; under CI (CI=true) it fails, so a
// missing folder or tool can never pass as a green run.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace testinputs {

// True under CI, where every input must be present.
inline bool Required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::string(ci) == "true" || std::string(ci) == "1");
}

// The test-data folder, canonical, or empty when it is absent.
inline std::string DataDir() {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(PICVIEW_TESTDATA_DIR, ec);
    return !ec && std::filesystem::is_directory(p, ec) ? p.string() : std::string();
}

// True when an executable of that name is on PATH.
inline bool HaveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= p.size();) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        const std::string dir = p.substr(start, end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace testinputs

// NOLINTBEGIN(bugprone-macro-parentheses): `what` is a chain of stream insertions by design.

// Ends the test unless `present` holds: a skip, or a failure under CI. Usable in a test body or a
// fixture's SetUp (anything returning void).
#define REQUIRE_TEST_INPUT(present, what)                                                         \
    do {                                                                                          \
        if (!(present)) {                                                                         \
            if (::testinputs::Required())                                                         \
                GTEST_FAIL() << "missing " << what << " (CI=true: the reference tests must run)"; \
            else GTEST_SKIP() << "missing " << what;                                              \
        }                                                                                         \
    } while (0)

// The test-data folder.
#define REQUIRE_TEST_DATA() \
    REQUIRE_TEST_INPUT(!::testinputs::DataDir().empty(), "test data " << PICVIEW_TESTDATA_DIR)

// A file or folder inside the test-data folder, by its path relative to it.
#define REQUIRE_TEST_FILE(relative)                                                             \
    REQUIRE_TEST_INPUT(!::testinputs::DataDir().empty() &&                                      \
                           std::filesystem::exists(::testinputs::DataDir() + "/" + (relative)), \
                       "test data " << PICVIEW_TESTDATA_DIR << "/" << (relative))

// A program on PATH (djpeg, cjpeg: Debian package libjpeg-turbo-progs).
#define REQUIRE_TOOL(name)                           \
    REQUIRE_TEST_INPUT(::testinputs::HaveTool(name), \
                       "program " << (name) << " (libjpeg-turbo-progs)")

// NOLINTEND(bugprone-macro-parentheses)
