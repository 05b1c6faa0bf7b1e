// The guard: the one jump point every codec call is made under, the error record that leaves the
// codec's C frames through it, and the run's beginning and end.
#include "jpeg_picture/internal/bridge_units.h"

#include <csetjmp>
#include <cstring>
#include <exception>
#include <utility>

#include <jerror.h>

#include "jpeg_picture/codec_text.h"
#include "platform/exceptions.h"

namespace jpegpic {

CodecRun* RunOf(j_common_ptr cinfo) noexcept {
    if (!cinfo || !cinfo->err) return nullptr;
    return reinterpret_cast<CodecError*>(cinfo->err)->run;
}

// Leaves through the jump point of the guard that made the current codec call. No object with a
// destructor may be alive in any frame between here and there. Without a jump point the codec
// was called outside Guard, which is a bug: stop rather than return into the codec.
[[noreturn]] void JumpBack(CodecRun* run) noexcept {
    if (!run || !run->jump) std::terminate();
    // The one way out of the codec's C frames on an error: no destructor is skipped (see above).
    std::longjmp(*run->jump, 1);  // NOLINT(cert-err52-cpp)
}

void Park(CodecRun* run, std::exception_ptr e) noexcept {
    if (run) run->pending = std::move(e);
}

namespace {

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

}  // namespace

extern "C" void RaiseCodecError(j_common_ptr cinfo) {
    CodecRun* run = RunOf(cinfo);
    NoteCodecError(cinfo);
    int code = cinfo->err->msg_code;
    // Whole-picture buffers that do not fit in what is left of the memory budget: the budget's
    // refusal, which a caller may retry when less is in use, not the codec's own limit (48).
    if (code == JERR_NO_BACKING_STORE && run && run->memory.limitedByBudget)
        code = JERR_OUT_OF_MEMORY;
    ParkCodecFailure(run, code);
    JumpBack(run);
}

extern "C" void DropCodecMessage(j_common_ptr) {}
// Warnings (level -1) are kept for whoever reports them; trace messages are dropped. Scan data
// that ends at a marker (an end-of-image right after the header of a huge picture) ends as surely
// as a file that stops: the codec would decode the rest from nothing, so the same bound applies.
extern "C" void DropCodecMessageLevel(j_common_ptr cinfo, int msg_level) {
    if (msg_level >= 0) return;
    ++cinfo->err->num_warnings;  // as the library's own handler counts them
    NoteCodecWarning(cinfo);
    if (cinfo->is_decompressor && cinfo->err->msg_code == JWRN_HIT_MARKER &&
        !EndOfDataStep(reinterpret_cast<j_decompress_ptr>(cinfo)))
        JumpBack(RunOf(cinfo));
}
extern "C" void DropCodecFormat(j_common_ptr, char* buffer) {
    // No text is formatted; whoever reads the buffer finds an empty one, not garbage.
    if (buffer) buffer[0] = '\0';
}
extern "C" void ResetCodecError(j_common_ptr cinfo) {
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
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
    work = CodecWork{};
    memory = CodecMemory{};
    savedDctMethod = J_DCT_METHOD{};
    savedTwoPass = false;
    savedDitherMode = J_DITHER_MODE{};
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
    // The guard every codec call goes through; this frame owns nothing with a destructor.
    if (setjmp(here) == 0) {  // NOLINT(cert-err52-cpp)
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
    if (decompress) {
        Guard(run, [&] { jpeg_create_decompress(&run.codec.d); });
    } else {
        Guard(run, [&] { jpeg_create_compress(&run.codec.c); });
    }
    // Every allocation of the codec is charged to the memory budget; whole-picture buffers past
    // what is left fail at once (the library's request for a backing store) instead of taking
    // the machine's memory.
    InstallCharging(run);
    SetCodecMemoryLimit(run, 0);
    if (owner) {
        run.progress.pub.progress_monitor = ReportProgress;
        run.progress.owner = owner;
        run.common()->progress = &run.progress.pub;
    }
}

}  // namespace

void BeginDecompress(CodecRun& run, TJPEGImage* owner) { Begin(run, owner, true); }
void BeginCompress(CodecRun& run, TJPEGImage* owner) { Begin(run, owner, false); }

void EndCodecRun(CodecRun& run) noexcept {
    j_common_ptr c = run.common();
    if (!c->err) return;
    // Releases all the codec allocated; with no memory manager yet (a failed create) it does
    // nothing.
    jpeg_destroy(c);
    ReleaseCharges(run);
    c->err = nullptr;
}

void RaiseInvalidOperation(const char* message) { throw plat::EInvalidGraphicOperation(message); }

}  // namespace jpegpic
