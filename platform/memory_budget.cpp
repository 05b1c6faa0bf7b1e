/*
 * Counts the bytes charged by all threads in one atomic and holds each charge against the current
 * limit. TMemoryCharge owns a share of that count and returns it on destruction.
 */
#include "platform/memory_budget.h"

#include <atomic>

#include "platform/exceptions.h"
#include "platform/limits.h"

namespace plat {

namespace {
std::atomic<std::uint64_t> inUse{0};
}  // namespace

std::uint64_t MemoryInUse() noexcept { return inUse.load(std::memory_order_relaxed); }

std::uint64_t MemoryLeft() noexcept {
    const std::uint64_t limit = CurrentLimits().MaxMemory;
    const std::uint64_t used = MemoryInUse();
    return used >= limit ? 0 : limit - used;
}

bool TryChargeMemory(std::uint64_t Bytes) noexcept {
    if (Bytes == 0) return true;
    const std::uint64_t limit = CurrentLimits().MaxMemory;
    std::uint64_t used = inUse.load(std::memory_order_relaxed);
    do {
        // A limit lowered below the use would make limit - used wrap, so that is tested first. A
        // failed exchange reloads used, and the test runs again.
        if (used > limit || Bytes > limit - used) return false;
    } while (!inUse.compare_exchange_weak(used, used + Bytes, std::memory_order_relaxed));
    return true;
}

void ReleaseMemory(std::uint64_t Bytes) noexcept {
    if (Bytes != 0) inUse.fetch_sub(Bytes, std::memory_order_relaxed);
}

TMemoryCharge& TMemoryCharge::operator=(TMemoryCharge&& Other) noexcept {
    if (this != &Other) {
        ReleaseMemory(bytes_);
        bytes_ = Other.bytes_;
        Other.bytes_ = 0;
    }
    return *this;
}

bool TMemoryCharge::TryResize(std::uint64_t Bytes) noexcept {
    if (Bytes > bytes_) {
        // Only the growth is charged: going from 100 to 150 asks for 50, and a refusal leaves
        // bytes_ at 100.
        if (!TryChargeMemory(Bytes - bytes_)) return false;
    } else {
        ReleaseMemory(bytes_ - Bytes);
    }
    bytes_ = Bytes;
    return true;
}

void TMemoryCharge::Resize(std::uint64_t Bytes) {
    if (!TryResize(Bytes)) OutOfMemoryError();
}

}  // namespace plat
