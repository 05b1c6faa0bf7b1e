/*
 * Runs the viewer's form inside a test, with hooks in place of its dialogs and error display, and
 * writes the picture files to open. An opened name goes from Answer into answers_, then through
 * the menu action to the dialog hook, which pops it and logs the call in uses_; error texts gather
 * in errors_. Both picture writers take their pixels from QuadrantColour, so either format can be
 * checked against the same four colours.
 */
#include "viewer_fixture.h"

#include <cstdio>
#include <fstream>
#include <random>

#include <jpeglib.h>
#include <QApplication>
#include <QPixmap>

#include "platform/ui/application.h"
#include "tests/support/le_bytes.h"

namespace viewer_test {

using plat::ui::Application;
using plat::ui::TOpenDialog;

void ViewerTest::SetUp() {
    TempDirTest::SetUp();
    plat::ui::TApplication::ErrorDisplayHook = [this](const std::string& Text, const std::string&) {
        errors_.push_back(Text);
    };
    TOpenDialog::ExecuteHook = [this](const TOpenDialog& D) -> std::optional<std::string> {
        uses_.push_back({D.ClassName(), D.Filter, D.DefaultExt, D.FileName, D.FilterIndex});
        // Answers are used in queued order, one per dialog; with none left the test fails and the
        // dialog counts as cancelled.
        if (answers_.empty()) {
            ADD_FAILURE() << "a dialog was run that the test did not answer";
            return std::nullopt;
        }
        auto a = answers_.front();
        answers_.pop_front();
        return a;
    };
    Application->CreateForm(viewer::Form1);
    F = viewer::Form1;
    F->Show();
    ProcessEvents();
}

void ViewerTest::TearDown() {
    ProcessEvents();
    // The form goes first, while the hooks that capture this fixture are still in place; they are
    // cleared before the fixture itself is gone.
    Application->DestroyForms();
    viewer::Form1 = nullptr;
    plat::ui::TApplication::ErrorDisplayHook = nullptr;
    TOpenDialog::ExecuteHook = nullptr;
    TempDirTest::TearDown();
    EXPECT_TRUE(answers_.empty()) << "answers left over";
}

void ViewerTest::Open(const std::string& Name) {
    Answer(Name);
    Choose(F->Open1);
}

void ViewerTest::Choose(plat::ui::TMenuItem* Item) {
    ASSERT_TRUE(Item->Selectable()) << Item->Caption() << " cannot be chosen";
    // The way a choice arrives from the menu: the action's trigger.
    Item->Action()->trigger();
    ProcessEvents();
}

void ViewerTest::ProcessEvents() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

QImage ViewerTest::Grab() {
    QImage image = F->Image1->Widget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // An error raised while painting is shown from the event loop, so it reaches errors_ only
    // after this.
    ProcessEvents();
    return image;
}

std::vector<std::uint8_t> ViewerTest::ReadAll(const std::string& Name) const {
    std::ifstream in(dir_ / Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ViewerTest::MenuState() const {
    // Reads the item's own flag, not Selectable, which also depends on the menus above it.
    auto b = [](plat::ui::TMenuItem* m) { return m->Enabled() ? "1" : "0"; };
    return std::string(b(F->BMPJPEG1)) + " " + b(F->JPEGBMP1) + " " + b(F->Show1);
}

QColor QuadrantColour(int X, int Y, int W, int H) {
    // Odd sizes give the extra column or row to the right or bottom: with W = 5 the split is at 2,
    // so columns 0 and 1 are left and 2 to 4 right.
    bool right = X >= W / 2, bottom = Y >= H / 2;
    if (!bottom) return right ? QColor(0, 200, 0) : QColor(220, 0, 0);
    return right ? QColor(230, 230, 0) : QColor(0, 0, 210);
}

void WriteQuadrantJpeg(const std::string& FileName, int W, int H, bool Progressive) {
    FILE* f = std::fopen(FileName.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(W);
    c.image_height = static_cast<JDIMENSION>(H);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space and overwrite quality and scan settings, so the colour
    // space is set before this call and the others after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    if (Progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(W) * 3);
    for (int y = 0; y < H; ++y) {
        JSAMPLE* p = row.data();
        for (int x = 0; x < W; ++x, p += 3) {
            QColor q = QuadrantColour(x, y, W, H);
            p[0] = static_cast<JSAMPLE>(q.red());
            p[1] = static_cast<JSAMPLE>(q.green());
            p[2] = static_cast<JSAMPLE>(q.blue());
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

using testsupport::Put16;
using testsupport::Put32;

void WriteQuadrantBmp(const std::string& FileName, int W, int H) {
    // Rows are padded to a multiple of four bytes: W = 30 gives 751 / 32 = 23, times 4 = 92, for
    // 90 bytes of colour and 2 of padding.
    const std::uint32_t row = static_cast<std::uint32_t>((W * 24 + 31) / 32 * 4);
    std::vector<std::uint8_t> b{'B', 'M'};
    Put32(b, 54 + row * static_cast<std::uint32_t>(H));
    Put32(b, 0);
    Put32(b, 54);
    Put32(b, 40);
    Put32(b, static_cast<std::uint32_t>(W));
    Put32(b, static_cast<std::uint32_t>(H));
    Put16(b, 1);
    Put16(b, 24);
    // Only the second of these six fields, the image size, is non-zero: 92 * 20 = 1840 for a 30 by
    // 20 picture.
    for (int i = 0; i < 6; ++i) Put32(b, i == 1 ? row * static_cast<std::uint32_t>(H) : 0);
    for (int y = H - 1; y >= 0; --y) {
        std::size_t start = b.size();
        for (int x = 0; x < W; ++x) {
            QColor q = QuadrantColour(x, y, W, H);
            b.push_back(static_cast<std::uint8_t>(q.blue()));
            b.push_back(static_cast<std::uint8_t>(q.green()));
            b.push_back(static_cast<std::uint8_t>(q.red()));
        }
        while (b.size() - start < row) b.push_back(0);
    }
    WriteBytes(FileName, b);
}

void WriteBytes(const std::string& FileName, const std::vector<std::uint8_t>& Bytes) {
    std::ofstream out(FileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(Bytes.data()),
              static_cast<std::streamsize>(Bytes.size()));
}

bool Near(QColor A, QColor B, int Tolerance) {
    return std::abs(A.red() - B.red()) <= Tolerance &&
           std::abs(A.green() - B.green()) <= Tolerance &&
           std::abs(A.blue() - B.blue()) <= Tolerance;
}

}  // namespace viewer_test
