#include "jpeg_picture/codec_bridge.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <typeinfo>

#include <jerror.h>

#include "jpeg_picture/codec_text.h"
#include "jpeg_picture/jconsts.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/gdi.h"
#include "platform/limits.h"
#include "platform/memory_budget.h"
#include "platform/streams.h"

namespace jpegpic {

namespace {

// ---------------------------------------------------------------------------------------------
// Message codes. The library numbers its messages by their place in jerror.h, which differs
// between releases; callers see the release-6a numbers, matched by name.

// The library's message names, each at its own code: jerror.h was included once above (which
// defined the enum and JERROR_H); with JMESSAGE defined, a second inclusion expands only the
// entries, in code order, as the library builds its own message table.
constexpr const char* kLibraryNames[] = {
#define JMESSAGE(code, string) #code,
#include <jerror.h>
#undef JMESSAGE
};
static_assert(std::size(kLibraryNames) == JMSG_LASTMSGCODE);

// Release 6a's message names in its order, so that a name's place is its 6a code
// (libjpeg-6a-codes.tsv), as a name's place in the list above is the library's code.
constexpr const char* kSixANames[] = {
    "JMSG_NOMESSAGE",               // 0
    "JERR_ARITH_NOTIMPL",           // 1
    "JERR_BAD_ALIGN_TYPE",          // 2
    "JERR_BAD_ALLOC_CHUNK",         // 3
    "JERR_BAD_BUFFER_MODE",         // 4
    "JERR_BAD_COMPONENT_ID",        // 5
    "JERR_BAD_DCTSIZE",             // 6
    "JERR_BAD_IN_COLORSPACE",       // 7
    "JERR_BAD_J_COLORSPACE",        // 8
    "JERR_BAD_LENGTH",              // 9
    "JERR_BAD_LIB_VERSION",         // 10
    "JERR_BAD_MCU_SIZE",            // 11
    "JERR_BAD_POOL_ID",             // 12
    "JERR_BAD_PRECISION",           // 13
    "JERR_BAD_PROGRESSION",         // 14
    "JERR_BAD_PROG_SCRIPT",         // 15
    "JERR_BAD_SAMPLING",            // 16
    "JERR_BAD_SCAN_SCRIPT",         // 17
    "JERR_BAD_STATE",               // 18
    "JERR_BAD_STRUCT_SIZE",         // 19
    "JERR_BAD_VIRTUAL_ACCESS",      // 20
    "JERR_BUFFER_SIZE",             // 21
    "JERR_CANT_SUSPEND",            // 22
    "JERR_CCIR601_NOTIMPL",         // 23
    "JERR_COMPONENT_COUNT",         // 24
    "JERR_CONVERSION_NOTIMPL",      // 25
    "JERR_DAC_INDEX",               // 26
    "JERR_DAC_VALUE",               // 27
    "JERR_DHT_COUNTS",              // 28
    "JERR_DHT_INDEX",               // 29
    "JERR_DQT_INDEX",               // 30
    "JERR_EMPTY_IMAGE",             // 31
    "JERR_EMS_READ",                // 32
    "JERR_EMS_WRITE",               // 33
    "JERR_EOI_EXPECTED",            // 34
    "JERR_FILE_READ",               // 35
    "JERR_FILE_WRITE",              // 36
    "JERR_FRACT_SAMPLE_NOTIMPL",    // 37
    "JERR_HUFF_CLEN_OVERFLOW",      // 38
    "JERR_HUFF_MISSING_CODE",       // 39
    "JERR_IMAGE_TOO_BIG",           // 40
    "JERR_INPUT_EMPTY",             // 41
    "JERR_INPUT_EOF",               // 42
    "JERR_MISMATCHED_QUANT_TABLE",  // 43
    "JERR_MISSING_DATA",            // 44
    "JERR_MODE_CHANGE",             // 45
    "JERR_NOTIMPL",                 // 46
    "JERR_NOT_COMPILED",            // 47
    "JERR_NO_BACKING_STORE",        // 48
    "JERR_NO_HUFF_TABLE",           // 49
    "JERR_NO_IMAGE",                // 50
    "JERR_NO_QUANT_TABLE",          // 51
    "JERR_NO_SOI",                  // 52
    "JERR_OUT_OF_MEMORY",           // 53
    "JERR_QUANT_COMPONENTS",        // 54
    "JERR_QUANT_FEW_COLORS",        // 55
    "JERR_QUANT_MANY_COLORS",       // 56
    "JERR_SOF_DUPLICATE",           // 57
    "JERR_SOF_NO_SOS",              // 58
    "JERR_SOF_UNSUPPORTED",         // 59
    "JERR_SOI_DUPLICATE",           // 60
    "JERR_SOS_NO_SOF",              // 61
    "JERR_TFILE_CREATE",            // 62
    "JERR_TFILE_READ",              // 63
    "JERR_TFILE_SEEK",              // 64
    "JERR_TFILE_WRITE",             // 65
    "JERR_TOO_LITTLE_DATA",         // 66
    "JERR_UNKNOWN_MARKER",          // 67
    "JERR_VIRTUAL_BUG",             // 68
    "JERR_WIDTH_OVERFLOW",          // 69
    "JERR_XMS_READ",                // 70
    "JERR_XMS_WRITE",               // 71
    "JMSG_COPYRIGHT",               // 72
    "JMSG_VERSION",                 // 73
    "JTRC_16BIT_TABLES",            // 74
    "JTRC_ADOBE",                   // 75
    "JTRC_APP0",                    // 76
    "JTRC_APP14",                   // 77
    "JTRC_DAC",                     // 78
    "JTRC_DHT",                     // 79
    "JTRC_DQT",                     // 80
    "JTRC_DRI",                     // 81
    "JTRC_EMS_CLOSE",               // 82
    "JTRC_EMS_OPEN",                // 83
    "JTRC_EOI",                     // 84
    "JTRC_HUFFBITS",                // 85
    "JTRC_JFIF",                    // 86
    "JTRC_JFIF_BADTHUMBNAILSIZE",   // 87
    "JTRC_JFIF_MINOR",              // 88
    "JTRC_JFIF_THUMBNAIL",          // 89
    "JTRC_MISC_MARKER",             // 90
    "JTRC_PARMLESS_MARKER",         // 91
    "JTRC_QUANTVALS",               // 92
    "JTRC_QUANT_3_NCOLORS",         // 93
    "JTRC_QUANT_NCOLORS",           // 94
    "JTRC_QUANT_SELECTED",          // 95
    "JTRC_RECOVERY_ACTION",         // 96
    "JTRC_RST",                     // 97
    "JTRC_SMOOTH_NOTIMPL",          // 98
    "JTRC_SOF",                     // 99
    "JTRC_SOF_COMPONENT",           // 100
    "JTRC_SOI",                     // 101
    "JTRC_SOS",                     // 102
    "JTRC_SOS_COMPONENT",           // 103
    "JTRC_SOS_PARAMS",              // 104
    "JTRC_TFILE_CLOSE",             // 105
    "JTRC_TFILE_OPEN",              // 106
    "JTRC_UNKNOWN_IDS",             // 107
    "JTRC_XMS_CLOSE",               // 108
    "JTRC_XMS_OPEN",                // 109
    "JWRN_ADOBE_XFORM",             // 110
    "JWRN_BOGUS_PROGRESSION",       // 111
    "JWRN_EXTRANEOUS_DATA",         // 112
    "JWRN_HIT_MARKER",              // 113
    "JWRN_HUFF_BAD_CODE",           // 114
    "JWRN_JFIF_MAJOR",              // 115
    "JWRN_JPEG_EOF",                // 116
    "JWRN_MUST_RESYNC",             // 117
    "JWRN_NOT_SEQUENTIAL",          // 118
    "JWRN_TOO_MUCH_DATA",           // 119
};
static_assert(std::size(kSixANames) == 120);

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
    // The one way out of the codec's C frames on an error: no destructor is skipped (see above).
    std::longjmp(*run->jump, 1);  // NOLINT(cert-err52-cpp)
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
bool EndOfDataStep(j_decompress_ptr cinfo) noexcept;
bool ReadStep(j_decompress_ptr cinfo, const JOCTET*& bytes, std::int64_t& got) noexcept;
bool WriteStep(j_compress_ptr cinfo, std::int64_t count, std::int64_t& written) noexcept;

// ---------------------------------------------------------------------------------------------
// The stream source.

constexpr std::size_t kBlockSize = 4096;
// A memory stream's bytes are handed over where they lie, in pieces this large: the codec's
// Huffman decoder takes its fast path only while a few kilobytes lie ahead in its buffer, which a
// 4 KiB copy leaves for a quarter of each block (a reduced decode then takes 20 % longer).
constexpr std::int64_t kInPlacePiece = std::int64_t{256} << 10;

struct StreamSource {
    jpeg_source_mgr pub;  // first: the codec's src pointer leads back here
    plat::TStream* stream;
    plat::TMemoryStream* memory;  // the stream, when its bytes are read in place
    JOCTET* buffer;
    boolean startOfFile;
};

extern "C" void InitStreamSource(j_decompress_ptr cinfo) {
    reinterpret_cast<StreamSource*>(cinfo->src)->startOfFile = TRUE;
}

extern "C" boolean FillStreamBuffer(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    std::int64_t got = 0;
    const JOCTET* bytes = src->buffer;
    if (!ReadStep(cinfo, bytes, got)) JumpBack(RunOf(reinterpret_cast<j_common_ptr>(cinfo)));
    if (got <= 0) {
        if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        if (!EndOfDataStep(cinfo)) JumpBack(RunOf(reinterpret_cast<j_common_ptr>(cinfo)));
        // Data cut short: end the image with what there is (the warning is dropped).
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        bytes = src->buffer;
        got = 2;
    }
    src->pub.next_input_byte = bytes;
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

// The next bytes into bytes and got: in place from a memory stream, else copied into the buffer.
bool ReadStep(j_decompress_ptr cinfo, const JOCTET*& bytes, std::int64_t& got) noexcept {
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    try {
        if (src->memory) {
            bytes = src->memory->ReadInPlace(kInPlacePiece, got);
            return true;
        }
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
// The work budget. A decode may cost what its picture and data justify, counted in "block
// units" where the codec reports progress: a scan costs, for each block of each component it
// covers, 64 plus the number of coefficients it carries (a baseline scan 128 per block, the
// library's standard progressive script about 510-575 per block in all); an output pass costs,
// for each block of each component it needs, 64 plus the samples the scaled inverse DCT makes
// from it (128 at 1:1, 65 at 1:8). Past a budget the decode stops with kOverWorkBudgetCode:
//  - scans: 1024 units per block of the picture, about twice the standard progressive script;
//    of it, scans that send again coefficients already exact (no encoder makes them; a file of
//    endless full-picture scans does) at most one full-size baseline scan's worth;
//  - output passes: 32 full-size passes (a staged decode makes one per scan, and the last);
//    all three at least 2^26 units, a few tens of milliseconds, so that a small picture meets
//    the scan limit first;
//  - staged passes: 16 passes at the output size, or 2^28 units (about a quarter of a second)
//    when that is more (TakeStagedPass). Not an error: the passes past it are left out, so that
//    a picture of many scans shows its first ones and the final picture instead of failing the
//    output-pass budget; a photograph's script (about ten scans) is shown whole at any size;
//  - data that ends while more than 2^22 blocks of its scan are unread and before any scan has
//    covered the whole picture (a header that claims a huge picture and holds nothing else);
//  - a reduced view of a picture whose full-size bitmap would take more than 4 times the
//    pixel-memory limit (PlanDecode): the codec reads every coefficient of the full size.

constexpr std::uint64_t kScanUnitsPerBlock = 1024;
constexpr std::uint64_t kOutputPasses = 32;
constexpr std::uint64_t kLeastWork = std::uint64_t{1} << 26;
constexpr std::uint64_t kStagedPassWork = std::uint64_t{1} << 28;
constexpr std::uint64_t kStagedPasses = 16;
constexpr std::uint64_t kWastedScans = 1;
constexpr std::uint64_t kUnreadBlocksAtEnd = std::uint64_t{1} << 22;
constexpr std::uint64_t kFullSizeOverPixelLimit = 4;

// libjpeg's global_state values (jpegint.h) for an output pass: its dummy pre-pass and its rows.
constexpr int kStatePrescan = 204;
constexpr int kStateScanning = 205;

std::uint64_t BlocksOf(const jpeg_component_info& C) {
    return std::uint64_t{C.width_in_blocks} * std::uint64_t{C.height_in_blocks};
}

// What one output pass at the current output size costs.
std::uint64_t OutputPassUnits(j_decompress_ptr d) noexcept {
    std::uint64_t units = 0;
    for (int ci = 0; ci < d->num_components; ++ci) {
        const jpeg_component_info& c = d->comp_info[ci];
        if (!c.component_needed) continue;
        const auto s = static_cast<std::uint64_t>(c.DCT_scaled_size > 0 ? c.DCT_scaled_size : 1);
        units += BlocksOf(c) * (64 + s * s);
    }
    return units;
}

// One scan as its header gives it: the components it covers, its coefficients and its bit.
struct ScanHeaderInfo {
    const jpeg_component_info* comps[MAX_COMPS_IN_SCAN];
    int count;
    int Ss, Se, Al;
};

ScanHeaderInfo CurrentScan(j_decompress_ptr d) noexcept {
    ScanHeaderInfo scan{};
    for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
        if (d->cur_comp_info[i]) scan.comps[scan.count++] = d->cur_comp_info[i];
    scan.Ss = d->Ss;
    scan.Se = d->Se;
    scan.Al = d->Al;
    return scan;
}

// Whether the scan only sends again coefficients that earlier scans made exact (at
// successive-approximation bit 0); notes what it sends.
bool SendsNothingNew(CodecWork& W, const ScanHeaderInfo& S) noexcept {
    const int first = std::clamp(S.Ss, 0, DCTSIZE2 - 1),
              last = std::clamp(S.Se, first, DCTSIZE2 - 1);
    bool nothingNew = true;
    for (int i = 0; i < S.count; ++i) {
        const jpeg_component_info* c = S.comps[i];
        if (c->component_index < 0 || c->component_index >= MAX_COMPONENTS) continue;
        std::uint8_t* known = W.known[c->component_index];
        for (int k = first; k <= last; ++k) {
            if (known[k] != 1) nothingNew = false;
            known[k] = static_cast<std::uint8_t>(std::clamp(S.Al, 0, 254) + 1);
        }
    }
    return nothingNew;
}

// Charges Fresh scans of S's kind (scans that went by unseen are charged as the one seen).
void ChargeScans(CodecWork& W, const ScanHeaderInfo& S, std::uint64_t Fresh) noexcept {
    std::uint64_t blocks = 0;
    for (int i = 0; i < S.count; ++i) blocks += BlocksOf(*S.comps[i]);
    const std::uint64_t coefficients = S.Se >= S.Ss ? std::uint64_t(S.Se - S.Ss + 1) : 1;
    const bool wasted = SendsNothingNew(W, S);
    if (W.scansCharged > 0) W.doneBlocks += W.scanBlocks + (Fresh - 1) * blocks;
    W.scanWork += Fresh * blocks * (64 + coefficients);
    if (wasted) W.wastedWork += Fresh * blocks * (64 + coefficients);
    W.scanBlocks = blocks;
}

bool ScansWithinBudget(const CodecWork& W) noexcept {
    return W.wastedWork <= std::max(kLeastWork, kWastedScans * 128 * W.area) &&
           W.scanWork <= std::max(kLeastWork, kScanUnitsPerBlock * W.area);
}

std::uint64_t PictureBlocks(j_decompress_ptr d) noexcept {
    std::uint64_t area = 0;
    for (int ci = 0; ci < d->num_components; ++ci) area += BlocksOf(d->comp_info[ci]);
    return area;
}

// Charges the scans and output passes begun since the last call; false when over the budget.
bool ChargeWork(CodecWork& W, j_decompress_ptr d) noexcept {
    if (W.area == 0 && d->comp_info) W.area = PictureBlocks(d);
    if (W.area == 0) return true;
    if (d->input_scan_number > W.scansCharged && d->comps_in_scan > 0) {
        ChargeScans(W, CurrentScan(d),
                    static_cast<std::uint64_t>(d->input_scan_number - W.scansCharged));
        W.scansCharged = d->input_scan_number;
    }
    const jpeg_progress_mgr* p = d->progress;
    if (p && (d->global_state == kStatePrescan || d->global_state == kStateScanning) &&
        (!W.passSeen || p->completed_passes != W.passCharged)) {
        W.passWork += OutputPassUnits(d);
        W.passSeen = true;
        W.passCharged = p->completed_passes;
    }
    return ScansWithinBudget(W) && W.passWork <= std::max(kLeastWork, kOutputPasses * 128 * W.area);
}

// At the end of the data: false when it ends long before the picture is complete.
bool DataEndsEarly(CodecWork& W, j_decompress_ptr d) noexcept {
    if (W.area == 0 || d->total_iMCU_rows == 0 || d->input_iMCU_row >= d->total_iMCU_rows)
        return false;
    const std::uint64_t unread =
        W.scanBlocks * (d->total_iMCU_rows - d->input_iMCU_row) / d->total_iMCU_rows;
    const std::uint64_t read = W.doneBlocks + (W.scanBlocks - unread);
    return unread > kUnreadBlocksAtEnd && read < W.area;
}

bool EndOfDataStep(j_decompress_ptr cinfo) noexcept {
    CodecRun* run = RunOf(reinterpret_cast<j_common_ptr>(cinfo));
    // Only a decode counts its work (a header read has no progress record).
    if (!run || !cinfo->progress) return true;
    if (ChargeWork(run->work, cinfo) && !DataEndsEarly(run->work, cinfo)) return true;
    try {
        Park(run, JpegErrorPtr(kOverWorkBudgetCode));
    } catch (...) {
        Park(run, std::current_exception());
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The codec's memory, charged to the process budget: our methods in the codec's memory manager
// charge each request before passing it on, and give a pool's charge back when it is freed.
// A refusal is the codec's own out-of-memory error, which becomes EOutOfMemory.

CodecMemory& MemoryOf(j_common_ptr cinfo) { return RunOf(cinfo)->memory; }

void ChargeCodec(j_common_ptr cinfo, int pool, std::uint64_t bytes) {
    if (pool < 0 || pool >= JPOOL_NUMPOOLS) return;  // the library refuses the pool itself
    if (!plat::TryChargeMemory(bytes)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    MemoryOf(cinfo).charged[pool] += bytes;
}

extern "C" void* ChargedAllocSmall(j_common_ptr cinfo, int pool, size_t size) {
    ChargeCodec(cinfo, pool, size);
    return MemoryOf(cinfo).library.alloc_small(cinfo, pool, size);
}

extern "C" void* ChargedAllocLarge(j_common_ptr cinfo, int pool, size_t size) {
    ChargeCodec(cinfo, pool, size);
    return MemoryOf(cinfo).library.alloc_large(cinfo, pool, size);
}

extern "C" JSAMPARRAY ChargedAllocSarray(j_common_ptr cinfo, int pool, JDIMENSION samples,
                                         JDIMENSION rows) {
    ChargeCodec(cinfo, pool,
                std::uint64_t{rows} * (std::uint64_t{samples} + 64 + sizeof(JSAMPROW)));
    return MemoryOf(cinfo).library.alloc_sarray(cinfo, pool, samples, rows);
}

extern "C" JBLOCKARRAY ChargedAllocBarray(j_common_ptr cinfo, int pool, JDIMENSION blocks,
                                          JDIMENSION rows) {
    ChargeCodec(cinfo, pool,
                std::uint64_t{rows} * (std::uint64_t{blocks} * sizeof(JBLOCK) + sizeof(JBLOCKROW)));
    return MemoryOf(cinfo).library.alloc_barray(cinfo, pool, blocks, rows);
}

std::uint64_t RoundedRows(JDIMENSION rows, JDIMENSION maxaccess) {
    const std::uint64_t unit = maxaccess > 0 ? maxaccess : 1;
    return (std::uint64_t{rows} + unit - 1) / unit * unit;
}

extern "C" jvirt_sarray_ptr ChargedRequestSarray(j_common_ptr cinfo, int pool, boolean zero,
                                                 JDIMENSION samples, JDIMENSION rows,
                                                 JDIMENSION maxaccess) {
    MemoryOf(cinfo).requestedVirtual +=
        RoundedRows(rows, maxaccess) * (std::uint64_t{samples} + 64);
    return MemoryOf(cinfo).library.request_virt_sarray(cinfo, pool, zero, samples, rows, maxaccess);
}

extern "C" jvirt_barray_ptr ChargedRequestBarray(j_common_ptr cinfo, int pool, boolean zero,
                                                 JDIMENSION blocks, JDIMENSION rows,
                                                 JDIMENSION maxaccess) {
    MemoryOf(cinfo).requestedVirtual +=
        RoundedRows(rows, maxaccess) * std::uint64_t{blocks} * sizeof(JBLOCK);
    return MemoryOf(cinfo).library.request_virt_barray(cinfo, pool, zero, blocks, rows, maxaccess);
}

// The library first weighs the arrays against max_memory_to_use (error 48 when they do not fit);
// what it then made is charged.
extern "C" void ChargedRealize(j_common_ptr cinfo) {
    MemoryOf(cinfo).library.realize_virt_arrays(cinfo);
    const std::uint64_t bytes = std::exchange(MemoryOf(cinfo).requestedVirtual, 0);
    ChargeCodec(cinfo, JPOOL_IMAGE, bytes);
}

extern "C" void ChargedFreePool(j_common_ptr cinfo, int pool) {
    CodecMemory& m = MemoryOf(cinfo);
    m.library.free_pool(cinfo, pool);
    if (pool < 0 || pool >= JPOOL_NUMPOOLS) return;
    plat::ReleaseMemory(std::exchange(m.charged[pool], 0));
    if (pool == JPOOL_IMAGE) m.requestedVirtual = 0;
}

void InstallCharging(CodecRun& run) {
    jpeg_memory_mgr* m = run.common()->mem;
    run.memory.library = *m;
    run.memory.installed = true;
    m->alloc_small = ChargedAllocSmall;
    m->alloc_large = ChargedAllocLarge;
    m->alloc_sarray = ChargedAllocSarray;
    m->alloc_barray = ChargedAllocBarray;
    m->request_virt_sarray = ChargedRequestSarray;
    m->request_virt_barray = ChargedRequestBarray;
    m->realize_virt_arrays = ChargedRealize;
    m->free_pool = ChargedFreePool;
}

void ReleaseCharges(CodecRun& run) noexcept {
    for (std::uint64_t& c : run.memory.charged) plat::ReleaseMemory(std::exchange(c, 0));
    run.memory.requestedVirtual = 0;
}

// Sets the codec's share: what is left of the budget after Reserved, within the codec's own
// limit. Never 0, which the library reads as "no limit". Notes whether the budget, not the
// codec's limit, set it: whole-picture buffers refused then are the out-of-memory error.
void SetCodecMemoryLimit(CodecRun& run, std::uint64_t Reserved) {
    const std::uint64_t left = plat::MemoryLeft();
    const std::uint64_t share = left > Reserved ? left - Reserved : 0;
    const std::uint64_t own = plat::CurrentLimits().MaxCodecMemory;
    run.memory.limitedByBudget = share < own;
    std::uint64_t limit = std::min({share, own, static_cast<std::uint64_t>(LONG_MAX)});
    run.common()->mem->max_memory_to_use = limit == 0 ? 1 : static_cast<long>(limit);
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
            if (run && !ChargeWork(run->work, d)) {
                Park(run, JpegErrorPtr(kOverWorkBudgetCode));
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
        j_decompress_ptr d =
            cinfo->is_decompressor ? reinterpret_cast<j_decompress_ptr>(cinfo) : nullptr;
        if (d) {
            auto scanline = static_cast<std::int32_t>(d->output_scanline);
            r = plat::Rect(0, progress->lastRow, static_cast<std::int32_t>(d->output_width),
                           scanline < progress->lastRow
                               ? static_cast<std::int32_t>(d->output_height)
                               : scanline);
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

        owner->Progress(owner, plat::psRunning, static_cast<std::uint8_t>(percent),
                        r.Bottom - r.Top >= 4, r, std::string());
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

void PlanDecode(CodecRun& run, std::uint64_t PixelBytes) {
    j_decompress_ptr d = &run.codec.d;
    plat::CheckPixelMemory(PixelBytes);
    // The bitmap's share must be left once the data has its own; refused now, not after the
    // codec has taken the rest.
    if (PixelBytes > plat::MemoryLeft()) plat::OutOfMemoryError();
    const std::uint64_t denom =
        d->scale_num > 0 ? std::max<std::uint64_t>(1, d->scale_denom / d->scale_num) : 1;
    const std::uint64_t pixelLimit = plat::CurrentLimits().MaxPixelBytes;
    const std::uint64_t fullSizeLimit = pixelLimit > UINT64_MAX / kFullSizeOverPixelLimit
                                            ? UINT64_MAX
                                            : pixelLimit * kFullSizeOverPixelLimit;
    if (PixelBytes > fullSizeLimit / (denom * denom))
        std::rethrow_exception(JpegErrorPtr(kOverWorkBudgetCode));
    SetCodecMemoryLimit(run, PixelBytes);
}

void CheckScanScript(CodecRun& run, const std::uint8_t* Data, std::size_t Size) {
    j_decompress_ptr d = &run.codec.d;
    CodecWork W{};
    W.area = d->comp_info ? PictureBlocks(d) : 0;
    if (W.area == 0 || !Data) return;
    int scans = 0;
    std::size_t at = 2;  // past the start of image
    while (at + 1 < Size) {
        // Entropy-coded data and the bytes between segments hold no marker but 0xFF followed by
        // a byte that is neither 0 (a stuffed 0xFF), a restart marker, nor more fill.
        const auto* ff = static_cast<const std::uint8_t*>(std::memchr(Data + at, 0xFF, Size - at));
        if (!ff) return;
        at = static_cast<std::size_t>(ff - Data);
        if (at + 1 >= Size) return;
        const std::uint8_t code = Data[at + 1];
        if (code == 0xFF) {
            ++at;
            continue;
        }
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            at += 2;
            continue;
        }
        if (code == 0xD8 || code == 0xD9 || at + 4 > Size) return;
        const std::size_t length = std::size_t{Data[at + 2]} << 8 | Data[at + 3];
        if (length < 2 || at + 2 + length > Size) return;
        if (code == 0xDA) {
            const std::uint8_t* h = Data + at + 4;
            const int n = h[0];
            if (n < 1 || n > MAX_COMPS_IN_SCAN || length < 6 + 2 * std::size_t(n)) return;
            ScanHeaderInfo scan{};
            for (int i = 0; i < n; ++i) {
                const jpeg_component_info* c = nullptr;
                for (int ci = 0; ci < d->num_components; ++ci)
                    if (d->comp_info[ci].component_id == h[1 + 2 * i]) c = &d->comp_info[ci];
                if (!c) return;
                scan.comps[scan.count++] = c;
            }
            scan.Ss = h[1 + 2 * n];
            scan.Se = h[2 + 2 * n];
            scan.Al = h[3 + 2 * n] & 15;
            if (++scans > plat::CurrentLimits().MaxScans)
                std::rethrow_exception(JpegErrorPtr(kTooManyScansCode));
            ChargeScans(W, scan, 1);
            W.scansCharged = scans;
            if (!ScansWithinBudget(W)) std::rethrow_exception(JpegErrorPtr(kOverWorkBudgetCode));
        }
        at += 2 + length;
    }
}

bool TakeStagedPass(CodecRun& run) noexcept {
    const std::uint64_t units = OutputPassUnits(&run.codec.d);
    // Never below one pass, so the first is always made.
    const std::uint64_t bound = std::max(kStagedPassWork, kStagedPasses * units);
    if (run.work.stagedWork > bound - units) return false;
    run.work.stagedWork += units;
    return true;
}

void AttachStreamSource(j_decompress_ptr cinfo, plat::TStream* stream) {
    GuardIfRun(reinterpret_cast<j_common_ptr>(cinfo), [&] {
        if (!cinfo->src) {
            auto* src = static_cast<StreamSource*>((*cinfo->mem->alloc_small)(
                reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(StreamSource)));
            src->buffer = static_cast<JOCTET*>((*cinfo->mem->alloc_small)(
                reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kBlockSize));
            cinfo->src = &src->pub;
        }
        auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
        src->pub.init_source = InitStreamSource;
        src->pub.fill_input_buffer = FillStreamBuffer;
        src->pub.skip_input_data = SkipStreamData;
        src->pub.resync_to_restart = jpeg_resync_to_restart;
        src->pub.term_source = TermStreamSource;
        src->stream = stream;
        // Only the plain memory stream: a kind of its own may read in a way of its own.
        src->memory = stream && typeid(*stream) == typeid(plat::TMemoryStream)
                          ? static_cast<plat::TMemoryStream*>(stream)
                          : nullptr;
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
    ReleaseCharges(run);
    c->err = nullptr;
}

void RaiseInvalidOperation(const char* message) { throw plat::EInvalidGraphicOperation(message); }

int ReleaseSixACode(int libraryCode) {
    if (libraryCode >= 0 && libraryCode < static_cast<int>(std::size(kLibraryNames))) {
        const std::string_view name = kLibraryNames[libraryCode];
        for (std::size_t code = 0; code < std::size(kSixANames); ++code)
            if (kSixANames[code] == name) return static_cast<int>(code);
    }
    return 1000 + libraryCode;
}

std::exception_ptr CodecFailure(int libraryCode) {
    if (libraryCode == JERR_OUT_OF_MEMORY) return std::make_exception_ptr(plat::EOutOfMemory());
    return JpegErrorPtr(ReleaseSixACode(libraryCode));
}

}  // namespace jpegpic
