/*
 * Counts, for each plate, the film pixels that are at least half covered. count_plate_coverage
 * limits each plate to the film size and passes it to count_covered, which splits the bytes into
 * chunks for the parallel loop; ensure_plate_cover repeats this only when the number of figures
 * differs from the number of plates.
 */
#include "host/plate_coverage.h"

#include "engine/core/parallel.h"

namespace {

constexpr int64_t kChunk = 1 << 18;  // film pixels per parallel item

}  // namespace

int64_t count_covered(const uint8_t* cov, int64_t n) {
    if (!cov || n <= 0) return 0;
    // Rounds up, so a partial last chunk is counted: 300,000 pixels make two chunks, the second
    // ending at n.
    int32_t chunks = static_cast<int32_t>((n + kChunk - 1) / kChunk);
    GrowArray<int64_t> part = grow_zeroed<int64_t>(chunks);
    parallel_for_each(chunks, [&](int32_t b, int32_t e) {
        for (int32_t c = b; c < e; ++c) {
            int64_t lo = c * kChunk, hi = lo + kChunk < n ? lo + kChunk : n;
            int64_t sum = 0;
            // The shift gives 1 for 128 to 255 and 0 below.
            for (int64_t p = lo; p < hi; ++p) sum += cov[p] >> 7;
            part.data[c] = sum;
        }
    });
    int64_t total = 0;
    for (int32_t c = 0; c < chunks; ++c) total += part.data[c];
    grow_free(part);
    return total;
}

int64_t film_pixels(const SeparationResult* r) {
    if (!r || r->film_width < 1 || r->film_height < 1) return 0;
    int64_t n = static_cast<int64_t>(r->film_width) * r->film_height;
    return array_size_ok(n) ? n : 0;
}

void count_plate_coverage(const SeparationResult* r, GrowArray<int64_t>& counts) {
    counts.len = 0;
    if (!r) return;
    int64_t n = film_pixels(r);
    grow_reserve(counts, r->plates.len);
    for (int32_t i = 0; i < r->plates.len; ++i) {
        const GrowArray<uint8_t>& c = r->plates.data[i].coverage;
        grow_push(counts, count_covered(c.data, c.len < n ? c.len : n));
    }
}

void ensure_plate_cover(HostState& h) {
    if (!h.result || h.plate_cover.len == h.result->plates.len) return;
    count_plate_coverage(h.result, h.plate_cover);
}
