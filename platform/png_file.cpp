// PNG data through libpng, with libpng's errors kept inside its C frames: libpng reports a fatal
// error by calling OnError, which must not return; it jumps back to the guard of the step that
// called libpng. Every step and callback that libpng's frames can be left from runs only C calls
// on plain data, so that the jump skips no destructor and no C++ exception ever passes through
// libpng.
#include "platform/png_file.h"

#include <png.h>

#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/exceptions.h"
#include "platform/memory_budget.h"

namespace plat::png {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Ancillary chunks (texts, profiles) are never needed to show the picture; one larger than this
// is dropped rather than allocated.
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t{1} << 22;
// libpng asks for pixel data in pieces of this size, and data that ends early loses at most its
// last piece: small, so that a cut picture keeps almost every row its data holds.
constexpr std::size_t kPixelDataPiece = 64;

std::uint32_t Be32(const std::uint8_t* P) {
    return std::uint32_t{P[0]} << 24 | std::uint32_t{P[1]} << 16 | std::uint32_t{P[2]} << 8 | P[3];
}

// One decode, as plain data: libpng's callbacks reach it through their pointers, and a jump out
// of libpng leaves it intact for the C++ code around the guards.
struct Run {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::jmp_buf* jump = nullptr;
    bool ranOut = false;       // the data ended before libpng had what it asked for
    bool outOfMemory = false;  // an allocation did not fit in the budget, or failed
    png_uint_32 width = 0, height = 0;
    png_size_t rowBytes = 0;
    int passes = 1;
    png_bytep* rows = nullptr;
    std::int64_t rowsDone = 0;  // rows of the last pass complete
};

// Each allocation carries its size in front, so that freeing gives its charge back.
constexpr std::size_t kPrefix = alignof(std::max_align_t);
static_assert(kPrefix >= sizeof(std::size_t));

png_voidp Allocate(png_structp Png, png_alloc_size_t Bytes) noexcept {
    auto* run = static_cast<Run*>(png_get_mem_ptr(Png));
    void* block = nullptr;
    if (Bytes <= SIZE_MAX - kPrefix && TryChargeMemory(Bytes + kPrefix)) {
        block = std::malloc(Bytes + kPrefix);
        if (!block) ReleaseMemory(Bytes + kPrefix);
    }
    if (!block) {
        if (run) run->outOfMemory = true;
        return nullptr;
    }
    const std::size_t size = Bytes;
    std::memcpy(block, &size, sizeof size);
    return static_cast<unsigned char*>(block) + kPrefix;
}

void Free(png_structp, png_voidp Pointer) noexcept {
    if (!Pointer) return;
    unsigned char* block = static_cast<unsigned char*>(Pointer) - kPrefix;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    std::free(block);
    ReleaseMemory(size + kPrefix);
}

// Leaves libpng for the guard of the current step. Without one libpng was called outside a
// guard, which is a bug: stop rather than return into libpng.
[[noreturn]] void OnError(png_structp Png, png_const_charp) noexcept {
    auto* run = static_cast<Run*>(png_get_error_ptr(Png));
    if (!run || !run->jump) std::terminate();
    // The one way out of libpng's frames on an error; no destructor is skipped (see the top).
    std::longjmp(*run->jump, 1);  // NOLINT(cert-err52-cpp): reviewed, docs/architecture.md
}

void OnWarning(png_structp, png_const_charp) noexcept {}

void OnRead(png_structp Png, png_bytep Out, png_size_t Count) noexcept {
    auto* run = static_cast<Run*>(png_get_io_ptr(Png));
    if (Count > run->size - run->pos) {
        run->ranOut = true;
        png_error(Png, "the data ends early");
    }
    std::memcpy(Out, run->data + run->pos, Count);
    run->pos += Count;
}

// Runs one step of libpng calls; false when libpng failed in it. This frame holds nothing but
// the jump buffer and what the step cannot change.
bool Guarded(Run& R, void (*Step)(Run&)) noexcept {
    std::jmp_buf here;
    R.jump = &here;
    // The guard every libpng call goes through; this frame owns nothing with a destructor.
    if (setjmp(here) == 0) {  // NOLINT(cert-err52-cpp): reviewed, docs/architecture.md
        Step(R);
        R.jump = nullptr;
        return true;
    }
    R.jump = nullptr;
    return false;
}

// The steps: C calls on plain data only.
void Create(Run& R) {
    R.png =
        png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &R, OnError, OnWarning, &R, Allocate, Free);
    if (R.png) R.info = png_create_info_struct(R.png);
}

// The header, and the transforms that give every kind of PNG as 8-bit blue, green, red, alpha.
void ReadInfo(Run& R) {
    png_set_read_fn(R.png, &R, OnRead);
    png_set_chunk_malloc_max(R.png, kMaxChunkBytes);
    png_set_compression_buffer_size(R.png, kPixelDataPiece);
    png_set_keep_unknown_chunks(R.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_read_info(R.png, R.info);
    R.width = png_get_image_width(R.png, R.info);
    R.height = png_get_image_height(R.png, R.info);
    png_set_expand(R.png);
    png_set_strip_16(R.png);
    png_set_gray_to_rgb(R.png);
    png_set_add_alpha(R.png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(R.png);
    R.passes = png_set_interlace_handling(R.png);
    png_read_update_info(R.png, R.info);
    R.rowBytes = png_get_rowbytes(R.png, R.info);
}

void ReadRows(Run& R) {
    for (int pass = 0; pass < R.passes; ++pass) {
        for (png_uint_32 y = 0; y < R.height; ++y) {
            png_read_row(R.png, R.rows[y], nullptr);
            if (pass == R.passes - 1) R.rowsDone = std::int64_t{y} + 1;
        }
    }
}

// Owns libpng's two structures for one decode.
class Reader {
public:
    Reader(const std::uint8_t* Data, std::size_t Size) {
        run_.data = Data;
        run_.size = Size;
    }
    ~Reader() {
        if (run_.png) png_destroy_read_struct(&run_.png, run_.info ? &run_.info : nullptr, nullptr);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Run& run() { return run_; }

private:
    Run run_;
};

[[noreturn]] void Failed(const Run& R, const char* Message) {
    if (R.outOfMemory) OutOfMemoryError();
    throw EInvalidGraphic(Message);
}

}  // namespace

bool IsPng(const std::uint8_t* Data, std::size_t Size) {
    return Size >= sizeof kSignature && std::memcmp(Data, kSignature, sizeof kSignature) == 0;
}

std::optional<Header> ReadHeader(const std::uint8_t* Data, std::size_t Size) {
    // The signature, then the header chunk: length 13, "IHDR", width, height, depth, colour type.
    if (Size < 8 + 8 + 13 || !IsPng(Data, Size)) return std::nullopt;
    const std::uint8_t* h = Data + 8;
    if (Be32(h) != 13 || std::memcmp(h + 4, "IHDR", 4) != 0) return std::nullopt;
    const std::uint32_t w = Be32(h + 8), ht = Be32(h + 12);
    const int depth = h[16], colour = h[17];
    if (w == 0 || ht == 0 || w > INT_MAX || ht > INT_MAX) return std::nullopt;
    int channels = 0;
    bool depthOk = false;
    switch (colour) {
        case 0:  // gray
            channels = 1;
            depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
            break;
        case 3:  // palette
            channels = 1;
            depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8;
            break;
        case 2: channels = 3; break;  // RGB
        case 4: channels = 2; break;  // gray and alpha
        case 6: channels = 4; break;  // RGBA
        default: return std::nullopt;
    }
    if (colour == 2 || colour == 4 || colour == 6) depthOk = depth == 8 || depth == 16;
    if (!depthOk) return std::nullopt;
    return Header{static_cast<int>(w), static_cast<int>(ht), depth * channels};
}

std::int64_t Decode(const std::uint8_t* Data, std::size_t Size, TBitmap& Out, const char* Message) {
    Reader reader(Data, Size);
    Run& r = reader.run();
    if (!Guarded(r, Create) || !r.png || !r.info) {
        r.outOfMemory = true;
        Failed(r, Message);
    }
    if (!Guarded(r, ReadInfo)) Failed(r, Message);
    if (r.width == 0 || r.height == 0 || r.width > INT_MAX || r.height > INT_MAX ||
        r.rowBytes != std::size_t{4} * r.width)
        throw EInvalidGraphic(Message);

    // The pixels are charged to the budget (and checked against the pixel limit) before any row
    // is decoded; libpng's own buffers were charged as it made them.
    Out.Allocate(static_cast<int>(r.width), static_cast<int>(r.height), pf32bit, false);
    Out.SetBitFields({0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u});
    std::vector<png_bytep> rows(r.height);
    for (png_uint_32 y = 0; y < r.height; ++y) rows[y] = Out.ScanLine(static_cast<int>(y));
    r.rows = rows.data();
    // Data that ends early keeps the rows it gave, as a cut BMP does; any other failure refuses.
    if (!Guarded(r, ReadRows) && (r.outOfMemory || !r.ranOut)) Failed(r, Message);
    return r.rowsDone;
}

}  // namespace plat::png
