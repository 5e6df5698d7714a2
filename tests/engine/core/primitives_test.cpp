/*
 * Checks the growable array and the parallel loop. The array tests look at length, capacity and
 * contents after creating, pushing, resizing, assigning and freeing, and free their blocks by
 * hand. Most of the loop tests hand the loop a callback with a shared record, locked because
 * several threads may run it, and then compare the recorded ranges with the expected split. The
 * thread count is state that outlives a call, so tests that change it set it back to 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/grow_array.h"
#include "engine/core/parallel.h"

namespace {

TEST(GrowArray, CapacityGrowsFromEightByDoubling) {
    GrowArray<int32_t> a = int_array_zeroed(9);
    EXPECT_EQ(a.len, 9);
    EXPECT_EQ(a.cap, 16);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a.data[i], 0);
    grow_free(a);
    EXPECT_EQ(a.data, nullptr);
    GrowArray<uint8_t> e = byte_array_zeroed(0);
    EXPECT_EQ(e.data, nullptr);
    EXPECT_EQ(e.cap, 0);
    // Pushing into an empty array takes the capacity through 8, 16, 32, 64 and 128, so 100
    // elements end at 128.
    GrowArray<int32_t> p{};
    for (int i = 0; i < 100; ++i) grow_push(p, i);
    EXPECT_EQ(p.cap, 128);
    EXPECT_EQ(p.data[99], 99);
    grow_free(p);
}

TEST(GrowArray, ResizeZeroesTheRegrownTail) {
    GrowArray<uint8_t> a = byte_array_fill(5, 7);
    // Shrinking to 3 keeps the block of 8, so the old 7s can still lie at indices 3 and 4. Growing
    // back to 5 fits that block and therefore has to clear them itself.
    byte_array_resize(a, 3);
    EXPECT_EQ(a.cap, 8);
    byte_array_resize(a, 5);
    EXPECT_EQ(a.data[2], 7);
    EXPECT_EQ(a.data[3], 0);
    EXPECT_EQ(a.data[4], 0);
    GrowArray<uint8_t> b = byte_array_copy(a);
    EXPECT_EQ(b.len, 5);
    EXPECT_NE(b.data, a.data);
    // Self-assignment has to keep all five elements; emptying the target before reading the source
    // would fail here.
    byte_array_assign(b, b);
    EXPECT_EQ(b.len, 5);
    GrowArray<uint8_t> empty{};
    byte_array_assign(b, empty);
    EXPECT_EQ(b.len, 0);
    grow_free(a);
    grow_free(b);
}

// Every zeroing form over storage that held other bytes, small and big,
// outside and inside a run (where big blocks freed are handed out again).
TEST(GrowArray, ZeroedFormsGiveZerosOverDirtyStorage) {
    struct Case {
        const char* name;
        int32_t dirty;  // elements first filled with 0xAB, then dropped
        int32_t keep;   // elements kept before the zeroing call
        int32_t n;
        bool reset;  // grow_reset_zeroed rather than grow_resize
    };
    // This is 41,943,040 elements. By the doubling rule an array of half that, 20,971,520, has
    // capacity 33,554,432, so resetting it to the full size really does go past its capacity.
    const int32_t big = 40 << 20;
    const Case cases[] = {
        {"reset within capacity", 16, 16, 12, true},
        {"reset past capacity", 16, 16, 100, true},
        {"resize empty past capacity", 16, 0, 100, false},
        {"resize keeps a prefix", 16, 5, 100, false},
        {"big reset within capacity", big, big, big - 7, true},
        {"big reset past capacity", big / 2, big / 2, big, true},
    };
    // Pass 0 has no run; pass 1 keeps one alive across all the cases. The optional lives inside
    // the loop body, so the run ends only after the arrays of its pass are freed.
    for (int32_t pass = 0; pass < 2; ++pass) {
        std::optional<BlockReuseRun> run;
        if (pass) run.emplace();
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (pass ? " in a run" : ""));
            GrowArray<uint8_t> a = byte_array_fill(c.dirty, 0xAB);
            byte_array_resize(a, c.keep);
            if (c.reset)
                grow_reset_zeroed(a, c.n);
            else
                byte_array_resize(a, c.n);
            ASSERT_EQ(a.len, c.n);
            // A reset drops the old contents, so zeros are expected throughout, while a resize
            // keeps the first c.keep bytes. The prefix case expects five bytes of 0xAB and then 95
            // zeros.
            const int32_t kept = c.reset ? 0 : c.keep;
            int32_t wrong = 0;
            for (int32_t i = 0; i < c.n; ++i) wrong += a.data[i] != (i < kept ? 0xAB : 0);
            EXPECT_EQ(wrong, 0);
            grow_free(a);
            // A block of the same size freed just before: fresh arrays still start at zero.
            GrowArray<int32_t> f = int_array_fill(c.n / 4, -1);
            grow_free(f);
            GrowArray<int32_t> z = int_array_zeroed(c.n / 4);
            wrong = 0;
            for (int32_t i = 0; i < z.len; ++i) wrong += z.data[i] != 0;
            EXPECT_EQ(wrong, 0);
            grow_free(z);
        }
    }
}

// Passed as ctx to record(). The mutex guards both containers, and calls are stored in arrival
// order, which need not be range order.
struct Recorder {
    std::mutex m;
    std::vector<std::pair<int32_t, int32_t>> calls;
    std::set<std::thread::id> threads;
};

void record(void* ctx, int32_t b, int32_t e) {
    auto* r = static_cast<Recorder*>(ctx);
    std::lock_guard<std::mutex> lock(r->m);
    r->calls.push_back({b, e});
    r->threads.insert(std::this_thread::get_id());
}

TEST(ParallelFor, SmallRangesRunOnTheCallingThread) {
    // Even n = 0 gives one call, with the empty range (0, 0), so a callback has to accept b == e.
    for (int32_t n : {0, 1, 63}) {
        Recorder r;
        parallel_for(n, record, &r);
        ASSERT_EQ(r.calls.size(), 1u) << n;
        EXPECT_EQ(r.calls[0], std::make_pair(0, n));
        EXPECT_EQ(*r.threads.begin(), std::this_thread::get_id());
    }
}

TEST(ParallelFor, ChunksAreInterleavedAcrossFourThreads) {
    parallel_set_thread_count(4);
    Recorder r;
    parallel_for(64, record, &r);
    // Reset before the ASSERT below, which leaves the test on failure and would otherwise keep
    // four threads set for later tests.
    parallel_set_thread_count(0);
    // chunk = 64 / 32 = 2; 32 chunks covering [0, 64) exactly once
    ASSERT_EQ(r.calls.size(), 32u);
    std::vector<int> hits(64, 0);
    for (auto [b, e] : r.calls) {
        EXPECT_EQ(e - b, 2);
        for (int i = b; i < e; ++i) hits[i]++;
    }
    for (int i = 0; i < 64; ++i) EXPECT_EQ(hits[i], 1) << i;
    // Only an upper limit, so the test does not depend on all four threads taking part.
    EXPECT_LE(r.threads.size(), 4u);
}

struct ByThread {
    std::mutex m;
    std::map<std::thread::id, std::vector<std::pair<int32_t, int32_t>>> calls;
};

TEST(ParallelFor, TaskOneGetsEveryFourthChunkInOrder) {
    parallel_set_thread_count(4);
    ByThread r;
    parallel_for(
        64,
        [](void* ctx, int32_t b, int32_t e) {
            auto* t = static_cast<ByThread*>(ctx);
            std::lock_guard<std::mutex> lock(t->m);
            t->calls[std::this_thread::get_id()].push_back({b, e});
        },
        &r);
    parallel_set_thread_count(0);
    std::vector<std::pair<int32_t, int32_t>> expected;
    // Task 1 of 4 owns chunks 1, 5, 9 up to 29. With two elements per chunk these start at 2, 10,
    // 18 up to 58.
    for (int32_t s = 2; s < 64; s += 8) expected.push_back({s, s + 2});
    // Thread ids are not known in advance, so the task is recognised by its first chunk, (2, 4).
    // The flag makes the test fail if no thread started there.
    bool found = false;
    for (auto& [id, chunks] : r.calls)
        if (!chunks.empty() && chunks.front() == std::make_pair(2, 4)) {
            EXPECT_EQ(chunks, expected);
            found = true;
        }
    EXPECT_TRUE(found);
}

TEST(ParallelFor, SameResultAtAnyThreadCount) {
    // Not a multiple of 2, 3, 8 or 16, so the range cannot divide evenly among the threads.
    const int32_t n = 100003;
    std::vector<double> ref(n), out(n);
    auto fill = [](std::vector<double>& v) {
        parallel_for_each(static_cast<int32_t>(v.size()), [&](int32_t b, int32_t e) {
            for (int32_t i = b; i < e; ++i) v[i] = std::sqrt(double(i)) * 1.5 + i % 7;
        });
    };
    parallel_set_thread_count(1);
    fill(ref);
    for (int32_t t : {2, 3, 8, 16}) {
        parallel_set_thread_count(t);
        fill(out);
        // Exact equality is fair for doubles here because each value depends on its index alone,
        // never on a sum across chunks.
        EXPECT_EQ(out, ref) << t;
    }
    parallel_set_thread_count(0);
    EXPECT_GE(parallel_thread_count(), 1);
    EXPECT_LE(parallel_thread_count(), 16);
}

}  // namespace
