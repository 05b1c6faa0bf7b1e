#pragma once
// The layer between the picture and libjpeg: one run's record, error and progress handling, the
// stream source and destination, and the one guard through which every codec call is made.
// Internal to the picture unit and its tests, like decode.h; other layers use jpeg.h alone.
//
// Crossing the C boundary: libjpeg's error_exit must not return and C++ exceptions must not unwind
// through libjpeg's frames. Every codec call goes through Guard(), which sets a jump point in a
// frame that owns no object with a destructor. error_exit and each of our callbacks park what
// they raise in the run as an exception_ptr and jump back there, and Guard() rethrows it.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <jpeglib.h>

#include "jpeg_picture/jpeg.h"

namespace jpegpic {

struct CodecProgress {
    jpeg_progress_mgr pub;  // first, so the codec's progress pointer leads back here
    TJPEGImage* owner;      // null: no notifications
    std::int32_t lastPercent;
    std::uint32_t lastTime;
    std::int32_t lastRow;
    std::int32_t scans;  // scans started, against the scan limit
};

// What one decode has cost against the work budget (work_budget.cpp says how it is counted).
struct CodecWork {
    std::uint64_t area;         // blocks of all components at full size; 0 until known
    std::uint64_t scanWork;     // charged by the scans read
    std::uint64_t wastedWork;   // of it, by scans that only sent again what was already exact
    std::uint64_t passWork;     // charged by the output passes made
    std::uint64_t stagedWork;   // of it, taken by the staged passes (TakeStagedPass)
    std::uint64_t plannedWork;  // the scans' work with their data, from the script read ahead
    std::uint64_t doneBlocks;   // blocks of the scans read to their end
    std::uint64_t scanBlocks;   // blocks of the scan being read
    std::uint8_t known[MAX_COMPONENTS][DCTSIZE2];  // per coefficient: 0 never sent, else 1 + its Al
    std::int32_t scansCharged;                     // scans charged so far
    std::int32_t
        passCharged;  // the progress record's completed_passes of the last output pass charged
    bool passSeen;    // an output pass has been charged
};

// The codec's memory as charged to the process memory budget, per pool of the codec's memory
// manager, with the manager's own methods that ours pass on to.
struct CodecMemory {
    jpeg_memory_mgr library;
    std::uint64_t charged[JPOOL_NUMPOOLS];
    std::uint64_t requestedVirtual;  // whole-picture arrays requested and not yet made
    bool installed;
    bool limitedByBudget;  // max_memory_to_use is what was left of the budget
};

struct CodecError {
    jpeg_error_mgr pub;  // first, so the codec's error pointer leads back here
    CodecRun* run;
};

struct CodecRun {
    CodecError error;
    CodecProgress progress;
    CodecWork work;
    CodecMemory memory;
    J_DCT_METHOD savedDctMethod;
    bool savedTwoPass;
    J_DITHER_MODE savedDitherMode;
    union {
        jpeg_decompress_struct d;
        jpeg_compress_struct c;
    } codec;
    // The guard's state: where to jump, and what was raised.
    std::jmp_buf* jump;
    std::exception_ptr pending;

    CodecRun() { Clear(); }
    ~CodecRun();  // ends the run when it was not ended
    CodecRun(const CodecRun&) = delete;
    CodecRun& operator=(const CodecRun&) = delete;

    // Zero-fill, install the error record from CodecErrorTemplate and point the object at it.
    void Clear();
    j_common_ptr common() { return reinterpret_cast<j_common_ptr>(&codec); }
};

// The constant error record every codec object starts with.
extern const jpeg_error_mgr CodecErrorTemplate;

// Error record slots.
extern "C" void RaiseCodecError(j_common_ptr cinfo);
extern "C" void DropCodecMessage(j_common_ptr cinfo);
extern "C" void DropCodecMessageLevel(j_common_ptr cinfo, int msg_level);
extern "C" void DropCodecFormat(j_common_ptr cinfo, char* buffer);
extern "C" void ResetCodecError(j_common_ptr cinfo);
// Progress hook.
extern "C" void ReportProgress(j_common_ptr cinfo);

// Runs fn(ctx) with a jump point set in this frame; false when the codec jumped back.
bool GuardedCall(CodecRun& run, void (*fn)(void*), void* ctx) noexcept;

// Makes one codec call (or a few, with only trivially destructible locals) under the guard;
// rethrows what the codec or our callbacks raised. f must not create objects with destructors.
// An exception that f itself throws (outside the codec's frames) is caught in the thunk and
// passed on the same way.
template <class F>
void Guard(CodecRun& run, F&& f) {
    struct Call {
        std::remove_reference_t<F>* f;
        CodecRun* run;
    } call{&f, &run};
    auto thunk = [](void* p) noexcept {
        auto* c = static_cast<Call*>(p);
        try {
            (*c->f)();
        } catch (...) {
            c->run->pending = std::current_exception();
        }
    };
    if (!GuardedCall(run, thunk, &call) || run.pending) {
        std::exception_ptr e = std::exchange(run.pending, nullptr);
        if (!e) e = std::make_exception_ptr(std::logic_error("codec call left without a failure"));
        std::rethrow_exception(e);
    }
}

// The run order's first steps: zero-fill, error record, create the codec object (library
// version and size), progress installed when owner is given, the codec's memory limit set.
void BeginDecompress(CodecRun& run, TJPEGImage* owner);
void BeginCompress(CodecRun& run, TJPEGImage* owner);

// Called once the output size is known, before anything is allocated for the picture: refuses
// the decode when the bitmap of PixelBytes is past the pixel-memory limit or does not fit in
// what is left of the memory budget (EOutOfMemory), or when a reduced view would decode a
// full-size picture far past the pixel limit (EJPEG kOverWorkBudgetCode); then gives the codec
// what is left of the budget once the bitmap has its share.
void PlanDecode(CodecRun& run, std::uint64_t PixelBytes);

// Reads the scan headers of the whole of multi-scan Data (the header already read) and charges
// them as the decode will: data whose scans go past the scan limit (EJPEG kTooManyScansCode) or
// the scan work (EJPEG kOverWorkBudgetCode) is refused before any scan is decoded and before the
// whole-picture buffers are made. It stops, leaving the rest to the codec, where the codec would
// stop or fail: at the end of the image, a second start of image, a scan naming no component of
// the frame, or a segment cut short.
void CheckScanScript(CodecRun& run, const std::uint8_t* Data, std::size_t Size);

// Whether a staged output pass of the current output size may still be made: true (and the
// pass taken) while the staged passes together cost no more than the plain decode, its scans and
// its one output pass (never less than one pass); the decode then reads on to the final pass.
bool TakeStagedPass(CodecRun& run) noexcept;

// Feeds the codec from the stream at its current position, in 4096-byte blocks.
void AttachStreamSource(j_decompress_ptr cinfo, plat::TStream* stream);
// A datastream made of pieces of memory, in order (a strip's: pieces of the picture's data and
// its own frame height).
struct SourcePieces {
    static constexpr std::size_t kMost = 5;
    const JOCTET* at[kMost]{};
    std::size_t size[kMost]{};
    std::size_t count = 0;

    void Add(const JOCTET* At, std::size_t Size) {
        at[count] = At;
        size[count++] = Size;
    }
};
// Feeds the codec the pieces where they lie; the caller keeps them until the run ends. Past the
// last it ends the image as the stream source does where a stream ends.
void AttachPieceSource(j_decompress_ptr cinfo, const SourcePieces& Pieces);
// Collects the codec's output into the stream in 4096-byte blocks.
void AttachStreamDestination(j_compress_ptr cinfo, plat::TStream* stream);
// Destroys the codec object when it was set up; safe twice and after any failed set-up.
void EndCodecRun(CodecRun& run) noexcept;
[[noreturn]] void RaiseInvalidOperation(const char* message);

// The release-6a number of a library message code (1000 + code where 6a has none).
int ReleaseSixACode(int libraryCode);
// The exception that a codec message code becomes (EOutOfMemory for out-of-memory, else EJPEG).
std::exception_ptr CodecFailure(int libraryCode);

}  // namespace jpegpic
