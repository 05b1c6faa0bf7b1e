// The viewer's share of showing a 12-megapixel JPEG: making the screen image of the decoded
// bitmap, and painting it at 1:1 into a 1920x1080 window buffer the way the image control does,
// beside the decode itself and beside Qt drawing a plain top-down image of the same pixels. Real
// time: Qt spreads large blits over its worker threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "bench/bench_inputs.h"
#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "platform/ui/canvas.h"
#include "platform/units.h"

namespace {

using bench::kHeight;
using bench::kWidth;
constexpr int kWindowWidth = 1920, kWindowHeight = 1080;

void Load(jpegpic::TJPEGImage& Picture, bool Depth8) {
    plat::TMemoryStream stream;
    bench::FillWithSourceJpeg(stream);
    Picture.LoadFromStream(&stream);
    Picture.OutputDepth = Depth8 ? jpegpic::Depth8 : jpegpic::Depth24;
}

// What the image control's paint does: the background, then the picture at 1:1 from the corner.
void Paint(QImage& Window, plat::ui::ScreenImageCache& Cache, plat::TGraphic& Picture) {
    QPainter painter(&Window);
    painter.fillRect(Window.rect(), Qt::lightGray);
    plat::ui::TQtCanvas canvas(painter, Cache);
    canvas.StretchDraw(plat::Rect(0, 0, Picture.Width(), Picture.Height()), &Picture);
}

// The window's back buffer, in the format Qt's raster backing store uses.
QImage Window() { return QImage(kWindowWidth, kWindowHeight, QImage::Format_RGB32); }

void BM_Decode(benchmark::State& state) {
    jpegpic::TJPEGImage picture;
    Load(picture, state.range(0) != 0);
    for (auto _ : state) {
        picture.DropBitmap();
        benchmark::DoNotOptimize(picture.EnsureBitmap()->ScanLine(0));
    }
}

// The first paint after a decode: the decode, the screen image and the drawing.
void BM_DecodeAndPaint(benchmark::State& state) {
    jpegpic::TJPEGImage picture;
    Load(picture, state.range(0) != 0);
    QImage window = Window();
    plat::ui::ScreenImageCache cache;
    for (auto _ : state) {
        picture.DropBitmap();
        Paint(window, cache, picture);
        benchmark::DoNotOptimize(window.constBits());
    }
}

// A repaint with no setting changed: no decode and no new screen image, only the drawing.
void BM_Repaint(benchmark::State& state) {
    jpegpic::TJPEGImage picture;
    Load(picture, state.range(0) != 0);
    QImage window = Window();
    plat::ui::ScreenImageCache cache;
    Paint(window, cache, picture);
    const std::uint64_t id = picture.EnsureBitmap()->ImageId();
    // Held before the loop: the repaints make no screen image again while the bitmap is unchanged.
    state.counters["screen_image_kept"] = cache.Holds(*picture.EnsureBitmap()) ? 1 : 0;
    for (auto _ : state) {
        Paint(window, cache, picture);
        benchmark::DoNotOptimize(window.constBits());
    }
    state.counters["decoded_again"] = picture.EnsureBitmap()->ImageId() != id ? 1 : 0;
}

// The floor of a repaint: Qt drawing a top-down image of the same format and size.
void BM_RepaintFloorQImage(benchmark::State& state) {
    const bool depth8 = state.range(0) != 0;
    QImage image(kWidth, kHeight, depth8 ? QImage::Format_Indexed8 : QImage::Format_BGR888);
    image.fill(0);
    if (depth8) image.setColorTable(QList<QRgb>(256, qRgb(1, 2, 3)));
    QImage window = Window();
    for (auto _ : state) {
        QPainter painter(&window);
        painter.fillRect(window.rect(), Qt::lightGray);
        painter.drawImage(QPointF(0, 0), image);
        painter.end();
        benchmark::DoNotOptimize(window.constBits());
    }
}

// Making the screen image of a decoded bitmap (wrapping its rows, the colour table at 8 bits).
void BM_MakeScreenImage(benchmark::State& state) {
    jpegpic::TJPEGImage picture;
    Load(picture, state.range(0) != 0);
    const plat::TBitmap& bitmap = *picture.EnsureBitmap();
    for (auto _ : state) {
        plat::ui::ScreenImage s = plat::ui::MakeScreenImage(bitmap);
        benchmark::DoNotOptimize(s.Image.constBits());
    }
}

void Depths(benchmark::internal::Benchmark* b) {
    b->ArgNames({"depth8"})
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0)
        ->UseRealTime();
}

BENCHMARK(BM_Decode)->Apply(Depths);
BENCHMARK(BM_DecodeAndPaint)->Apply(Depths);
BENCHMARK(BM_Repaint)->Apply(Depths);
BENCHMARK(BM_RepaintFloorQImage)->Apply(Depths);
BENCHMARK(BM_MakeScreenImage)->ArgNames({"depth8"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    plat::TUnitSequence units({plat::PlatformUnit, jpegpic::JpegUnit});
    units.Initialize();
    bench::SourceJpeg();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    units.Finalize();
    return 0;
}
