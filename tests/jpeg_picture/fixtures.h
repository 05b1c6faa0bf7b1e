#pragma once
// Shared helpers of the JPEG picture tests: JPEG data made in code with libjpeg, objects loaded
// from bytes, temporary files, the codec's own tools run as subprocesses, and small RAII seams
// (driven clock, display depth, failing streams, notification recorders).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_picture/jpeg.h"
#include "platform/bitmap.h"
#include "platform/gdi.h"
#include "platform/graphics.h"
#include "platform/streams.h"
#include "tests/driven_clock.h"
#include "tests/temp_dir_test.h"
#include "tests/test_inputs.h"

namespace jtest {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
using PixelFn = std::function<Rgb(int x, int y)>;

// A smooth colour ramp: red along x, green along y, blue from both (lossy coding keeps it close).
Rgb Gradient(int x, int y);
// 8x8 squares of black and white (hard edges; shows row order and scaling).
Rgb Checker(int x, int y);

enum class Subsampling { s444, s420, s422, s440 };

struct JpegOptions {
    int quality = 90;
    bool gray = false;         // one component, JCS_GRAYSCALE
    bool progressive = false;  // jpeg_simple_progression
    // With progressive and colour: instead of the simple script, a DC scan, then AC coefficients
    // 1 to N each in a scan of its own per component, then the rest per component (3N + 4 scans).
    int singleCoefficientScans = 0;
    Subsampling subsampling = Subsampling::s420;
    int restartInterval = 0;  // in MCUs; 0 none
    int restartRows = 0;      // in MCU rows; 0 none
    bool optimize = false;
    bool arithmetic = false;
};

// A complete JPEG of w x h encoded by libjpeg from the generator (gray takes the green channel).
Bytes MakeJpeg(int w, int h, const JpegOptions& options = {}, const PixelFn& pixel = Gradient);
// An abbreviated tables-only datastream: SOI, tables, EOI, no image.
Bytes MakeTablesOnly();
// Decodes with libjpeg directly (no system code): RGB rows top-down, 3 bytes a pixel, or one
// byte a pixel for gray output. Throws std::runtime_error on a codec error.
struct Decoded {
    int width = 0, height = 0, components = 0;
    Bytes pixels;
};
Decoded DecodeReference(const Bytes& jpeg, int scaleDenom = 1, bool gray = false);

// A memory stream holding the bytes, positioned at its start.
std::unique_ptr<plat::TMemoryStream> StreamOf(const Bytes& data);
// The whole content of a memory stream, from the first byte of its block.
Bytes ContentOf(plat::TMemoryStream& stream);
// A TJPEGImage loaded from the bytes through LoadFromStream.
std::unique_ptr<jpegpic::TJPEGImage> LoadJpeg(const Bytes& data);
// What SaveToStream writes.
Bytes SaveBytes(plat::TGraphic& graphic);
// What WriteData writes.
Bytes StoredBytes(plat::TGraphic& graphic);

// A 24-bit bitmap (bottom-up, as the platform makes them) filled from the generator.
std::unique_ptr<plat::TBitmap> MakeBitmap24(int w, int h, const PixelFn& pixel = Gradient);

// A new palette of four entries: black, red, green, blue.
plat::HPALETTE FourColourPalette();

// The number after '#' in an EJPEG message ("JPEG ｴﾗｰ #52" -> 52); -1 when there is none.
int CodeOf(const std::exception& e);

// Runs f and gives the EJPEG code it raised; nullopt when it raised nothing; other exceptions pass.
std::optional<int> JpegErrorCode(const std::function<void()>& f);

// The shared temporary folder, with a writer for whole files.
class TempDir : public TempFolder {
public:
    // Writes the bytes to a file of that name in the directory and gives its full path.
    std::string Write(const std::string& name, const Bytes& data) const;
};

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& data);

// Runs a program (found on PATH) with the arguments, no shell involved; stdin from the bytes,
// stdout and stderr captured. exitCode is -1 when it could not be started or died by a signal.
struct ProcessResult {
    int exitCode = -1;
    Bytes out;
    std::string err;
};
ProcessResult RunProcess(const std::vector<std::string>& argv, const Bytes& input = {});
// True when the program is found on PATH (djpeg, cjpeg).
bool HaveTool(const std::string& name);

using testsupport::DrivenClock;

// Sets the display description for its lifetime and restores the one before.
class DisplayDepth {
public:
    DisplayDepth(int bitsPerPixel, int planes);
    ~DisplayDepth();
    DisplayDepth(const DisplayDepth&) = delete;
    DisplayDepth& operator=(const DisplayDepth&) = delete;

private:
    plat::DisplayDescription saved_;
};

// Records the change and progress notifications of a graphic.
struct ProgressEvent {
    plat::TObject* sender = nullptr;
    plat::TProgressStage stage = plat::psStarting;
    int percent = 0;
    bool redrawNow = false;
    plat::TRect rect;
    std::string msg;
};
class Recorder {
public:
    explicit Recorder(plat::TGraphic& graphic);
    int changes = 0;
    std::vector<plat::TObject*> changeSenders;
    std::vector<ProgressEvent> progress;
    // Called on each progress notification after it is recorded (to throw, or move a clock).
    std::function<void(const ProgressEvent&)> onProgress;
    int Running() const;
};

// A stream that takes at most Capacity bytes in all and then refuses more (a full disk).
class LimitedStream : public plat::TStream {
public:
    explicit LimitedStream(std::int64_t capacity) : capacity_(capacity) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, plat::TSeekOrigin origin) override;
    Bytes data;

private:
    std::int64_t capacity_;
    std::int64_t position_ = 0;
};

// A stream that gives at most Chunk bytes per Read (to exercise partial refills).
class TrickleStream : public plat::TStream {
public:
    TrickleStream(Bytes content, std::int64_t chunk)
        : content_(std::move(content)), chunk_(chunk) {}
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, plat::TSeekOrigin origin) override;
    int reads = 0;

private:
    Bytes content_;
    std::int64_t chunk_;
    std::int64_t position_ = 0;
};

}  // namespace jtest
