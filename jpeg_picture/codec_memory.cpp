// The codec's memory, charged to the process budget: our methods in the codec's memory manager
// charge each request before passing it on, and give a pool's charge back when it is freed.
// A refusal is the codec's own out-of-memory error, which becomes EOutOfMemory.
#include "jpeg_picture/internal/bridge_units.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include <jerror.h>

#include "platform/limits.h"
#include "platform/memory_budget.h"

namespace jpegpic {

namespace {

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

}  // namespace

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

}  // namespace jpegpic
