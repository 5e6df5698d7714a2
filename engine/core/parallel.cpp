/*
 * Splits a range into tasks for short-lived threads; the caller runs task 0 itself and joins the
 * rest before returning, so the task array on its stack outlives its readers. A positive override
 * wins over the count detected once. A thread-local flag marks the threads taking part, even on
 * the serial path.
 */
#include "engine/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

std::once_flag g_count_once;
std::atomic<int32_t> g_count{0};
std::atomic<int32_t> g_override{0};
thread_local bool t_in_call = false;

// Marks the calling thread as inside a call for its scope.
struct CallMark {
    bool before = t_in_call;
    CallMark() { t_in_call = true; }
    ~CallMark() { t_in_call = before; }
};

void detect_count() {
    unsigned hc = std::thread::hardware_concurrency();
    int32_t t = static_cast<int32_t>(std::min(hc, 16u));
    // hardware_concurrency may return 0 when the count is unknown; that becomes 1.
    g_count.store(t < 2 ? 1 : t);
}

void run_task(const ParallelTask& t) {
    int32_t stride = t.chunk * t.threads;
    // A 64-bit s cannot wrap when a stride passes INT32_MAX. With n = 1000 and 4 threads, chunks
    // are 31 long and task 1 takes 31..61, 155..185 and so on.
    for (int64_t s = int64_t(t.index) * t.chunk; s < t.n; s += stride) {
        int32_t b = static_cast<int32_t>(s);
        int32_t e = static_cast<int32_t>(std::min<int64_t>(s + t.chunk, t.n));
        t.body(t.ctx, b, e);
    }
}

void run_worker(const ParallelTask& t) {
    t_in_call = true;
    run_task(t);
}

}  // namespace

bool parallel_in_call() { return t_in_call; }

int32_t parallel_thread_count() {
    int32_t o = g_override.load();
    if (o > 0) return o;
    std::call_once(g_count_once, detect_count);
    return g_count.load();
}

void parallel_set_thread_count(int32_t threads) { g_override.store(std::clamp(threads, 0, 16)); }

void parallel_for(int32_t n, ParallelBody body, void* ctx) {
    const CallMark mark;
    int32_t T = parallel_thread_count();
    if (T < 2 || n < 64) {
        body(ctx, 0, n);
        return;
    }
    // A zero chunk would make the stride 0 and the loop in run_task endless: 64 / (8 * 16) gives
    // 0, raised to 1.
    int32_t c = std::max(1, n / (8 * T));
    ParallelTask tasks[16];
    for (int32_t t = 0; t < T; ++t) tasks[t] = ParallelTask{body, ctx, n, c, T, t};
    std::thread workers[16];
    bool started[16] = {};
    for (int32_t t = 1; t < T; ++t) {
        try {
            workers[t] = std::thread(run_worker, std::cref(tasks[t]));
            started[t] = true;
        } catch (...) {
            run_task(tasks[t]);  // no thread: run its chunks here, at once
        }
    }
    run_task(tasks[0]);
    for (int32_t t = 1; t < T; ++t)
        if (started[t]) workers[t].join();
}
