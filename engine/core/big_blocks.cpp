#include "engine/core/big_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/core/parallel.h"

namespace {

// Pieces of a block dealt to parallel_for: small enough that a block of
// kParallelBytesMin makes enough items to go parallel at all.
constexpr size_t kPiece = size_t(64) << 10;

// f(offset, length) over the block's pieces, on parallel_for.
template <typename F>
void each_piece(size_t bytes, F&& f) {
    // Rounds up, so the last piece may be short: 100 KiB makes two pieces, of 64 and 36 KiB.
    const int32_t pieces = static_cast<int32_t>((bytes + kPiece - 1) / kPiece);
    parallel_for_each(pieces, [&](int32_t b, int32_t e) {
        const size_t off = size_t(b) * kPiece;
        f(off, std::min(bytes, size_t(e) * kPiece) - off);
    });
}

// The kept blocks: a handful of film planes, searched newest first.
struct Kept {
    void* p;
    size_t bytes;
};
constexpr int32_t kKeptSlots = 64;

struct Keeper {
    std::mutex m;
    Kept blocks[kKeptSlots];
    int32_t count = 0;
    size_t bytes = 0;
    int32_t runs = 0;
    size_t limit = kReuseBytesMax;  // the least limit of the runs going on
};

Keeper& keeper() {
    static Keeper k;
    return k;
}

// A kept block of exactly `bytes`, taken out of the keeper, or null.
void* take_kept(size_t bytes) {
    Keeper& k = keeper();
    std::lock_guard<std::mutex> lock(k.m);
    for (int32_t i = k.count - 1; i >= 0; --i) {
        if (k.blocks[i].bytes != bytes) continue;
        void* p = k.blocks[i].p;
        // The last entry fills the hole, which keeps the list dense without shifting.
        k.blocks[i] = k.blocks[--k.count];
        k.bytes -= bytes;
        return p;
    }
    return nullptr;
}

}  // namespace

void* block_alloc(size_t bytes, size_t zero_bytes) {
    // malloc(0) may return null, which could not be told from a failure.
    if (!bytes) bytes = 1;
    if (bytes >= kReuseBytesMin) {
        if (void* p = take_kept(bytes)) {
            // A kept block still holds its former contents, and those past zero_bytes stay.
            parallel_bytes_zero(p, std::min(zero_bytes, bytes));
            return p;
        }
    }
    return zero_bytes ? checked_calloc(bytes, 1) : checked_malloc(bytes);
}

void block_free(void* p, size_t bytes) {
    if (!p) return;
    if (bytes >= kReuseBytesMin) {
        Keeper& k = keeper();
        std::lock_guard<std::mutex> lock(k.m);
        if (k.runs > 0 && k.count < kKeptSlots && k.bytes + bytes <= k.limit) {
            k.blocks[k.count++] = Kept{p, bytes};
            k.bytes += bytes;
            return;
        }
    }
    std::free(p);
}

size_t block_size_class(size_t bytes) {
    if (bytes < kReuseBytesMin) return bytes;
    // Doubles from 16 MiB: 20 MiB becomes 32 MiB, while exactly 16 MiB stays.
    size_t c = kReuseBytesMin;
    while (c < bytes) c *= 2;
    return c;
}

void* plane_alloc(size_t bytes) { return block_alloc(block_size_class(bytes), 0); }

// Rounds as plane_alloc does, so the same byte count leads to the same keeper key.
void plane_free(void* p, size_t bytes) { block_free(p, block_size_class(bytes)); }

size_t block_kept_bytes() {
    Keeper& k = keeper();
    std::lock_guard<std::mutex> lock(k.m);
    return k.bytes;
}

BlockReuseRun::BlockReuseRun(size_t keep_at_most) {
    Keeper& k = keeper();
    std::lock_guard<std::mutex> lock(k.m);
    k.limit = std::min(k.runs > 0 ? k.limit : kReuseBytesMax, keep_at_most);
    ++k.runs;
}

BlockReuseRun::~BlockReuseRun() {
    Kept drop[kKeptSlots];
    int32_t n = 0;
    {
        Keeper& k = keeper();
        std::lock_guard<std::mutex> lock(k.m);
        if (--k.runs > 0) return;
        n = k.count;
        std::copy(k.blocks, k.blocks + n, drop);
        k.count = 0;
        k.bytes = 0;
        k.limit = kReuseBytesMax;
    }
    for (int32_t i = 0; i < n; ++i) std::free(drop[i].p);
}

bool parallel_bytes_serial(size_t bytes) {
    return bytes < kParallelBytesMin || parallel_in_call() || parallel_thread_count() < 2;
}

void parallel_bytes_copy(void* dst, const void* src, size_t bytes) {
    // Empty blocks may come with null pointers, which memcpy does not allow even for zero bytes.
    if (!bytes) return;
    if (parallel_bytes_serial(bytes)) {
        std::memcpy(dst, src, bytes);
        return;
    }
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    each_piece(bytes, [&](size_t off, size_t len) { std::memcpy(d + off, s + off, len); });
}

void parallel_bytes_fill(void* dst, uint8_t value, size_t bytes) {
    if (!bytes) return;
    if (parallel_bytes_serial(bytes)) {
        std::memset(dst, value, bytes);
        return;
    }
    auto* d = static_cast<unsigned char*>(dst);
    each_piece(bytes, [&](size_t off, size_t len) { std::memset(d + off, value, len); });
}

void parallel_bytes_zero(void* dst, size_t bytes) { parallel_bytes_fill(dst, 0, bytes); }
