#include "platform/bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/memory_budget.h"
#include "platform/pixel_access.h"

namespace plat {

// A thread keeps the last large block it let go for the next one it maps (a batch converts one
// picture after another): clearing memory that is already in costs a fraction of faulting in
// fresh pages. A kept mapping longer than the next block is handed over whole (cutting it would
// make a batch of mixed sizes fault the difference in again at every larger picture); a shorter
// one is grown (mremap). A kept mapping is outside the memory budget, so the mappings kept by
// all threads together stay within kKeptAtMost (the budget's allowance for what it does not
// count); one handed over is charged whole to the block that takes it.
class TKeptMapping {
public:
    static constexpr std::size_t kKeptAtMost = std::size_t{64} << 20;
    TKeptMapping() = default;
    TKeptMapping(const TKeptMapping&) = delete;
    TKeptMapping& operator=(const TKeptMapping&) = delete;
    ~TKeptMapping() { Drop(); }
    void Keep(std::uint8_t* Block, std::size_t Length) {
        Drop();
        if (keptByAll_.fetch_add(Length, std::memory_order_relaxed) + Length > kKeptAtMost) {
            keptByAll_.fetch_sub(Length, std::memory_order_relaxed);
            munmap(Block, Length);
            return;
        }
        block_ = Block;
        length_ = Length;
    }
    // The kept mapping, at least Length long (its length into Length), or null; Used tells how
    // much of it held a block before (the rest is fresh, zeroed by the system).
    std::uint8_t* Take(std::size_t& Length, std::size_t& Used) {
        if (!block_) return nullptr;
        keptByAll_.fetch_sub(length_, std::memory_order_relaxed);
        std::uint8_t* block = std::exchange(block_, nullptr);
        Used = std::min(length_, Length);
        if (length_ < Length) {
            void* grown = mremap(block, length_, Length, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) {
                munmap(block, length_);
                return nullptr;
            }
            block = static_cast<std::uint8_t*>(grown);
        } else {
            Length = length_;
        }
        return block;
    }

private:
    void Drop() {
        if (!block_) return;
        munmap(std::exchange(block_, nullptr), length_);
        keptByAll_.fetch_sub(length_, std::memory_order_relaxed);
    }
    static inline std::atomic<std::size_t> keptByAll_{0};
    std::uint8_t* block_ = nullptr;
    std::size_t length_ = 0;
};

TKeptMapping& KeptMapping() {
    thread_local TKeptMapping kept;
    return kept;
}

// One zeroed block of rows plus one slack row, placed so that the address of row `height`
// (one past the last row in the row order) lies inside the block in either order.
//
// Large blocks are mapped on their own in ordinary 4 KiB pages, and a helper thread faults them
// in ahead of the code that fills them, from the block's end (a bottom-up picture's top row,
// which a decode fills first) towards its start. Huge pages (MADV_HUGEPAGE) made a decode twice
// as fast back-to-back but up to five times slower after the machine sat idle for a few seconds:
// each 2 MiB page may then need a synchronous compaction, or memory the host has taken back.
// Small pages cost the same in both cases, and the helper takes their faults off the filling
// thread. MADV_POPULATE_WRITE touches no content, so the helper and the filler never race; a
// kernel without it (before 5.14) simply leaves the faults to the filler.
// The sanitizer build keeps calloc so that the address checker still sees every pixel block, but
// for the largest ones (AllocateBlock).
struct DibPixels {
    std::uint8_t* block = nullptr;
    std::size_t bytes = 0;
    std::uint8_t* guarded = nullptr;  // start of a guarded mapping (sanitizer build), if any
    std::size_t mapped = 0;           // length of the mapping; 0 when the block came from calloc
    TMemoryCharge charge;             // the block's share of the process memory budget
    std::atomic<bool> stopFaulting{false};
    std::thread faulter;  // joined before the mapping goes
    DibPixels() = default;
    DibPixels(const DibPixels&) = delete;
    DibPixels& operator=(const DibPixels&) = delete;
    ~DibPixels() {
        stopFaulting.store(true, std::memory_order_relaxed);
        if (faulter.joinable()) faulter.join();
        if (guarded) {
            munmap(guarded, mapped);
        } else if (mapped > TKeptMapping::kKeptAtMost) {
            munmap(block, mapped);
        } else if (mapped) {
            KeptMapping().Keep(block, mapped);
        } else {
            std::free(block);
        }
    }
};

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define PLAT_PIXELS_CALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLAT_PIXELS_CALLOC 1
#endif
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it with EINVAL
#endif

[[maybe_unused]] constexpr std::size_t kMappedBlock = std::size_t{4} << 20;  // smaller ones: calloc
[[maybe_unused]] constexpr std::size_t kFaultStep = std::size_t{1} << 20;

// Faults the mapping in, a step at a time from its end, until it is all in or the block goes.
[[maybe_unused]] void FaultIn(DibPixels* Pixels) {
    std::size_t end = Pixels->mapped;
    while (end > 0 && !Pixels->stopFaulting.load(std::memory_order_relaxed)) {
        const std::size_t begin = end > kFaultStep ? end - kFaultStep : 0;
        if (madvise(Pixels->block + begin, end - begin, MADV_POPULATE_WRITE) != 0) return;
        end = begin;
    }
}

// Under the sanitizer a block of a gigabyte or more (a hostile header's one row of 2 GiB) is
// mapped between two inaccessible pages instead of calloc'd: the checker's bookkeeping of such a
// block (an eighth of its size in shadow memory written when it is made and twice when it goes)
// costs half a second, while the guard pages stop a run off either end as well. The block ends
// where the upper guard begins; below it lies less than a page of slack.
[[maybe_unused]] constexpr std::size_t kGuardedBlock = std::size_t{1} << 30;
[[maybe_unused]] constexpr std::size_t kGuard = 4096;

// A zeroed block of Bytes into Pixels.
void AllocateBlock(DibPixels& Pixels, std::size_t Bytes) {
    Pixels.charge.Resize(Bytes);
#ifdef PLAT_PIXELS_CALLOC
    if (Bytes >= kGuardedBlock) {
        const std::size_t length = (Bytes + kGuard - 1) & ~(kGuard - 1);
        void* p = mmap(nullptr, length + 2 * kGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) OutOfMemoryError();
        auto* base = static_cast<std::uint8_t*>(p);
        if (mprotect(base + kGuard, length, PROT_READ | PROT_WRITE) != 0) {
            munmap(p, length + 2 * kGuard);
            OutOfMemoryError();
        }
        Pixels.block = base + kGuard + (length - Bytes);
        Pixels.guarded = base;
        Pixels.mapped = length + 2 * kGuard;
        Pixels.bytes = Bytes;
        return;
    }
#else
    if (Bytes >= kMappedBlock) {
        const std::size_t length = (Bytes + 4095) & ~std::size_t{4095};
        std::size_t used = 0;
        if (length <= TKeptMapping::kKeptAtMost) {
            std::size_t keptLength = length;
            std::uint8_t* kept = KeptMapping().Take(keptLength, used);
            // A longer mapping handed over is resident whole: charged whole, or not taken.
            if (kept && keptLength > Bytes && !Pixels.charge.TryResize(keptLength)) {
                munmap(kept, keptLength);
                kept = nullptr;
            }
            if (kept) {
                std::memset(kept, 0, std::min(used, Bytes));
                Pixels.block = kept;
                Pixels.mapped = keptLength;
                Pixels.bytes = Bytes;
                return;
            }
        }
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            Pixels.block = static_cast<std::uint8_t*>(p);
            Pixels.mapped = length;
            Pixels.bytes = Bytes;
            try {
                Pixels.faulter = std::thread(FaultIn, &Pixels);
            } catch (const std::system_error&) {
                // No thread to spare: the filler takes the faults itself.
            }
            return;
        }
    }
#endif
    Pixels.block = static_cast<std::uint8_t*>(std::calloc(Bytes, 1));
    if (Pixels.block == nullptr) OutOfMemoryError();
    Pixels.bytes = Bytes;
}

std::atomic<std::uint64_t> nextImageId{1};

bool IsIndexed(TPixelFormat Format) {
    return Format == pf1bit || Format == pf4bit || Format == pf8bit;
}

// At most 2^31 - 1 pixels of at most 32 bits: the result fits 64 bits with room to spare.
std::ptrdiff_t RowBytesFor(int Width, int Bits) {
    return (std::ptrdiff_t{Width} * Bits + 31) / 32 * 4;
}

// Every pixel block is made here, and only here, after the pixel-memory check.
std::shared_ptr<DibPixels> AllocatePixels(std::uint64_t Bytes) {
    CheckPixelMemory(Bytes);
    if (Bytes > SIZE_MAX) OutOfMemoryError();
    auto pixels = std::make_shared<DibPixels>();
    AllocateBlock(*pixels, static_cast<std::size_t>(Bytes));
    return pixels;
}

// The block for Height rows of that format and one slack row; none for an empty size.
std::shared_ptr<DibPixels> AllocatePixels(int Width, int Height, TPixelFormat Format) {
    if (Width <= 0 || Height <= 0) return nullptr;
    return AllocatePixels(static_cast<std::uint64_t>(RowBytesFor(Width, BitsPerPixel(Format))) *
                          (static_cast<std::uint64_t>(Height) + 1));
}

std::vector<PALETTEENTRY> DefaultEntries(TPixelFormat Format) {
    if (Format == pf1bit) return {{0, 0, 0, 0}, {255, 255, 255, 0}};
    if (Format == pf4bit)
        return {{0, 0, 0, 0},       {128, 0, 0, 0},   {0, 128, 0, 0},   {128, 128, 0, 0},
                {0, 0, 128, 0},     {128, 0, 128, 0}, {0, 128, 128, 0}, {128, 128, 128, 0},
                {192, 192, 192, 0}, {255, 0, 0, 0},   {0, 255, 0, 0},   {255, 255, 0, 0},
                {0, 0, 255, 0},     {255, 0, 255, 0}, {0, 255, 255, 0}, {255, 255, 255, 0}};
    return {};
}

HPALETTE DefaultPalette(TPixelFormat Format) {
    if (Format == pf8bit) return CreateHalftonePalette(0);
    auto entries = DefaultEntries(Format);
    if (entries.empty()) return 0;
    LOGPALETTE log{};
    log.palVersion = 0x300;
    log.palNumEntries = static_cast<std::uint16_t>(entries.size());
    std::copy(entries.begin(), entries.end(), log.palPalEntry);
    return CreatePalette(&log);
}

struct Masks {
    pixels::MaskChannel r, g, b;
    explicit Masks(const TBitFields& F) : r(F.Red), g(F.Green), b(F.Blue) {}
};

// Blue, green, red triples for every index; indices past the palette's end are black.
struct ColourTable {
    std::uint8_t bgr[256][4] = {};
    unsigned count = 0;
    explicit ColourTable(HPALETTE Palette, TPixelFormat Format) {
        PALETTEENTRY e[256];
        count = Palette ? GetPaletteEntries(Palette, 0, 256, e) : 0;
        if (count == 0) {
            auto d = DefaultEntries(Format);
            count = static_cast<unsigned>(d.size());
            std::copy(d.begin(), d.end(), e);
        }
        for (unsigned i = 0; i < count; ++i) {
            bgr[i][0] = e[i].peBlue;
            bgr[i][1] = e[i].peGreen;
            bgr[i][2] = e[i].peRed;
        }
    }
};

// Converts pixels of any format to blue, green, red bytes.
class RowDecoder {
public:
    RowDecoder(TPixelFormat Format, HPALETTE Palette, const TBitFields& Fields)
        : format_(Format), bits_(BitsPerPixel(Format)), table_(Palette, Format), masks_(Fields) {}

    // Pixels X0 .. X0 + Count - 1 of the row S into D, three bytes each from D's start.
    void operator()(const std::uint8_t* S, std::uint8_t* D, std::ptrdiff_t X0,
                    std::ptrdiff_t Count) const {
        switch (format_) {
            case pf1bit:
            case pf4bit:
                for (std::ptrdiff_t x = 0; x < Count; ++x)
                    Put(D, x, pixels::IndexAt(S, X0 + x, bits_));
                break;
            case pf8bit: {
                // One table look-up per pixel, no branches: four-byte stores for all but the last
                // pixel, whose fourth byte would fall past the output.
                const std::uint8_t* s = S + X0;
                std::ptrdiff_t x = 0;
                for (; x + 1 < Count; ++x) std::memcpy(D + 3 * x, table_.bgr[s[x]], 4);
                if (x < Count) std::memcpy(D + 3 * x, table_.bgr[s[x]], 3);
                break;
            }
            case pf16bit:
            case pf32bit:
                for (std::ptrdiff_t x = 0; x < Count; ++x)
                    PutMasked(D, x, pixels::WordAt(S, X0 + x, bits_));
                break;
            default: std::memcpy(D, S + 3 * X0, static_cast<std::size_t>(Count) * 3); break;
        }
    }

    TRGB Pixel(const std::uint8_t* S, std::ptrdiff_t X) const {
        std::uint8_t bgr[4];
        (*this)(S, bgr, X, 1);
        return {bgr[2], bgr[1], bgr[0]};
    }

private:
    void Put(std::uint8_t* D, std::ptrdiff_t X, unsigned Index) const {
        std::memcpy(D + 3 * X, table_.bgr[Index], 3);
    }
    void PutMasked(std::uint8_t* D, std::ptrdiff_t X, std::uint32_t Word) const {
        D[3 * X] = masks_.b(Word);
        D[3 * X + 1] = masks_.g(Word);
        D[3 * X + 2] = masks_.r(Word);
    }

    TPixelFormat format_;
    int bits_;
    ColourTable table_;
    Masks masks_;
};

// Nearest palette entry (squared distance, lowest index on ties), with a small cache because
// pictures repeat colours.
class NearestIndex {
public:
    explicit NearestIndex(HPALETTE Palette) {
        PALETTEENTRY e[256];
        count_ = GetPaletteEntries(Palette, 0, 256, e);
        for (unsigned i = 0; i < count_; ++i) entries_[i] = e[i];
        for (auto& slot : cache_) slot.key = ~0u;
    }
    std::uint8_t operator()(std::uint8_t B, std::uint8_t G, std::uint8_t R) {
        std::uint32_t key = (std::uint32_t{R} << 16) | (std::uint32_t{G} << 8) | B;
        auto& slot = cache_[(key * 2654435761u) >> 20];
        if (slot.key == key) return slot.index;
        int best = 0;
        int bestDistance = 1 << 30;
        for (unsigned i = 0; i < count_; ++i) {
            int dr = int(entries_[i].peRed) - R, dg = int(entries_[i].peGreen) - G,
                db = int(entries_[i].peBlue) - B;
            int distance = dr * dr + dg * dg + db * db;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = static_cast<int>(i);
            }
        }
        slot = {key, static_cast<std::uint8_t>(best)};
        return slot.index;
    }

private:
    struct Slot {
        std::uint32_t key;
        std::uint8_t index;
    };
    PALETTEENTRY entries_[256] = {};
    unsigned count_ = 0;
    Slot cache_[4096];
};

std::uint8_t ScaleDown(std::uint8_t v, unsigned Max) {
    return static_cast<std::uint8_t>((v * Max + 127) / 255);
}

// Writes Count pixels of blue, green, red bytes from S as pixels X0 .. X0 + Count - 1 of the row
// D in the target format. D starts zeroed; X0 is a multiple of 8 for 1- and 4-bit targets.
void EncodeRow(const std::uint8_t* S, std::uint8_t* D, std::ptrdiff_t X0, std::ptrdiff_t Count,
               TPixelFormat Format, NearestIndex* Nearest) {
    switch (Format) {
        case pf8bit:
            for (std::ptrdiff_t x = 0; x < Count; ++x)
                D[X0 + x] = (*Nearest)(S[3 * x], S[3 * x + 1], S[3 * x + 2]);
            break;
        case pf4bit:
            for (std::ptrdiff_t x = 0; x < Count; ++x) {
                const unsigned index = (*Nearest)(S[3 * x], S[3 * x + 1], S[3 * x + 2]);
                const std::ptrdiff_t at = X0 + x;
                D[at >> 1] = static_cast<std::uint8_t>(D[at >> 1] | (index << ((at & 1) ? 0 : 4)));
            }
            break;
        case pf1bit:
            for (std::ptrdiff_t x = 0; x < Count; ++x) {
                const unsigned index = (*Nearest)(S[3 * x], S[3 * x + 1], S[3 * x + 2]);
                const std::ptrdiff_t at = X0 + x;
                D[at >> 3] = static_cast<std::uint8_t>(D[at >> 3] | (index << (7 - (at & 7))));
            }
            break;
        case pf16bit:
            for (std::ptrdiff_t x = 0; x < Count; ++x) {
                const unsigned p = (unsigned{ScaleDown(S[3 * x + 2], 31)} << 10) |
                                   (unsigned{ScaleDown(S[3 * x + 1], 31)} << 5) |
                                   ScaleDown(S[3 * x], 31);
                PutLe16(D + 2 * (X0 + x), p);
            }
            break;
        case pf32bit:
            for (std::ptrdiff_t x = 0; x < Count; ++x) {
                std::uint8_t* d = D + 4 * (X0 + x);
                d[0] = S[3 * x];
                d[1] = S[3 * x + 1];
                d[2] = S[3 * x + 2];
                d[3] = 0;
            }
            break;
        default: std::memcpy(D + 3 * X0, S, static_cast<std::size_t>(Count) * 3); break;
    }
}

[[noreturn]] void ScanLineError() { throw EInvalidGraphicOperation(msg::SScanLine); }

}  // namespace

int BitsPerPixel(TPixelFormat Format) {
    switch (Format) {
        case pf1bit: return 1;
        case pf4bit: return 4;
        case pf8bit: return 8;
        case pf16bit: return 16;
        case pf24bit: return 24;
        case pf32bit: return 32;
        default: return 0;
    }
}

TBitFields DefaultBitFields(TPixelFormat Format) {
    if (Format == pf16bit) return {0x7C00, 0x03E0, 0x001F, 0};
    if (Format == pf32bit) return {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
    return {};
}

// ---------------------------------------------------------------- TBitmap

TBitmap::TBitmap() { Touch(); }

TBitmap::~TBitmap() {
    if (palette_ != 0) DeleteObject(palette_);
}

void TBitmap::Touch() { imageId_ = nextImageId.fetch_add(1, std::memory_order_relaxed); }

void TBitmap::Detach() {
    if (!pixels_ || pixels_.use_count() == 1) return;
    auto copy = AllocatePixels(pixels_->bytes);
    std::memcpy(copy->block, pixels_->block, pixels_->bytes);
    pixels_ = std::move(copy);
}

void TBitmap::Assign(TPersistent* Source) {
    if (Source == nullptr) {
        pixels_.reset();
        width_ = height_ = 0;
        Touch();
        Changed(this);
        return;
    }
    auto* source = dynamic_cast<TBitmap*>(Source);
    if (source == nullptr) {
        TGraphic::Assign(Source);
        return;
    }
    if (source == this) return;
    HPALETTE palette = CopyPalette(source->palette_);
    pixels_ = source->pixels_;
    width_ = source->width_;
    height_ = source->height_;
    format_ = source->format_;
    topDown_ = source->topDown_;
    bitFields_ = source->bitFields_;
    if (palette_ != 0) DeleteObject(palette_);
    palette_ = palette;
    PaletteModified = palette_ != 0;
    Touch();
    Changed(this);
}

std::ptrdiff_t TBitmap::RowBytes() const { return RowBytesFor(width_, BitsPerPixel(format_)); }

std::ptrdiff_t TBitmap::RowDistance() const { return topDown_ ? RowBytes() : -RowBytes(); }

std::uint8_t* TBitmap::RowIn(std::uint8_t* Block, std::ptrdiff_t Stride, int Rows, bool TopDown,
                             int Y) {
    // Bottom-up: slack row first, then the bottom row; top-down: rows from the top, slack last.
    const std::ptrdiff_t index = TopDown ? std::ptrdiff_t{Y} : std::ptrdiff_t{Rows} - Y;
    return Block + index * Stride;
}

const std::uint8_t* TBitmap::ScanLine(int Y) const {
    if (Y < 0 || Y > height_) ScanLineError();
    if (!pixels_) return nullptr;
    return RowIn(pixels_->block, RowBytes(), height_, topDown_, Y);
}

std::uint8_t* TBitmap::ScanLine(int Y) {
    if (Y < 0 || Y > height_) ScanLineError();
    Detach();
    Touch();
    return const_cast<std::uint8_t*>(static_cast<const TBitmap*>(this)->ScanLine(Y));
}

void TBitmap::Allocate(int NewWidth, int NewHeight, TPixelFormat Format, bool TopDown) {
    if (NewWidth < 0 || NewHeight < 0) ScanLineError();
    if (Format == pfDevice) Format = pf24bit;
    auto pixels = AllocatePixels(NewWidth, NewHeight, Format);
    pixels_ = std::move(pixels);
    width_ = NewWidth;
    height_ = NewHeight;
    if (IsIndexed(Format)) {
        if (palette_ == 0) palette_ = DefaultPalette(Format);
    } else if (palette_ != 0) {
        DeleteObject(palette_);
        palette_ = 0;
    }
    format_ = Format;
    topDown_ = TopDown;
    bitFields_ = DefaultBitFields(Format);
    Touch();
}

void TBitmap::SetSize(int NewWidth, int NewHeight) {
    NewWidth = std::max(NewWidth, 0);
    NewHeight = std::max(NewHeight, 0);
    if (NewWidth == width_ && NewHeight == height_) return;
    TPixelFormat format = format_ == pfDevice ? pf24bit : format_;
    auto pixels = AllocatePixels(NewWidth, NewHeight, format);
    if (pixels && pixels_) {
        // Keep the overlapping top-left part, in the same row order.
        const int bits = BitsPerPixel(format);
        const std::ptrdiff_t newRb = RowBytesFor(NewWidth, bits);
        const std::uint64_t keepBits =
            static_cast<std::uint64_t>(std::min(width_, NewWidth)) * static_cast<unsigned>(bits);
        const std::size_t wholeBytes = static_cast<std::size_t>(keepBits / 8);
        const unsigned restBits = static_cast<unsigned>(keepBits % 8);
        for (int y = 0; y < std::min(height_, NewHeight); ++y) {
            const std::uint8_t* s = static_cast<const TBitmap*>(this)->ScanLine(y);
            std::uint8_t* d = RowIn(pixels->block, newRb, NewHeight, topDown_, y);
            std::memcpy(d, s, wholeBytes);
            if (restBits != 0)
                d[wholeBytes] = static_cast<std::uint8_t>(s[wholeBytes] & (0xFF00u >> restBits));
        }
    }
    pixels_ = std::move(pixels);
    width_ = NewWidth;
    height_ = NewHeight;
    if (format_ == pfDevice) {
        format_ = pf24bit;
        bitFields_ = {};
    }
    if (IsIndexed(format_) && palette_ == 0) palette_ = DefaultPalette(format_);
    Touch();
    Changed(this);
}

void TBitmap::SetWidth(int Value) { SetSize(Value, height_); }
void TBitmap::SetHeight(int Value) { SetSize(width_, Value); }

void TBitmap::SetBitFields(const TBitFields& Fields) {
    bitFields_ = Fields;
    Touch();
}

void TBitmap::SetPalette(HPALETTE Value) {
    if (Value == palette_) return;
    if (palette_ != 0) DeleteObject(palette_);
    palette_ = Value;
    PaletteModified = true;
    Touch();
    Changed(this);
}

HPALETTE TBitmap::ReleasePalette() {
    HPALETTE palette = palette_;
    palette_ = 0;
    Touch();
    return palette;
}

void TBitmap::SetPixelFormat(TPixelFormat Format) {
    if (Format == format_) return;
    if (Format == pfDevice) {
        if (GetEmpty()) {
            format_ = pfDevice;
            return;
        }
        Format = pf24bit;
        if (Format == format_) return;
    }
    // The palette the indexed target will hold: the current one when it fits, else the default.
    HPALETTE newPalette = 0;
    if (IsIndexed(Format)) {
        unsigned entries = palette_ ? GetPaletteEntries(palette_, 0, 0, nullptr) : 0;
        if (palette_ != 0 && IsIndexed(format_) && entries <= (1u << BitsPerPixel(Format)))
            newPalette = CopyPalette(palette_);
        else newPalette = DefaultPalette(Format);
    }
    struct PaletteGuard {
        HPALETTE h;
        ~PaletteGuard() {
            if (h) DeleteObject(h);
        }
    } guard{newPalette};

    if (!GetEmpty()) {
        auto pixels = AllocatePixels(width_, height_, Format);
        const std::ptrdiff_t newRb = RowBytesFor(width_, BitsPerPixel(Format));
        RowDecoder decode(format_ == pfDevice ? pf24bit : format_, palette_, bitFields_);
        std::unique_ptr<NearestIndex> nearest;
        if (IsIndexed(Format)) nearest = std::make_unique<NearestIndex>(newPalette);
        // Rows go through the blue, green, red form a piece at a time, so that the buffer stays
        // small however wide the picture is; pieces start on whole bytes of 1- and 4-bit rows.
        constexpr std::ptrdiff_t kPiece = 4096;
        const std::ptrdiff_t width = width_;
        std::vector<std::uint8_t> bgr(
            Format == pf24bit ? 0 : static_cast<std::size_t>(std::min(width, kPiece)) * 3);
        for (int y = 0; y < height_; ++y) {
            const std::uint8_t* s = static_cast<const TBitmap*>(this)->ScanLine(y);
            std::uint8_t* d = RowIn(pixels->block, newRb, height_, topDown_, y);
            if (Format == pf24bit) {
                decode(s, d, 0, width);
                continue;
            }
            for (std::ptrdiff_t x = 0; x < width; x += kPiece) {
                const std::ptrdiff_t n = std::min(kPiece, width - x);
                decode(s, bgr.data(), x, n);
                EncodeRow(bgr.data(), d, x, n, Format, nearest.get());
            }
        }
        pixels_ = std::move(pixels);
    }
    if (palette_ != 0) DeleteObject(palette_);
    palette_ = guard.h;
    guard.h = 0;
    format_ = Format;
    bitFields_ = DefaultBitFields(Format);
    PaletteModified = true;
    Touch();
    Changed(this);
}

TRGB TBitmap::PixelRGB(int X, int Y) const {
    if (X < 0 || X >= width_ || Y < 0 || Y >= height_) ScanLineError();
    RowDecoder decode(format_, palette_, bitFields_);
    return decode.Pixel(ScanLine(Y), X);
}

void TBitmap::Draw(TCanvas* ACanvas, const TRect& Rect) {
    if (ACanvas != nullptr) ACanvas->DrawBitmap(Rect, *this);
}

void TBitmap::SaveToClipboardFormat(std::uint16_t& Format, THandle& Data, HPALETTE& Palette) {
    Format = CF_BITMAP;
    Data = clipboard::Put(*this);
    // The palette travels inside the kept copy, which owns it: no handle for the caller to free.
    Palette = 0;
}

void TBitmap::LoadFromClipboardFormat(std::uint16_t Format, THandle Data, HPALETTE Palette) {
    if (Format != CF_BITMAP) throw EInvalidGraphic(msg::SInvalidBitmap);
    clipboard::Get(Data, *this);
    if (Palette != 0 && IsPalette(Palette)) SetPalette(CopyPalette(Palette));
}

// ---------------------------------------------------------------- clipboard

namespace clipboard {

namespace {
struct Slot {
    std::unique_ptr<TBitmap> bitmap;
    THandle handle = 0;
    THandle next = 1;
};
Slot& TheSlot() {
    // The palette table must outlive the kept bitmap: make sure it exists first.
    (void)LivePaletteCount();
    static Slot slot;
    return slot;
}
}  // namespace

THandle Put(const TBitmap& Bitmap) {
    auto& slot = TheSlot();
    auto kept = std::make_unique<TBitmap>();
    kept->Assign(const_cast<TBitmap*>(&Bitmap));
    slot.bitmap = std::move(kept);
    slot.handle = slot.next++;
    return slot.handle;
}

void Get(THandle Data, TBitmap& Target) {
    auto& slot = TheSlot();
    if (Data == 0 || Data != slot.handle || !slot.bitmap)
        throw EInvalidGraphic(msg::SInvalidBitmap);
    Target.Assign(slot.bitmap.get());
}

void Clear() {
    auto& slot = TheSlot();
    slot.bitmap.reset();
    slot.handle = 0;
}

}  // namespace clipboard

}  // namespace plat
