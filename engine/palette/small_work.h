// Small work runs on the calling thread.
//
// parallel_for makes its threads per call, which costs more than a loop of
// a few hundred microseconds saves; once the palette stages share the work
// of equal samples (sample_keys.h) many of their loops are that small.
// `work` is the caller's estimate of the loop's time on one thread, in
// nanoseconds. Below the threshold (kParallelWorkMin, a millisecond, unless
// a test sets another) the body runs as one call body(ctx, 0, n), as
// parallel_for itself does for short ranges; bodies that write only their
// own items give the same bytes either way.
#pragma once

#include <climits>
#include <cstdint>
#include <utility>

#include "engine/core/parallel.h"

constexpr int64_t kParallelWorkMin = 1000000;

// The threshold in force; tests set 0 to send every sized loop to the
// parallel-for, and a negative value restores kParallelWorkMin. Not for use
// during a call.
int64_t parallel_work_min();
void set_parallel_work_min(int64_t work);

inline void parallel_for_sized(int64_t work, int32_t n, ParallelBody body, void* ctx) {
    if (work >= parallel_work_min())
        parallel_for(n, body, ctx);
    else if (n > 0)
        body(ctx, 0, n);
}

template <typename F>
void parallel_for_each_sized(int64_t work, int32_t n, F f) {
    if (work >= parallel_work_min())
        parallel_for_each(n, std::move(f));
    else if (n > 0)
        f(0, n);
}

// task(t) for every t in [0, count), as independent tasks on the parallel-for
// even when count is below its 64-item minimum: task t is item 64 t of a
// range 64 times as long, run by the chunk that holds it.
template <typename F>
void parallel_tasks(int64_t work, int32_t count, F task) {
    constexpr int32_t kSpread = 64;
    if (count <= 0) return;
    if (work < parallel_work_min() || count > INT32_MAX / kSpread) {
        for (int32_t t = 0; t < count; ++t) task(t);
        return;
    }
    parallel_for_each(count * kSpread, [&task](int32_t begin, int32_t end) {
        for (int32_t t = (begin + kSpread - 1) / kSpread; t < (end + kSpread - 1) / kSpread; ++t) task(t);
    });
}
