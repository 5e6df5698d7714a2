/*
 * Holds the threshold in one relaxed atomic: access is free of data races but orders no other
 * memory.
 */
#include "engine/palette/small_work.h"

#include <atomic>

namespace {

std::atomic<int64_t> g_work_min{kParallelWorkMin};

}  // namespace

int64_t parallel_work_min() { return g_work_min.load(std::memory_order_relaxed); }

void set_parallel_work_min(int64_t work) {
    g_work_min.store(work < 0 ? kParallelWorkMin : work, std::memory_order_relaxed);
}
