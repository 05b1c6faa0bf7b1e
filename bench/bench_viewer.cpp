// From choosing a 12-megapixel JPEG in the open dialog to its first complete paint in the window
// (offscreen), at 1:1 and 1:8, beside decoding the same file alone. The difference is what the
// window adds: the file read through the picture container, the screen image and the paint.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "bench/bench_inputs.h"
#include "jpeg_picture/jpeg.h"
#include "platform/ui/application.h"
#include "platform/ui/picture_dialogs.h"
#include "platform/units.h"
#include "viewer/Unit1.h"

namespace {

// The shared 12-megapixel JPEG, written to a file once.
const std::string& SourceFile() {
    static const std::string name = [] {
        std::string file =
            (std::filesystem::temp_directory_path() / "picview-bench-viewer-12mp.jpg").string();
        const std::vector<std::uint8_t>& data = bench::SourceJpeg();
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0)
            std::abort();
        return file;
    }();
    return name;
}

// Decoding alone: the file loaded into a picture and decoded at the ratio.
void BM_DecodeOnly(benchmark::State& State) {
    const auto ratio = static_cast<jpegpic::TJPEGScaleRatio>(State.range(0));
    const std::string& file = SourceFile();
    for (auto _ : State) {
        jpegpic::TJPEGImage jpeg;
        jpeg.LoadFromFile(file);
        jpeg.SetScaleRatio(ratio);
        benchmark::DoNotOptimize(jpeg.EnsureBitmap());
    }
}

// The window: the dialog answers with the file, Open loads it (and 1:8 is chosen at once for the
// reduced case), then the image control paints.
void BM_OpenToFirstPaint(benchmark::State& State) {
    using plat::ui::Application;
    const auto ratio = static_cast<jpegpic::TJPEGScaleRatio>(State.range(0));
    const std::string& file = SourceFile();
    Application->CreateForm(viewer::Form1);
    viewer::TForm1* form = viewer::Form1;
    form->Show();
    QApplication::processEvents();
    plat::ui::TOpenDialog::ExecuteHook = [&](const plat::ui::TOpenDialog&) {
        return std::optional<std::string>(file);
    };
    int errors = 0;
    plat::ui::TApplication::ErrorDisplayHook = [&](const std::string&, const std::string&) {
        ++errors;
    };
    plat::ui::TMenuItem* ratioItem[] = {form->N111, form->N121, form->N141, form->N181};
    for (auto _ : State) {
        form->Open1->Click();
        if (ratio != jpegpic::Ratio1to1) ratioItem[ratio]->Click();
        form->Image1->Widget()->repaint();
    }
    if (errors) State.SkipWithError("the window reported an error");
    // The last picture opened was painted: the control holds its screen image.
    auto* shown = dynamic_cast<jpegpic::TJPEGImage*>(form->Image1->Picture.Graphic());
    if (!shown || !shown->CachedBitmap() || !form->Image1->Cache().Holds(*shown->CachedBitmap()))
        State.SkipWithError("a paint did not happen");
    plat::ui::TOpenDialog::ExecuteHook = nullptr;
    plat::ui::TApplication::ErrorDisplayHook = nullptr;
    Application->DestroyForms();
    viewer::Form1 = nullptr;
}

// A repaint of the shown picture: the kept screen image, no decode and no conversion.
void BM_Repaint(benchmark::State& State) {
    using plat::ui::Application;
    Application->CreateForm(viewer::Form1);
    viewer::TForm1* form = viewer::Form1;
    form->Show();
    QApplication::processEvents();  // mapped, so that repaint paints
    form->Image1->Picture.LoadFromFile(SourceFile());
    form->Image1->Widget()->repaint();
    // Held before the loop, so the repaints made no screen image again (the bitmap is unchanged).
    auto* shown = dynamic_cast<jpegpic::TJPEGImage*>(form->Image1->Picture.Graphic());
    if (!shown || !shown->CachedBitmap() || !form->Image1->Cache().Holds(*shown->CachedBitmap()))
        State.SkipWithError("no paint before the repaints");
    for (auto _ : State) form->Image1->Widget()->repaint();
    Application->DestroyForms();
    viewer::Form1 = nullptr;
}

BENCHMARK(BM_Repaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOnly)
    ->Arg(jpegpic::Ratio1to1)
    ->Arg(jpegpic::Ratio1to8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenToFirstPaint)
    ->Arg(jpegpic::Ratio1to1)
    ->Arg(jpegpic::Ratio1to8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    plat::TUnitSequence units{{plat::PlatformUnit, jpegpic::JpegUnit, viewer::Unit1Unit}};
    units.Initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    units.Finalize();
    std::remove(SourceFile().c_str());
    return 0;
}
