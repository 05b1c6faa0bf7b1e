// A folder of its own for a test under the system's temporary folder, removed with everything
// in it afterwards: as an object (TempFolder) or as a fixture (TempDirTest).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "picview_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The full name of Name in the folder.
    std::string File(const std::string& Name) const { return (path_ / Name).string(); }

private:
    std::filesystem::path path_;
};

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(folder_.emplace());
        dir_ = folder_->Path();
    }
    void TearDown() override { folder_.reset(); }

    std::string Path(const std::string& Name) const { return (dir_ / Name).string(); }

    std::filesystem::path dir_;

private:
    std::optional<TempFolder> folder_;
};
