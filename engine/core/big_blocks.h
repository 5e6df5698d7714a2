// Film-size blocks.
//
// Copies and zero fills are spread over parallel_for, so a big block is
// neither written nor first faulted by one thread alone. Below
// kParallelBytesMin, or on a thread already inside a parallel_for call
// (calls are never nested), they are a plain memcpy / memset.
//
// While a separation run is going (a BlockReuseRun is alive on any thread),
// blocks of kReuseBytesMin and more that are given back through block_free
// are kept, up to kReuseBytesMax in all, and block_alloc hands a kept block
// of exactly the asked size to its next caller instead of mapping, faulting
// and unmapping a fresh one. The blocks of a run are film planes of a few
// sizes (GrowArray capacities are 8 * 2^k elements, block_size_class rounds
// other buffers to the same classes), so most asks find one. A run may keep
// less (BlockReuseRun's limit): a run that the free memory barely holds
// keeps nothing, so that idle blocks never push it past what is free. When
// the last run ends the kept blocks are released: between runs nothing is
// held.
// Every call is thread-safe and a kept block goes to exactly one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/core/parallel.h"

// The allocation policy of the engine, which every allocation goes through
// (the blocks below, GrowArray, the kernels' buffers): a failed allocation
// ends the process, since the engine has no out-of-memory path.
[[noreturn]] inline void grow_out_of_memory() {
    std::fputs("out of memory\n", stderr);
    std::abort();
}

inline void* checked_malloc(size_t bytes) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) grow_out_of_memory();
    return p;
}

inline void* checked_calloc(size_t count, size_t size) {
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p) grow_out_of_memory();
    return p;
}

// Blocks from this size up are copied and zeroed in parallel.
constexpr size_t kParallelBytesMin = size_t(8) << 20;

// Blocks from this size up are kept for reuse during a run.
constexpr size_t kReuseBytesMin = size_t(16) << 20;
// The most bytes kept at once.
constexpr size_t kReuseBytesMax = size_t(1) << 30;

// A block of `bytes` whose first zero_bytes (<= bytes) are zero: a kept
// block when one of that size is free (zeroed in parallel), otherwise a
// fresh one (calloc when anything must be zero, so big blocks arrive as
// untouched zero pages). Allocation failure ends the process.
void* block_alloc(size_t bytes, size_t zero_bytes);

// Gives back p (null is ignored), a malloc block of at least `bytes`: kept
// for reuse during a run when it is big enough and room is left, freed
// otherwise.
void block_free(void* p, size_t bytes);

// `bytes` rounded up to a power of two from kReuseBytesMin up (smaller
// sizes unchanged): the size to ask for a buffer that should share kept
// blocks with arrays of about its size.
size_t block_size_class(size_t bytes);

// An uninitialised buffer of `bytes` in its size class, for raw planes
// that share kept blocks with the arrays; give it back with plane_free and
// the same byte count.
void* plane_alloc(size_t bytes);
void plane_free(void* p, size_t bytes);

// Bytes kept for reuse right now.
size_t block_kept_bytes();

// Marks a separation run on this thread for its lifetime; runs on several
// threads may overlap, and the kept blocks are released when the last ends.
// While it lasts, at most keep_at_most bytes are kept (the least limit of the
// runs going on; a block past it is freed at once).
struct BlockReuseRun {
    explicit BlockReuseRun(size_t keep_at_most = kReuseBytesMax);
    ~BlockReuseRun();
    BlockReuseRun(const BlockReuseRun&) = delete;
    BlockReuseRun& operator=(const BlockReuseRun&) = delete;
};

// True when a block of this size is done on the calling thread.
bool parallel_bytes_serial(size_t bytes);

// memcpy(dst, src, bytes) for blocks that do not overlap.
void parallel_bytes_copy(void* dst, const void* src, size_t bytes);

// memset(dst, 0, bytes).
void parallel_bytes_zero(void* dst, size_t bytes);

// memset(dst, value, bytes).
void parallel_bytes_fill(void* dst, uint8_t value, size_t bytes);

// dst[0..n) = value.
template <typename T>
void parallel_fill(T* dst, T value, int64_t n) {
    if (parallel_bytes_serial(static_cast<size_t>(n) * sizeof(T))) {
        for (int64_t i = 0; i < n; ++i) dst[i] = value;
        return;
    }
    constexpr int64_t kRun = 16384;  // elements per parallel_for item
    parallel_for_each(static_cast<int32_t>((n + kRun - 1) / kRun), [&](int32_t b, int32_t e) {
        for (int64_t i = b * kRun, end = n < e * kRun ? n : e * kRun; i < end; ++i) dst[i] = value;
    });
}
