// Fork-join parallel-for over an int32 range.
//
// The thread count T is the number of logical processors, capped at 16,
// cached once per process. Ranges of fewer than 64 items, or T < 2, run on
// the calling thread as one call body(ctx, 0, n). Otherwise the range is cut
// into chunks of n / (8T) items (at least 1), dealt round-robin to T tasks so
// every thread gets work from the whole range; threads are created and
// joined per call. Bodies must only write their own items' outputs; calls
// are never nested. Results do not depend on T when bodies obey that rule.
#pragma once

#include <cstdint>

using ParallelBody = void (*)(void* ctx, int32_t begin, int32_t end);

struct ParallelTask {
    ParallelBody body;
    void* ctx;
    int32_t n;
    int32_t chunk;
    int32_t threads;
    int32_t index;
};

void parallel_for(int32_t n, ParallelBody body, void* ctx);

// The cached thread count T (1..16).
int32_t parallel_thread_count();

// True on a thread that is inside a parallel_for call (its caller or one of
// its workers), where helpers that would call parallel_for stay serial.
bool parallel_in_call();

// Overrides T for this process (0 restores the processor count). For tests
// and benchmarks that compare thread counts; not for use during a call.
void parallel_set_thread_count(int32_t threads);

// Runs a lambda over [0, n) through parallel_for.
template <typename F>
void parallel_for_each(int32_t n, F&& f) {
    parallel_for(
        n, [](void* ctx, int32_t b, int32_t e) { (*static_cast<F*>(ctx))(b, e); }, static_cast<void*>(&f));
}
