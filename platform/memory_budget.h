#pragma once
// The process's one memory budget (CurrentLimits().MaxMemory). Pixel blocks, the codec's working
// memory, compressed input and every buffer that grows with the input charge it before they
// allocate and give back what they free, so that together they stay within the limit whatever a
// file claims. A charge past the budget is refused with the platform's out-of-memory error,
// EOutOfMemory, before anything is allocated: a caller running several conversions on threads
// may recognise it and retry the file once it runs alone.
//
// Thread-safe: the count is one atomic; a charge either fits whole or changes nothing.
#include <cstdint>

namespace plat {

// Bytes charged now, by every thread.
std::uint64_t MemoryInUse() noexcept;
// What is left of the budget (0 when it is used up, or when the limit was lowered below the use).
std::uint64_t MemoryLeft() noexcept;
// Charges Bytes when they fit in what is left; false (and nothing charged) when not.
bool TryChargeMemory(std::uint64_t Bytes) noexcept;
// Gives back bytes charged earlier.
void ReleaseMemory(std::uint64_t Bytes) noexcept;

// A charge held for the lifetime of what it pays for. Movable, not copyable.
class TMemoryCharge {
public:
    TMemoryCharge() = default;
    // EOutOfMemory when Bytes do not fit.
    explicit TMemoryCharge(std::uint64_t Bytes) { Resize(Bytes); }
    ~TMemoryCharge() { ReleaseMemory(bytes_); }
    TMemoryCharge(TMemoryCharge&& Other) noexcept : bytes_(Other.bytes_) { Other.bytes_ = 0; }
    TMemoryCharge& operator=(TMemoryCharge&& Other) noexcept;
    TMemoryCharge(const TMemoryCharge&) = delete;
    TMemoryCharge& operator=(const TMemoryCharge&) = delete;

    // Charges or gives back the difference; EOutOfMemory (and the old charge kept) when more
    // does not fit.
    void Resize(std::uint64_t Bytes);
    // As Resize, false instead of the exception.
    bool TryResize(std::uint64_t Bytes) noexcept;
    std::uint64_t Bytes() const noexcept { return bytes_; }

private:
    std::uint64_t bytes_ = 0;
};

}  // namespace plat
