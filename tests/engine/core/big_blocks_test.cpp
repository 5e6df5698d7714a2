#include "engine/core/big_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/grow_array.h"
#include "engine/core/parallel.h"
#include "engine/core/raster_buffer.h"

namespace {

constexpr size_t kBig = size_t(64) << 20;  // a film plane's class

// Bytes that differ from position to position, so a piece copied to the
// wrong place or left out shows.
void pattern(std::vector<uint8_t>& v, uint32_t seed) {
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
}

// The parallel forms against memcpy / memset, at 1 and 16 threads and from
// inside a parallel_for body (where they must stay serial), over sizes
// around the parallel threshold and the piece size, at an odd offset.
TEST(ParallelBytes, CopyZeroAndFillMatchThePlainForms) {
    const size_t sizes[] = {0, 1, 65537, kParallelBytesMin - 1, kParallelBytesMin, kParallelBytesMin + 12345};
    std::vector<uint8_t> src(kParallelBytesMin + 12345 + 3), want(src.size()), got(src.size());
    pattern(src, 7);
    for (int32_t threads : {1, 16}) {
        parallel_set_thread_count(threads);
        for (bool nested : {false, true}) {
            for (size_t bytes : sizes) {
                SCOPED_TRACE(::testing::Message()
                             << threads << " threads, " << bytes << " bytes" << (nested ? ", nested" : ""));
                auto run = [&](auto&& f) {
                    if (!nested) return f();
                    std::atomic<int32_t> calls{0};
                    parallel_for_each(64, [&](int32_t b, int32_t) {
                        if (b == 0) f(), ++calls;
                    });
                    ASSERT_EQ(calls.load(), 1);
                };
                pattern(want, 99), pattern(got, 99);
                std::memcpy(want.data() + 3, src.data(), bytes);
                run([&] { parallel_bytes_copy(got.data() + 3, src.data(), bytes); });
                EXPECT_EQ(want, got) << "copy";
                std::memset(want.data() + 3, 0, bytes);
                run([&] { parallel_bytes_zero(got.data() + 3, bytes); });
                EXPECT_EQ(want, got) << "zero";
                std::memset(want.data() + 1, 0x5A, bytes);
                run([&] { parallel_bytes_fill(got.data() + 1, 0x5A, bytes); });
                EXPECT_EQ(want, got) << "fill";
            }
        }
        // Elements wider than a byte, a count that ends inside a run.
        const int64_t n = int64_t(kParallelBytesMin / 4) + 16385;
        std::vector<int32_t> a(n + 1, 5);
        parallel_fill(a.data(), int32_t(-2), n);
        int64_t wrong = 0;
        for (int64_t i = 0; i < n; ++i) wrong += a[i] != -2;
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(a[n], 5);
    }
    parallel_set_thread_count(0);
}

// The kept blocks through one run: the same size comes back, zeroed as far
// as asked; other sizes, small blocks and blocks freed outside a run are not
// kept; a second, overlapping run keeps them until it ends too.
TEST(BlockReuse, KeepsBigBlocksOnlyWhileARunIsGoing) {
    ASSERT_EQ(block_kept_bytes(), 0u);
    void* outside = block_alloc(kBig, 0);
    block_free(outside, kBig);
    EXPECT_EQ(block_kept_bytes(), 0u) << "no run: freed at once";
    void* other = nullptr;
    {
        const BlockReuseRun run;
        auto* a = static_cast<uint8_t*>(block_alloc(kBig, 0));
        std::memset(a, 0xCD, kBig);
        block_free(a, kBig);
        EXPECT_EQ(block_kept_bytes(), kBig);
        other = block_alloc(kBig / 2, 0);
        EXPECT_NE(other, static_cast<void*>(a)) << "another size is a fresh block";
        auto* b = static_cast<uint8_t*>(block_alloc(kBig, kBig - 5));
        ASSERT_EQ(b, a) << "the kept block is reused";
        EXPECT_EQ(block_kept_bytes(), 0u);
        size_t nonzero = 0;
        for (size_t i = 0; i < kBig - 5; ++i) nonzero += b[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        EXPECT_EQ(b[kBig - 1], 0xCD) << "bytes past the asked zeros are left alone";
        void* small = block_alloc(kReuseBytesMin - 1, 0);
        block_free(small, kReuseBytesMin - 1);
        EXPECT_EQ(block_kept_bytes(), 0u) << "small blocks are not kept";
        {
            const BlockReuseRun overlapping;
            block_free(b, kBig);
        }
        EXPECT_EQ(block_kept_bytes(), kBig) << "still kept: the first run goes on";
    }
    EXPECT_EQ(block_kept_bytes(), 0u) << "the last run's end releases everything";
    block_free(other, kBig / 2);
    EXPECT_EQ(block_kept_bytes(), 0u);
}

// Never more than kReuseBytesMax kept (the blocks are never touched, so
// this costs address space only).
TEST(BlockReuse, KeepsNoMoreThanItsLimit) {
    const BlockReuseRun run;
    std::vector<void*> blocks;
    for (size_t kept = 0; kept <= kReuseBytesMax; kept += kBig) blocks.push_back(block_alloc(kBig, 0));
    for (void* p : blocks) block_free(p, kBig);
    EXPECT_EQ(block_kept_bytes(), kReuseBytesMax / kBig * kBig);
}

// A run keeps at most its own limit (the least of the runs going on): a run
// with no memory to spare keeps nothing, and the next run has the whole
// limit again.
TEST(BlockReuse, KeepsNoMoreThanTheRunsLimit) {
    {
        const BlockReuseRun roomy;
        const BlockReuseRun tight(kBig + kBig / 2);
        void* a = block_alloc(kBig, 0);
        void* b = block_alloc(kBig, 0);
        block_free(a, kBig);
        block_free(b, kBig);
        EXPECT_EQ(block_kept_bytes(), kBig) << "the second block is past the tighter limit";
    }
    {
        const BlockReuseRun none(0);
        block_free(block_alloc(kBig, 0), kBig);
        EXPECT_EQ(block_kept_bytes(), 0u);
    }
    const BlockReuseRun next;
    block_free(block_alloc(kBig, 0), kBig);
    EXPECT_EQ(block_kept_bytes(), kBig);
}

// Arrays and raster buffers share the kept blocks of their class: a
// float plane of 4000 x 4000 and a film plane of 8000 x 8000 bytes.
TEST(BlockReuse, ArraysAndRasterBuffersShareSizeClasses) {
    const BlockReuseRun run;
    GrowArray<float> plane = grow_filled<float>(4000 * 4000, 3.0f);
    float* block = plane.data;
    grow_free(plane);
    const RasterBuffer<uint8_t> film(int64_t(8000) * 8000);
    EXPECT_EQ(static_cast<void*>(film.get()), static_cast<void*>(block));
    EXPECT_EQ(block_size_class(64000000), kBig);
    EXPECT_EQ(block_size_class(kReuseBytesMin - 3), kReuseBytesMin - 3);
}

// Threads in their own overlapping runs take and give back blocks of two
// sizes; a block held by one thread is never handed to another (each owner
// stamps its block and finds its stamp unchanged), and zeroed asks find zeros.
TEST(BlockReuse, OneOwnerPerBlockAcrossThreads) {
    constexpr int32_t kThreads = 8, kRounds = 200;
    std::atomic<int32_t> clashes{0}, dirty{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const BlockReuseRun run;
            for (int32_t r = 0; r < kRounds; ++r) {
                const size_t bytes = (r + t) % 2 ? kReuseBytesMin : 2 * kReuseBytesMin;
                auto* p = static_cast<uint8_t*>(block_alloc(bytes, 4096));
                for (int32_t i = 0; i < 4096; ++i) dirty += p[i] != 0;
                const uint8_t stamp = static_cast<uint8_t>(t + 1);
                std::memset(p, stamp, 4096);
                std::this_thread::yield();
                for (int32_t i = 0; i < 4096; i += 512) clashes += p[i] != stamp;
                block_free(p, bytes);
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(dirty.load(), 0);
    EXPECT_EQ(block_kept_bytes(), 0u);
}

}  // namespace
