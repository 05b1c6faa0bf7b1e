#include "jpeg_picture/codec_bridge.h"

#include <climits>
#include <cstring>
#include <new>

#include <jerror.h>

#include "jpeg_picture/codec_text.h"
#include "jpeg_picture/jconsts.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/gdi.h"
#include "platform/limits.h"
#include "platform/streams.h"

namespace jpegpic {

namespace {

// ---------------------------------------------------------------------------------------------
// Message codes. The library numbers its messages by their place in jerror.h, which differs
// between releases; callers see the release-6a numbers, matched by name.

struct LibraryMessage {
    int code;
    const char* name;
};

// The library's own list, from its header: jerror.h was included once above (which defined the
// enum and JERROR_H); with JMESSAGE defined, a second inclusion expands only the entries.
constexpr LibraryMessage kLibraryMessages[] = {
#define JMESSAGE(code, string) {code, #code},
#include <jerror.h>
#undef JMESSAGE
};

struct SixAMessage {
    const char* name;
    int code;
};

// Release 6a's numbering (libjpeg-6a-codes.tsv, the names 6a has).
constexpr SixAMessage kSixAMessages[] = {
    {"JMSG_NOMESSAGE", 0},
    {"JERR_ARITH_NOTIMPL", 1},
    {"JERR_BAD_ALIGN_TYPE", 2},
    {"JERR_BAD_ALLOC_CHUNK", 3},
    {"JERR_BAD_BUFFER_MODE", 4},
    {"JERR_BAD_COMPONENT_ID", 5},
    {"JERR_BAD_DCTSIZE", 6},
    {"JERR_BAD_IN_COLORSPACE", 7},
    {"JERR_BAD_J_COLORSPACE", 8},
    {"JERR_BAD_LENGTH", 9},
    {"JERR_BAD_LIB_VERSION", 10},
    {"JERR_BAD_MCU_SIZE", 11},
    {"JERR_BAD_POOL_ID", 12},
    {"JERR_BAD_PRECISION", 13},
    {"JERR_BAD_PROGRESSION", 14},
    {"JERR_BAD_PROG_SCRIPT", 15},
    {"JERR_BAD_SAMPLING", 16},
    {"JERR_BAD_SCAN_SCRIPT", 17},
    {"JERR_BAD_STATE", 18},
    {"JERR_BAD_STRUCT_SIZE", 19},
    {"JERR_BAD_VIRTUAL_ACCESS", 20},
    {"JERR_BUFFER_SIZE", 21},
    {"JERR_CANT_SUSPEND", 22},
    {"JERR_CCIR601_NOTIMPL", 23},
    {"JERR_COMPONENT_COUNT", 24},
    {"JERR_CONVERSION_NOTIMPL", 25},
    {"JERR_DAC_INDEX", 26},
    {"JERR_DAC_VALUE", 27},
    {"JERR_DHT_COUNTS", 28},
    {"JERR_DHT_INDEX", 29},
    {"JERR_DQT_INDEX", 30},
    {"JERR_EMPTY_IMAGE", 31},
    {"JERR_EMS_READ", 32},
    {"JERR_EMS_WRITE", 33},
    {"JERR_EOI_EXPECTED", 34},
    {"JERR_FILE_READ", 35},
    {"JERR_FILE_WRITE", 36},
    {"JERR_FRACT_SAMPLE_NOTIMPL", 37},
    {"JERR_HUFF_CLEN_OVERFLOW", 38},
    {"JERR_HUFF_MISSING_CODE", 39},
    {"JERR_IMAGE_TOO_BIG", 40},
    {"JERR_INPUT_EMPTY", 41},
    {"JERR_INPUT_EOF", 42},
    {"JERR_MISMATCHED_QUANT_TABLE", 43},
    {"JERR_MISSING_DATA", 44},
    {"JERR_MODE_CHANGE", 45},
    {"JERR_NOTIMPL", 46},
    {"JERR_NOT_COMPILED", 47},
    {"JERR_NO_BACKING_STORE", 48},
    {"JERR_NO_HUFF_TABLE", 49},
    {"JERR_NO_IMAGE", 50},
    {"JERR_NO_QUANT_TABLE", 51},
    {"JERR_NO_SOI", 52},
    {"JERR_OUT_OF_MEMORY", 53},
    {"JERR_QUANT_COMPONENTS", 54},
    {"JERR_QUANT_FEW_COLORS", 55},
    {"JERR_QUANT_MANY_COLORS", 56},
    {"JERR_SOF_DUPLICATE", 57},
    {"JERR_SOF_NO_SOS", 58},
    {"JERR_SOF_UNSUPPORTED", 59},
    {"JERR_SOI_DUPLICATE", 60},
    {"JERR_SOS_NO_SOF", 61},
    {"JERR_TFILE_CREATE", 62},
    {"JERR_TFILE_READ", 63},
    {"JERR_TFILE_SEEK", 64},
    {"JERR_TFILE_WRITE", 65},
    {"JERR_TOO_LITTLE_DATA", 66},
    {"JERR_UNKNOWN_MARKER", 67},
    {"JERR_VIRTUAL_BUG", 68},
    {"JERR_WIDTH_OVERFLOW", 69},
    {"JERR_XMS_READ", 70},
    {"JERR_XMS_WRITE", 71},
    {"JMSG_COPYRIGHT", 72},
    {"JMSG_VERSION", 73},
    {"JTRC_16BIT_TABLES", 74},
    {"JTRC_ADOBE", 75},
    {"JTRC_APP0", 76},
    {"JTRC_APP14", 77},
    {"JTRC_DAC", 78},
    {"JTRC_DHT", 79},
    {"JTRC_DQT", 80},
    {"JTRC_DRI", 81},
    {"JTRC_EMS_CLOSE", 82},
    {"JTRC_EMS_OPEN", 83},
    {"JTRC_EOI", 84},
    {"JTRC_HUFFBITS", 85},
    {"JTRC_JFIF", 86},
    {"JTRC_JFIF_BADTHUMBNAILSIZE", 87},
    {"JTRC_JFIF_MINOR", 88},
    {"JTRC_JFIF_THUMBNAIL", 89},
    {"JTRC_MISC_MARKER", 90},
    {"JTRC_PARMLESS_MARKER", 91},
    {"JTRC_QUANTVALS", 92},
    {"JTRC_QUANT_3_NCOLORS", 93},
    {"JTRC_QUANT_NCOLORS", 94},
    {"JTRC_QUANT_SELECTED", 95},
    {"JTRC_RECOVERY_ACTION", 96},
    {"JTRC_RST", 97},
    {"JTRC_SMOOTH_NOTIMPL", 98},
    {"JTRC_SOF", 99},
    {"JTRC_SOF_COMPONENT", 100},
    {"JTRC_SOI", 101},
    {"JTRC_SOS", 102},
    {"JTRC_SOS_COMPONENT", 103},
    {"JTRC_SOS_PARAMS", 104},
    {"JTRC_TFILE_CLOSE", 105},
    {"JTRC_TFILE_OPEN", 106},
    {"JTRC_UNKNOWN_IDS", 107},
    {"JTRC_XMS_CLOSE", 108},
    {"JTRC_XMS_OPEN", 109},
    {"JWRN_ADOBE_XFORM", 110},
    {"JWRN_BOGUS_PROGRESSION", 111},
    {"JWRN_EXTRANEOUS_DATA", 112},
    {"JWRN_HIT_MARKER", 113},
    {"JWRN_HUFF_BAD_CODE", 114},
    {"JWRN_JFIF_MAJOR", 115},
    {"JWRN_JPEG_EOF", 116},
    {"JWRN_MUST_RESYNC", 117},
    {"JWRN_NOT_SEQUENTIAL", 118},
    {"JWRN_TOO_MUCH_DATA", 119},
};

// Our own code for data with more scans than the scan limit allows (6a has no such message).
constexpr int kTooManyScansCode = 2000;

std::exception_ptr JpegErrorPtr(int code) {
    return std::make_exception_ptr(EJPEG(plat::Format(sJPEGError, {std::int64_t{code}})));
}

CodecRun* RunOf(j_common_ptr cinfo) noexcept {
    if (!cinfo || !cinfo->err) return nullptr;
    return reinterpret_cast<CodecError*>(cinfo->err)->run;
}

// Leaves through the jump point of the guard that made the current codec call. No object with a
// destructor may be alive in any frame between here and there. Without a jump point the codec
// was called outside Guard, which is a bug: stop rather than return into the codec.
[[noreturn]] void JumpBack(CodecRun* run) noexcept {
    if (!run || !run->jump) std::terminate();
    std::longjmp(*run->jump, 1);
}

void Park(CodecRun* run, std::exception_ptr e) noexcept {
    if (run) run->pending = std::move(e);
}

// Each of these runs our C++ work for a C callback and parks whatever it raised; false means
// "jump back now". The try/catch has ended when they return, so the caller may longjmp.
bool ParkCodecFailure(CodecRun* run, int libraryCode) noexcept {
    try {
        Park(run, CodecFailure(libraryCode));
    } catch (...) {
        Park(run, std::current_exception());
    }
    return false;
}

bool ProgressStep(j_common_ptr cinfo) noexcept;
bool ReadStep(j_decompress_ptr cinfo, std::int64_t& got) noexcept;
bool WriteStep(j_compress_ptr cinfo, std::int64_t count, std::int64_t& written) noexcept;

// ---------------------------------------------------------------------------------------------
// The stream source.

constexpr std::size_t kBlockSize = 4096;

struct StreamSource {
    jpeg_source_mgr pub;  // first: the codec's src pointer leads back here
    plat::TStream* stream;
    JOCTET* buffer;
    boolean startOfFile;
};

extern "C" void InitStreamSource(j_decompress_ptr cinfo) {
    reinterpret_cast<StreamSource*>(cinfo->src)->startOfFile = TRUE;
}

extern "C" boolean FillStreamBuffer(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    std::int64_t got = 0;
    if (!ReadStep(cinfo, got)) JumpBack(RunOf(reinterpret_cast<j_common_ptr>(cinfo)));
    if (got <= 0) {
        if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        // Data cut short: end the image with what there is (the warning is dropped).
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        got = 2;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<std::size_t>(got);
    src->startOfFile = FALSE;
    return TRUE;
}

extern "C" void SkipStreamData(j_decompress_ptr cinfo, long numBytes) {
    if (numBytes <= 0) return;
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    while (numBytes > static_cast<long>(src->pub.bytes_in_buffer)) {
        numBytes -= static_cast<long>(src->pub.bytes_in_buffer);
        (void)FillStreamBuffer(cinfo);
    }
    src->pub.next_input_byte += numBytes;
    src->pub.bytes_in_buffer -= static_cast<std::size_t>(numBytes);
}

extern "C" void TermStreamSource(j_decompress_ptr) {}

bool ReadStep(j_decompress_ptr cinfo, std::int64_t& got) noexcept {
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    try {
        got = src->stream->Read(src->buffer, static_cast<std::int64_t>(kBlockSize));
        return true;
    } catch (...) {
        Park(RunOf(reinterpret_cast<j_common_ptr>(cinfo)), std::current_exception());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The stream destination.

struct StreamDestination {
    jpeg_destination_mgr pub;  // first: the codec's dest pointer leads back here
    plat::TStream* stream;
    JOCTET* buffer;
};

extern "C" void InitStreamDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<StreamDestination*>(cinfo->dest);
    dest->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kBlockSize));
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kBlockSize;
}

extern "C" boolean EmptyStreamBuffer(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<StreamDestination*>(cinfo->dest);
    std::int64_t written = 0;
    if (!WriteStep(cinfo, static_cast<std::int64_t>(kBlockSize), written))
        JumpBack(RunOf(reinterpret_cast<j_common_ptr>(cinfo)));
    if (written != static_cast<std::int64_t>(kBlockSize)) ERREXIT(cinfo, JERR_FILE_WRITE);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kBlockSize;
    return TRUE;
}

extern "C" void TermStreamDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<StreamDestination*>(cinfo->dest);
    auto count = static_cast<std::int64_t>(kBlockSize - dest->pub.free_in_buffer);
    if (count <= 0) return;
    std::int64_t written = 0;
    if (!WriteStep(cinfo, count, written)) JumpBack(RunOf(reinterpret_cast<j_common_ptr>(cinfo)));
    if (written != count) ERREXIT(cinfo, JERR_FILE_WRITE);
    // Written: a second term call (the codec makes none) must not write them again.
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = kBlockSize;
}

bool WriteStep(j_compress_ptr cinfo, std::int64_t count, std::int64_t& written) noexcept {
    auto* dest = reinterpret_cast<StreamDestination*>(cinfo->dest);
    try {
        written = dest->stream->Write(dest->buffer, count);
        return true;
    } catch (...) {
        Park(RunOf(reinterpret_cast<j_common_ptr>(cinfo)), std::current_exception());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Progress.

bool ProgressStep(j_common_ptr cinfo) noexcept {
    CodecRun* run = RunOf(cinfo);
    try {
        auto* progress = reinterpret_cast<CodecProgress*>(cinfo->progress);
        if (!progress) return true;
        if (cinfo->is_decompressor) {
            auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
            if (d->input_scan_number > progress->scans) progress->scans = d->input_scan_number;
            // A file of endless tiny scans would otherwise keep the decoder busy without bound.
            if (d->input_scan_number > plat::CurrentLimits().MaxScans) {
                Park(run, JpegErrorPtr(kTooManyScansCode));
                return false;
            }
        }
        TJPEGImage* owner = progress->owner;
        if (!owner) return true;

        std::uint32_t now = plat::GetTickCount();
        // The run's first call only starts the clock. It does so whatever the tick count: the
        // count is the machine's uptime, and past 2^31 ms its difference from 0 is negative as a
        // signed value, which would otherwise keep the clock from ever starting.
        if (progress->lastTime == 0) {
            progress->lastTime = now;
            return true;
        }
        if (static_cast<std::int32_t>(now - progress->lastTime) < 500) return true;
        progress->lastTime = now;

        plat::TRect r;
        j_decompress_ptr d = cinfo->is_decompressor ? reinterpret_cast<j_decompress_ptr>(cinfo) : nullptr;
        if (d) {
            auto scanline = static_cast<std::int32_t>(d->output_scanline);
            r = plat::Rect(0, progress->lastRow, static_cast<std::int32_t>(d->output_width),
                           scanline < progress->lastRow ? static_cast<std::int32_t>(d->output_height) : scanline);
        }

        const jpeg_progress_mgr& p = progress->pub;
        if (p.total_passes <= 0) return true;  // nothing to measure against yet
        double pass = p.pass_limit > 0 ? static_cast<double>(p.pass_counter) / p.pass_limit : 0.0;
        double value = (pass + p.completed_passes) * 100.0 / p.total_passes;
        if (value < 0) value = 0;
        if (value > 100) value = 100;
        auto percent = static_cast<std::int32_t>(value);
        if (percent == progress->lastPercent) return true;
        progress->lastPercent = percent;
        if (d) progress->lastRow = static_cast<std::int32_t>(d->output_scanline);

        owner->Progress(owner, plat::psRunning, static_cast<std::uint8_t>(percent), r.Bottom - r.Top >= 4, r,
                        std::string());
        return true;
    } catch (...) {
        Park(run, std::current_exception());
        return false;
    }
}

// Guards one call of a bridge routine that allocates from the codec (and so may jump).
template <class F>
void GuardIfRun(j_common_ptr cinfo, F&& f) {
    CodecRun* run = RunOf(cinfo);
    if (run) Guard(*run, std::forward<F>(f));
    else f();
}

}  // namespace

// -------------------------------------------------------------------------------------------------

extern "C" void RaiseCodecError(j_common_ptr cinfo) {
    CodecRun* run = RunOf(cinfo);
    ParkCodecFailure(run, cinfo->err->msg_code);
    JumpBack(run);
}

extern "C" void DropCodecMessage(j_common_ptr) {}
// Warnings (level -1) are kept for whoever reports them; trace messages are dropped.
extern "C" void DropCodecMessageLevel(j_common_ptr cinfo, int msg_level) {
    if (msg_level < 0) NoteCodecWarning(cinfo);
}
extern "C" void DropCodecFormat(j_common_ptr, char* buffer) {
    // No text is formatted; whoever reads the buffer finds an empty one, not garbage.
    if (buffer) buffer[0] = '\0';
}
extern "C" void ResetCodecError(j_common_ptr cinfo) {
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
}

extern "C" void ReportProgress(j_common_ptr cinfo) {
    if (!ProgressStep(cinfo)) JumpBack(RunOf(cinfo));
}

const jpeg_error_mgr CodecErrorTemplate = {
    .error_exit = RaiseCodecError,
    .emit_message = DropCodecMessageLevel,
    .output_message = DropCodecMessage,
    .format_message = DropCodecFormat,
    .reset_error_mgr = ResetCodecError,
    .msg_code = 0,
    .msg_parm = {},
    .trace_level = 0,
    .num_warnings = 0,
    .jpeg_message_table = nullptr,
    .last_jpeg_message = 0,
    .addon_message_table = nullptr,
    .first_addon_message = 0,
    .last_addon_message = 0,
};

CodecRun::~CodecRun() { EndCodecRun(*this); }

void CodecRun::Clear() {
    error = CodecError{};
    progress = CodecProgress{};
    savedDctMethod = J_DCT_METHOD{};
    savedTwoPass = false;
    savedDitherMode = J_DITHER_MODE{};
    isDecompress = false;
    std::memset(static_cast<void*>(&codec), 0, sizeof codec);
    jump = nullptr;
    pending = nullptr;
    error.pub = CodecErrorTemplate;
    error.run = this;
    codec.d.err = &error.pub;  // the common part: the same slot in both kinds of object
}

// Kept apart from its caller so that this frame holds nothing but the jump buffer and what the
// codec cannot change; the previous jump point is restored on both paths so guards may nest.
bool GuardedCall(CodecRun& run, void (*fn)(void*), void* ctx) noexcept {
    std::jmp_buf here;
    std::jmp_buf* volatile previous = run.jump;
    run.jump = &here;
    if (setjmp(here) == 0) {
        fn(ctx);
        run.jump = previous;
        return true;
    }
    run.jump = previous;
    return false;
}

namespace {

void Begin(CodecRun& run, TJPEGImage* owner, bool decompress) {
    EndCodecRun(run);
    run.Clear();
    run.isDecompress = decompress;
    if (decompress) {
        Guard(run, [&] { jpeg_create_decompress(&run.codec.d); });
    } else {
        Guard(run, [&] { jpeg_create_compress(&run.codec.c); });
    }
    // Whole-picture buffers past this fail at once (the library's request for a backing store)
    // instead of taking the machine's memory.
    const std::uint64_t limit = plat::CurrentLimits().MaxCodecMemory;
    run.common()->mem->max_memory_to_use =
        limit > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(limit);
    if (owner) {
        run.progress.pub.progress_monitor = ReportProgress;
        run.progress.owner = owner;
        run.common()->progress = &run.progress.pub;
    }
}

}  // namespace

void BeginDecompress(CodecRun& run, TJPEGImage* owner) { Begin(run, owner, true); }
void BeginCompress(CodecRun& run, TJPEGImage* owner) { Begin(run, owner, false); }

void DetachProgress(CodecRun& run) {
    run.common()->progress = nullptr;
}

void AttachStreamSource(j_decompress_ptr cinfo, plat::TStream* stream) {
    GuardIfRun(reinterpret_cast<j_common_ptr>(cinfo), [&] {
        if (!cinfo->src) {
            auto* src = static_cast<StreamSource*>((*cinfo->mem->alloc_small)(
                reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(StreamSource)));
            src->buffer = static_cast<JOCTET*>((*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo),
                                                                          JPOOL_PERMANENT, kBlockSize));
            cinfo->src = &src->pub;
        }
        auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
        src->pub.init_source = InitStreamSource;
        src->pub.fill_input_buffer = FillStreamBuffer;
        src->pub.skip_input_data = SkipStreamData;
        src->pub.resync_to_restart = jpeg_resync_to_restart;
        src->pub.term_source = TermStreamSource;
        src->stream = stream;
        src->startOfFile = TRUE;
        src->pub.bytes_in_buffer = 0;
        src->pub.next_input_byte = nullptr;
    });
}

void AttachStreamDestination(j_compress_ptr cinfo, plat::TStream* stream) {
    GuardIfRun(reinterpret_cast<j_common_ptr>(cinfo), [&] {
        if (!cinfo->dest) {
            cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
                reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(StreamDestination)));
        }
        auto* dest = reinterpret_cast<StreamDestination*>(cinfo->dest);
        dest->pub.init_destination = InitStreamDestination;
        dest->pub.empty_output_buffer = EmptyStreamBuffer;
        dest->pub.term_destination = TermStreamDestination;
        dest->stream = stream;
        dest->buffer = nullptr;
        dest->pub.next_output_byte = nullptr;
        dest->pub.free_in_buffer = 0;
    });
}

void EndCodecRun(CodecRun& run) noexcept {
    j_common_ptr c = run.common();
    if (!c->err) return;
    // Releases all the codec allocated; with no memory manager yet (a failed create) it does
    // nothing.
    jpeg_destroy(c);
    c->err = nullptr;
}

void RaiseInvalidOperation(const char* message) { throw plat::EInvalidGraphicOperation(message); }

int ReleaseSixACode(int libraryCode) {
    for (const LibraryMessage& m : kLibraryMessages) {
        if (m.code != libraryCode) continue;
        for (const SixAMessage& s : kSixAMessages) {
            if (std::strcmp(s.name, m.name) == 0) return s.code;
        }
        break;
    }
    return 1000 + libraryCode;
}

std::exception_ptr CodecFailure(int libraryCode) {
    if (libraryCode == JERR_OUT_OF_MEMORY) return std::make_exception_ptr(plat::EOutOfMemory());
    return JpegErrorPtr(ReleaseSixACode(libraryCode));
}

}  // namespace jpegpic
