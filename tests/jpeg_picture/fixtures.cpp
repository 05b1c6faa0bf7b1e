/*
 * Builds the inputs and reference results that JPEG picture tests compare against. Synthetic
 * pixels go through libjpeg in EncodeRaw to become JPEG bytes, and DecodeRaw turns JPEG bytes back
 * into plain pixels. Both report codec errors by a jump inside a plain frame, and their callers
 * turn that into a C++ exception once the frame is gone. Around this sit helpers that move bytes
 * between streams, files, graphics and child processes, and test doubles that record events, cap
 * writes or split reads.
 */
#include "tests/jpeg_picture/fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <jpeglib.h>

#include "jpeg_picture/jpeg.h"
#include "platform/exceptions.h"

extern char** environ;

namespace jtest {

// The casts keep only the low eight bits, so each channel is a ramp that wraps: x = 40 gives 280,
// stored as 24.
Rgb Gradient(int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
               static_cast<std::uint8_t>((x + y) * 3)};
}

Rgb Checker(int x, int y) {
    // Integer division gives squares of 8 by 8 pixels. Pixel (0,0) sums to 0 and is black, (8,0)
    // sums to 1 and is white, (8,8) sums to 2 and is black again.
    std::uint8_t v = ((x / 8) + (y / 8)) % 2 ? 255 : 0;
    return Rgb{v, v, v};
}

namespace {

// libjpeg error handling for the fixtures themselves: record the code and jump back. The frames
// that set the jump point own nothing with a destructor.
struct FixtureError {
    // Must stay the first member: libjpeg only knows the address of pub, and FixtureErrorExit
    // casts that address back to the whole struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The message code is already in the error
// manager by then, so the setjmp branch can read it after the jump.
extern "C" void FixtureErrorExit(j_common_ptr cinfo) {
    // The reference coder's own jump, independent of the bridge under test.
    std::longjmp(reinterpret_cast<FixtureError*>(cinfo->err)->jump, 1);  // NOLINT(cert-err52-cpp)
}
// Replaces the default handler, which would print libjpeg's messages to stderr.
extern "C" void FixtureOutput(j_common_ptr) {}

// Input and results of one EncodeRaw call. It lives in the caller's frame, so what is stored here
// stays readable after a longjmp, unlike changed locals of the function that called setjmp.
struct EncodeJob {
    int w, h;
    const JpegOptions* options;
    const std::uint8_t* rows;  // w * components bytes a row, top-down
    unsigned char* out;
    unsigned long outSize;
    bool tablesOnly;
    int msgCode;
    // The script needs 1 + 3 * N + 3 entries; the largest N that EncodeRaw accepts is 62, which
    // makes 190 of the 193 slots.
    jpeg_scan_info script[3 * 63 + 4];  // a script of single-coefficient scans, when asked for
};

// The scans of JpegOptions::singleCoefficientScans into Job.script; their count.
int SingleCoefficientScript(EncodeJob& Job, int N) {
    int n = 0;
    // The DC scan comes first, since progressive JPEG needs a component's DC before its AC scans.
    // It may hold all three components together.
    Job.script[n++] = {3, {0, 1, 2, 0}, 0, 0, 0, 0};
    // An AC scan may hold one component only, so each coefficient k takes three scans. With N = 2
    // the script is 1 DC scan, 6 single-coefficient scans and 3 closing ones, 10 in all.
    for (int k = 1; k <= N; ++k)
        for (int c = 0; c < 3; ++c) Job.script[n++] = {1, {c, 0, 0, 0}, k, k, 0, 0};
    // The remaining coefficients go out as one band per component. N must be below 63, or this
    // band would be empty.
    for (int c = 0; c < 3; ++c) Job.script[n++] = {1, {c, 0, 0, 0}, N + 1, 63, 0, 0};
    return n;
}

// Returns false on a codec error (code in job.msgCode). No destructible object in this frame.
bool EncodeRaw(EncodeJob& job) {
    jpeg_compress_struct cinfo;
    FixtureError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = FixtureErrorExit;
    err.pub.output_message = FixtureOutput;
    // A null pointer and zero size tell jpeg_mem_dest to allocate the output buffer itself.
    job.out = nullptr;
    job.outSize = 0;
    jpeg_create_compress(&cinfo);
    // Returns 0 when first called and 1 when FixtureErrorExit jumps here, so any codec error below
    // ends in this branch.
    if (setjmp(err.jump)) {  // NOLINT(cert-err52-cpp): the reference coder, as above
        job.msgCode = err.pub.msg_code;
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_mem_dest(&cinfo, &job.out, &job.outSize);
    const JpegOptions& o = *job.options;
    cinfo.image_width = static_cast<JDIMENSION>(job.w);
    cinfo.image_height = static_cast<JDIMENSION>(job.h);
    cinfo.input_components = o.gray ? 1 : 3;
    cinfo.in_color_space = o.gray ? JCS_GRAYSCALE : JCS_RGB;
    // Reads in_color_space, so that must be set before. It also resets the other parameters, so
    // quality, sampling, scans and restarts have to follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, o.quality, TRUE);
    if (!o.gray) {
        // Only the first component, luma, is changed; the defaults leave both chroma components at
        // 1x1. Thus s420 gives luma 2x2, s422 gives 2x1, s440 gives 1x2, and anything else 1x1,
        // which has to be set because the default is 2x2.
        const bool wide = o.subsampling == Subsampling::s420 || o.subsampling == Subsampling::s422;
        const bool tall = o.subsampling == Subsampling::s420 || o.subsampling == Subsampling::s440;
        cinfo.comp_info[0].h_samp_factor = wide ? 2 : 1;
        cinfo.comp_info[0].v_samp_factor = tall ? 2 : 1;
    }
    if (o.progressive) jpeg_simple_progression(&cinfo);
    // Replaces the scan script that jpeg_simple_progression has just installed. Greyscale is left
    // out because the script names three components.
    if (o.progressive && !o.gray && o.singleCoefficientScans > 0 && o.singleCoefficientScans < 63) {
        cinfo.scan_info = job.script;
        cinfo.num_scans = SingleCoefficientScript(job, o.singleCoefficientScans);
    }
    cinfo.restart_interval = static_cast<unsigned>(o.restartInterval);
    // When this is above zero, libjpeg derives the interval from it for each scan and overrides
    // restart_interval.
    cinfo.restart_in_rows = o.restartRows;
    cinfo.optimize_coding = o.optimize ? TRUE : FALSE;
    cinfo.arith_code = o.arithmetic ? TRUE : FALSE;
    if (job.tablesOnly) {
        // Writes a complete datastream of its own, with tables but no image, so no start or finish
        // call goes with it.
        jpeg_write_tables(&cinfo);
    } else {
        jpeg_start_compress(&cinfo, TRUE);
        int stride = job.w * cinfo.input_components;
        while (cinfo.next_scanline < cinfo.image_height) {
            // libjpeg takes non-const rows but only reads them here. next_scanline is advanced by
            // jpeg_write_scanlines, which is what ends the loop.
            JSAMPROW row = const_cast<JSAMPROW>(
                job.rows + static_cast<std::size_t>(cinfo.next_scanline) * stride);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
    }
    jpeg_destroy_compress(&cinfo);
    return true;
}

// Renders the pixels top-down into a tightly packed buffer, runs EncodeRaw over it and copies the
// result into a container the caller owns.
Bytes Encode(int w, int h, const JpegOptions& options, const PixelFn& pixel, bool tablesOnly) {
    int comps = options.gray ? 1 : 3;
    Bytes rows(static_cast<std::size_t>(w) * h * comps);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Rgb c = pixel(x, y);
            std::uint8_t* p = &rows[(static_cast<std::size_t>(y) * w + x) * comps];
            if (options.gray) {
                // Greyscale takes the green channel as it is, with no weighting, so Gradient
                // becomes a purely vertical ramp.
                p[0] = c.g;
            } else {
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
            }
        }
    }
    EncodeJob job{w, h, &options, rows.data(), nullptr, 0, tablesOnly, 0, {}};
    bool ok = EncodeRaw(job);
    Bytes result;
    if (job.out) {
        if (ok) result.assign(job.out, job.out + job.outSize);
        // libjpeg got this buffer from malloc, so it goes back through free, and that happens
        // before the throw below.
        std::free(job.out);
    }
    if (!ok)
        throw std::runtime_error("fixture encode failed, libjpeg code " +
                                 std::to_string(job.msgCode));
    return result;
}

struct DecodeJob {
    const Bytes* jpeg;
    int scaleDenom;
    bool gray;
    Decoded* result;  // resized inside only before rows are written
    int msgCode;
};

// Decodes into memory obtained through reserve, which is called once the output size is known.
// Keeping the allocation behind a function pointer leaves this frame without objects that need a
// destructor.
bool DecodeRaw(DecodeJob& job, std::uint8_t* (*reserve)(Decoded&, int, int, int)) {
    jpeg_decompress_struct cinfo;
    FixtureError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = FixtureErrorExit;
    err.pub.output_message = FixtureOutput;
    jpeg_create_decompress(&cinfo);
    if (setjmp(err.jump)) {  // NOLINT(cert-err52-cpp): the reference coder, as above
        job.msgCode = err.pub.msg_code;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // The source is read in place and not copied, so job.jpeg must stay alive and unchanged until
    // decoding ends.
    jpeg_mem_src(&cinfo, job.jpeg->data(), static_cast<unsigned long>(job.jpeg->size()));
    // TRUE demands an image: a tables-only stream raises an error here and ends in the setjmp
    // branch.
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = 1;
    // Scaling and output colour must be set between reading the header and starting the
    // decompressor. Output sizes round up: width 17 with a denominator of 2 gives 9.
    cinfo.scale_denom = static_cast<unsigned>(job.scaleDenom);
    // A greyscale file keeps its single component even when gray is false, so Decoded::components
    // can be 1 without having been asked for.
    if (job.gray) cinfo.out_color_space = JCS_GRAYSCALE;
    else if (cinfo.jpeg_color_space != JCS_GRAYSCALE) cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    int stride = static_cast<int>(cinfo.output_width) * cinfo.output_components;
    std::uint8_t* base = reserve(*job.result, static_cast<int>(cinfo.output_width),
                                 static_cast<int>(cinfo.output_height), cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = base + static_cast<std::size_t>(cinfo.output_scanline) * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Called from inside DecodeRaw before any row is read; it cannot be interrupted by a jump.
std::uint8_t* Reserve(Decoded& d, int w, int h, int comps) {
    d.width = w;
    d.height = h;
    d.components = comps;
    d.pixels.assign(static_cast<std::size_t>(w) * h * comps, 0);
    return d.pixels.data();
}

// The position a seek in a stream of the given size reaches; never before the start.
std::int64_t SeekTarget(std::int64_t position, std::int64_t size, std::int64_t offset,
                        plat::TSeekOrigin origin) {
    // Any origin other than the two named counts from the end. With size 10, position 4 and offset
    // -6 from the current position, the sum is -2 and the result 0. There is no upper limit, so a
    // position past the end is possible.
    const std::int64_t base = origin == plat::TSeekOrigin::soBeginning ? 0
                              : origin == plat::TSeekOrigin::soCurrent ? position
                                                                       : size;
    return std::max<std::int64_t>(0, base + offset);
}

}  // namespace

Bytes MakeJpeg(int w, int h, const JpegOptions& options, const PixelFn& pixel) {
    return Encode(w, h, options, pixel, false);
}

// The size and pixel function only satisfy Encode's parameters; no pixel reaches the output.
Bytes MakeTablesOnly() { return Encode(8, 8, JpegOptions{}, Gradient, true); }

Decoded DecodeReference(const Bytes& jpeg, int scaleDenom, bool gray) {
    Decoded d;
    DecodeJob job{&jpeg, scaleDenom, gray, &d, 0};
    if (!DecodeRaw(job, &Reserve))
        throw std::runtime_error("reference decode failed, libjpeg code " +
                                 std::to_string(job.msgCode));
    return d;
}

std::unique_ptr<plat::TMemoryStream> StreamOf(const Bytes& data) {
    auto s = std::make_unique<plat::TMemoryStream>();
    // An empty vector may have a null data pointer, so nothing is written for it.
    if (!data.empty()) s->WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
    // Writing leaves the position at the end; rewinding lets the reader start at the first byte.
    s->SetPosition(0);
    return s;
}

Bytes ContentOf(plat::TMemoryStream& stream) {
    const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
    if (stream.GetSize() == 0) return {};
    return Bytes(p, p + stream.GetSize());
}

std::unique_ptr<jpegpic::TJPEGImage> LoadJpeg(const Bytes& data) {
    auto image = std::make_unique<jpegpic::TJPEGImage>();
    auto s = StreamOf(data);
    image->LoadFromStream(s.get());
    return image;
}

Bytes SaveBytes(plat::TGraphic& graphic) {
    plat::TMemoryStream s;
    graphic.SaveToStream(&s);
    return ContentOf(s);
}

Bytes StoredBytes(plat::TGraphic& graphic) {
    plat::TMemoryStream s;
    graphic.WriteData(&s);
    return ContentOf(s);
}

plat::HPALETTE FourColourPalette() {
    plat::LOGPALETTE lp{};
    lp.palVersion = 0x300;
    lp.palNumEntries = 4;
    lp.palPalEntry[0] = {0, 0, 0, 0};
    lp.palPalEntry[1] = {255, 0, 0, 0};
    lp.palPalEntry[2] = {0, 255, 0, 0};
    lp.palPalEntry[3] = {0, 0, 255, 0};
    return plat::CreatePalette(&lp);
}

std::unique_ptr<plat::TBitmap> MakeBitmap24(int w, int h, const PixelFn& pixel) {
    auto bmp = std::make_unique<plat::TBitmap>();
    bmp->Allocate(w, h, plat::pf24bit);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = bmp->ScanLine(y);
        for (int x = 0; x < w; ++x) {
            Rgb c = pixel(x, y);
            // 24-bit bitmap rows store blue first, so the channels are swapped on the way in.
            row[x * 3 + 0] = c.b;
            row[x * 3 + 1] = c.g;
            row[x * 3 + 2] = c.r;
        }
    }
    return bmp;
}

// Reads the number after the last '#' in the message: "failed #53" gives 53. A missing '#',
// nothing after it, text that is not a number or a value too large for int gives -1.
int CodeOf(const std::exception& e) {
    std::string m = e.what();
    auto pos = m.rfind('#');
    if (pos == std::string::npos || pos + 1 >= m.size()) return -1;
    try {
        return std::stoi(m.substr(pos + 1));
    } catch (...) {
        return -1;
    }
}

// An empty result means f threw nothing. Exceptions other than EJPEG pass through to the caller,
// and an EJPEG without a readable number yields -1.
std::optional<int> JpegErrorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const jpegpic::EJPEG& e) {
        return CodeOf(e);
    }
    return std::nullopt;
}

std::string TempDir::Write(const std::string& name, const Bytes& data) const {
    std::string p = File(name);
    WriteFileBytes(p, data);
    return p;
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // Also catches a failed open, because write does nothing on a stream that is already in a
    // failed state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Runs a program to completion with the given standard input and collects both output streams.
// argv must hold at least the program name, which is looked up in PATH. If spawning or waiting
// fails, the result comes back as it was constructed.
ProcessResult RunProcess(const std::vector<std::string>& argv, const Bytes& input) {
    ProcessResult result;
    TempDir dir;
    std::string inPath = dir.Write("stdin", input);
    std::string outPath = dir.File("stdout");
    std::string errPath = dir.File("stderr");

    // Files rather than pipes: no deadlock however much the child writes.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the caller's strings, which outlive the spawn call. The array must end
    // in a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    // Returns the error number directly instead of setting errno.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so only other errors give
        // up.
        if (errno != EINTR) return result;
    }
    // A child killed by a signal leaves exitCode at its initial value, but its output is still
    // collected.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = ReadFileBytes(outPath);
    Bytes err = ReadFileBytes(errPath);
    result.err.assign(err.begin(), err.end());
    return result;
}

bool HaveTool(const std::string& name) { return testinputs::HaveTool(name); }

// The initialiser list saves the current description before the body replaces it. Nested instances
// therefore restore correctly when destroyed in reverse order.
DisplayDepth::DisplayDepth(int bitsPerPixel, int planes) : saved_(plat::GetDisplayDescription()) {
    plat::SetDisplayDescription(plat::DisplayDescription{bitsPerPixel, planes});
}
DisplayDepth::~DisplayDepth() { plat::SetDisplayDescription(saved_); }

// The handlers capture this, so the recorder must keep its address and outlive any event the
// graphic raises. They replace handlers assigned earlier.
Recorder::Recorder(plat::TGraphic& graphic) {
    graphic.OnChange = [this](plat::TObject* sender) {
        ++changes;
        changeSenders.push_back(sender);
    };
    graphic.OnProgress = [this](plat::TObject* sender, plat::TProgressStage stage,
                                std::uint8_t percent, bool redraw, const plat::TRect& r,
                                const std::string& msg) {
        // Stored before the callback runs, so an event is on record even when the callback throws.
        progress.push_back(ProgressEvent{sender, stage, percent, redraw, r, msg});
        if (onProgress) onProgress(progress.back());
    };
}

int Recorder::Running() const {
    int n = 0;
    for (const auto& e : progress) n += e.stage == plat::psRunning;
    return n;
}

std::int64_t LimitedStream::Write(const void* buffer, std::int64_t count) {
    // Writes only what fits: with capacity 10, position 8 and count 5, two bytes go in and 2 is
    // returned. At or past the capacity the result is 0.
    std::int64_t n =
        std::min<std::int64_t>(count, std::max<std::int64_t>(0, capacity_ - position_));
    if (n <= 0) return 0;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // Grows only when the write passes the current end; after a seek beyond it, resize fills the
    // gap with zeros.
    if (static_cast<std::int64_t>(data.size()) < position_ + n)
        data.resize(static_cast<std::size_t>(position_ + n));
    std::memcpy(data.data() + position_, p, static_cast<std::size_t>(n));
    position_ += n;
    return n;
}

std::int64_t LimitedStream::Seek(std::int64_t offset, plat::TSeekOrigin origin) {
    position_ = SeekTarget(position_, static_cast<std::int64_t>(data.size()), offset, origin);
    return position_;
}

std::int64_t TrickleStream::Read(void* buffer, std::int64_t count) {
    // Counts calls, including those that return no data.
    ++reads;
    std::int64_t left = static_cast<std::int64_t>(content_.size()) - position_;
    // Each read gives at most chunk_ bytes, however many are asked for. Ten bytes with a chunk of
    // 3 arrive as 3, 3, 3, 1 and then 0. A position past the end makes left negative, which counts
    // as nothing left.
    std::int64_t n = std::min({count, chunk_, std::max<std::int64_t>(0, left)});
    if (n <= 0) return 0;
    std::memcpy(buffer, content_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
}

std::int64_t TrickleStream::Seek(std::int64_t offset, plat::TSeekOrigin origin) {
    position_ = SeekTarget(position_, static_cast<std::int64_t>(content_.size()), offset, origin);
    return position_;
}

}  // namespace jtest
