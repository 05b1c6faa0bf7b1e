// The codec's source and destination: it reads from a TStream or from pieces of memory, and
// writes to a TStream.
#include "jpeg_picture/internal/bridge_units.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <typeinfo>
#include <utility>

#include <jerror.h>

#include "jpeg_picture/internal/markers.h"
#include "platform/streams.h"

namespace jpegpic {

namespace {

bool ReadStep(j_decompress_ptr cinfo, const JOCTET*& bytes, std::int64_t& got) noexcept;
bool WriteStep(j_compress_ptr cinfo, std::int64_t count, std::int64_t& written) noexcept;

// ---------------------------------------------------------------------------------------------
// The source: a stream, or pieces of memory.

constexpr std::size_t kBlockSize = 4096;
// A memory stream's bytes are handed over where they lie, in pieces this large: the codec's
// Huffman decoder takes its fast path only while a few kilobytes lie ahead in its buffer, which a
// 4 KiB copy leaves for a quarter of each block (a reduced decode then takes 20 % longer).
constexpr std::int64_t kInPlacePiece = std::int64_t{256} << 10;

struct CodecSource {
    jpeg_source_mgr pub;  // first: the codec's src pointer leads back here
    plat::TStream* stream;
    plat::TMemoryStream* memory;  // the stream, when its bytes are read in place
    JOCTET* buffer;               // for a stream's copied blocks
    const SourcePieces* pieces;   // instead of a stream
    std::size_t nextPiece;
    boolean startOfFile;
};

extern "C" void InitSource(j_decompress_ptr cinfo) {
    reinterpret_cast<CodecSource*>(cinfo->src)->startOfFile = TRUE;
}

extern "C" boolean FillSource(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<CodecSource*>(cinfo->src);
    std::int64_t got = 0;
    const JOCTET* bytes = src->buffer;
    if (!ReadStep(cinfo, bytes, got)) JumpBack(RunOf(reinterpret_cast<j_common_ptr>(cinfo)));
    if (got <= 0) {
        if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        if (!EndOfDataStep(cinfo)) JumpBack(RunOf(reinterpret_cast<j_common_ptr>(cinfo)));
        // Data cut short: end the image with what there is (the warning is dropped).
        WARNMS(cinfo, JWRN_JPEG_EOF);
        bytes = kEndOfImage;
        got = 2;
    }
    src->pub.next_input_byte = bytes;
    src->pub.bytes_in_buffer = static_cast<std::size_t>(got);
    src->startOfFile = FALSE;
    return TRUE;
}

extern "C" void SkipSource(j_decompress_ptr cinfo, long numBytes) {
    if (numBytes <= 0) return;
    auto* src = reinterpret_cast<CodecSource*>(cinfo->src);
    while (numBytes > static_cast<long>(src->pub.bytes_in_buffer)) {
        numBytes -= static_cast<long>(src->pub.bytes_in_buffer);
        (void)FillSource(cinfo);
    }
    src->pub.next_input_byte += numBytes;
    src->pub.bytes_in_buffer -= static_cast<std::size_t>(numBytes);
}

extern "C" void TermSource(j_decompress_ptr) {}

// The next bytes into bytes and got: the next piece that is not empty; in place from a memory
// stream; else copied into the buffer.
bool ReadStep(j_decompress_ptr cinfo, const JOCTET*& bytes, std::int64_t& got) noexcept {
    auto* src = reinterpret_cast<CodecSource*>(cinfo->src);
    try {
        if (const SourcePieces* p = src->pieces) {
            while (src->nextPiece < p->count && p->size[src->nextPiece] == 0) ++src->nextPiece;
            if (src->nextPiece == p->count) return true;
            bytes = p->at[src->nextPiece];
            got = static_cast<std::int64_t>(p->size[src->nextPiece++]);
            return true;
        }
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

// The codec's source, made on first use for the object's lifetime, its routines installed and
// its buffer empty.
CodecSource& InstallSource(j_decompress_ptr cinfo) {
    if (!cinfo->src) {
        auto* src = static_cast<CodecSource*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(CodecSource)));
        src->buffer = nullptr;
        cinfo->src = &src->pub;
    }
    auto* src = reinterpret_cast<CodecSource*>(cinfo->src);
    src->pub.init_source = InitSource;
    src->pub.fill_input_buffer = FillSource;
    src->pub.skip_input_data = SkipSource;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = TermSource;
    src->stream = nullptr;
    src->memory = nullptr;
    src->pieces = nullptr;
    src->nextPiece = 0;
    src->startOfFile = TRUE;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    return *src;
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

// Guards one call of a bridge routine that allocates from the codec (and so may jump).
template <class F>
void GuardIfRun(j_common_ptr cinfo, F&& f) {
    CodecRun* run = RunOf(cinfo);
    if (run) Guard(*run, std::forward<F>(f));
    else f();
}

}  // namespace

void AttachStreamSource(j_decompress_ptr cinfo, plat::TStream* stream) {
    GuardIfRun(reinterpret_cast<j_common_ptr>(cinfo), [&] {
        CodecSource& src = InstallSource(cinfo);
        if (!src.buffer)
            src.buffer = static_cast<JOCTET*>((*cinfo->mem->alloc_small)(
                reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kBlockSize));
        src.stream = stream;
        // Only the plain memory stream: a kind of its own may read in a way of its own.
        src.memory = stream && typeid(*stream) == typeid(plat::TMemoryStream)
                         ? static_cast<plat::TMemoryStream*>(stream)
                         : nullptr;
    });
}

void AttachPieceSource(j_decompress_ptr cinfo, const SourcePieces& Pieces) {
    GuardIfRun(reinterpret_cast<j_common_ptr>(cinfo),
               [&] { InstallSource(cinfo).pieces = &Pieces; });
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

}  // namespace jpegpic
