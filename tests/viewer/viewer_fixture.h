#pragma once
// The real form, offscreen, with its dialogs answered by the test and its error display captured.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QColor>
#include <QImage>

#include "tests/temp_dir_test.h"
#include "viewer/Unit1.h"

namespace viewer_test {

namespace fs = std::filesystem;

struct DialogUse {
    std::string Class, Filter, DefaultExt, FileName;
    int FilterIndex;
};

class ViewerTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The next dialog answers with Name (nullopt: cancel).
    void Answer(std::optional<std::string> Name) { answers_.push_back(std::move(Name)); }
    // Opens through the File menu with the dialog answering Name.
    void Open(const std::string& Name);
    // Chooses an item the way a user can: only when it and every menu above it are enabled.
    void Choose(plat::ui::TMenuItem* Item);
    // The image control as painted now.
    QImage Grab();
    void ProcessEvents();
    std::vector<std::uint8_t> ReadAll(const std::string& Name) const;
    bool Exists(const std::string& Name) const { return fs::exists(dir_ / Name); }
    // Menu state as "BMPJPEG1 JPEGBMP1 Show1", 1 for enabled.
    std::string MenuState() const;

    viewer::TForm1* F = nullptr;
    std::vector<std::string> errors_;
    std::vector<DialogUse> uses_;
    std::deque<std::optional<std::string>> answers_;
};

// A 24-bit test picture: four quadrants red, green, blue, yellow.
QColor QuadrantColour(int X, int Y, int W, int H);
// Writes a baseline JPEG (quality 95, 4:2:0) of the quadrant picture with libjpeg.
void WriteQuadrantJpeg(const std::string& FileName, int W, int H, bool Progressive = false);
// Writes a 24-bit bottom-up BMP of the quadrant picture.
void WriteQuadrantBmp(const std::string& FileName, int W, int H);
void WriteBytes(const std::string& FileName, const std::vector<std::uint8_t>& Bytes);
bool Near(QColor A, QColor B, int Tolerance = 40);

}  // namespace viewer_test
