// Clean-up of the index path's film map: the ink that absorbs the line art,
// the samples spread into line art, and the small-region merge.
#include <algorithm>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/core/value_regions.h"
#include "engine/plates/index_path.h"
#include "engine/plates/ink_assign.h"
#include "engine/plates/plate_internal.h"

int32_t plate_internal::absorbing_ink(const IndexPathInput& in) {
    const PixelCoverageInput& ci = in.coverage;
    const EngineSettings* st = ci.settings;
    int32_t best = -1;
    double best_L = 0;
    for (int32_t i = 0; i < ci.n; ++i) {
        const ColorRecord r = make_color_record(ci.palette[ci.ink_list[i]]);
        if (!(r.L < st->dark_neutral_lightness && r.chroma < st->dark_neutral_chroma)) continue;
        if (best < 0 || r.L < best_L) {
            best = i;
            best_L = r.L;
        }
    }
    return best;
}

void spread_samples(const int32_t* sample_index, const uint8_t* line_art, int32_t w, int32_t h,
                    int32_t* spread) {
    // The breadth-first spread runs two levels, each settled in parallel.
    // The seeds are queued in raster order and each pushes its neighbours
    // left, right, up, down; so a first-step pixel takes its value from the
    // first seed among its neighbours up, left, right, down, and a
    // second-step pixel from the first-step neighbour queued first: the one
    // with the lowest (seed, direction) key.
    const int32_t count = w * h;
    GrowArray<uint8_t> step = byte_array_zeroed(count);
    auto open = [&](int32_t q) {
        return sample_index[q] < 0 && line_art[4 * static_cast<size_t>(q) + 3] >= kAlphaInside;
    };
    // The seed of a first-step pixel q, as p * 4 + the direction p pushed q
    // in (left 0, right 1, up 2, down 3), or -1.
    auto first_seed = [&](int32_t q) -> int64_t {
        const int32_t x = q % w, y = q / w;
        if (y > 0 && sample_index[q - w] >= 0) return int64_t(q - w) * 4 + 3;
        if (x > 0 && sample_index[q - 1] >= 0) return int64_t(q - 1) * 4 + 1;
        if (x + 1 < w && sample_index[q + 1] >= 0) return int64_t(q + 1) * 4 + 0;
        if (y + 1 < h && sample_index[q + w] >= 0) return int64_t(q + w) * 4 + 2;
        return -1;
    };
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t q = b * w; q < e * w; ++q) {
            spread[q] = sample_index[q];
            if (!open(q)) continue;
            const int64_t key = first_seed(q);
            if (key < 0) continue;
            spread[q] = sample_index[key / 4];
            step.data[q] = 1;
        }
    });
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t r = b * w; r < e * w; ++r) {
            if (step.data[r] || !open(r)) continue;
            const int32_t x = r % w, y = r / w;
            const int32_t nb[4] = {x > 0 ? r - 1 : -1, x + 1 < w ? r + 1 : -1, y > 0 ? r - w : -1,
                                   y + 1 < h ? r + w : -1};
            int64_t best_key = -1;
            int32_t best = -1;
            for (int32_t q : nb) {
                if (q < 0 || step.data[q] != 1) continue;
                const int64_t key = first_seed(q);
                if (best < 0 || key < best_key) best_key = key, best = q;
            }
            if (best >= 0) spread[r] = spread[best];
        }
    });
    grow_free(step);
}

void merge_small_regions(uint8_t* map, int32_t W2, int32_t H2, int32_t limit, const uint8_t* gap_mask,
                         const uint8_t* dark_line_alpha) {
    if (W2 <= 0 || H2 <= 0) return;
    limit = std::max(1, limit);
    // The regions are the 4-connected components of the map as it comes in,
    // labelled by runs and numbered in the order of their first pixels. A
    // merge changes only the pixels of the region merged, so every region
    // still holds its own values when its turn comes and its runs are its
    // pixels; what lies around it is read from the live map, with the
    // merges before it. Labelling and merging are linear in the film.
    ValueRuns R{};
    label_value_runs(map, W2, H2, kEveryValue, R);
    const int32_t regions = R.head.len, runs = R.x0.len;
    // The runs of every small region, grouped by region in run order (a
    // counting sort), and each run's row.
    GrowArray<int64_t> size = grow_zeroed<int64_t>(regions);
    for (int32_t r = 0; r < runs; ++r) size.data[R.region.data[r]] += R.x1.data[r] - R.x0.data[r];
    GrowArray<int32_t> first = grow_zeroed<int32_t>(regions + 1);
    for (int32_t r = 0; r < runs; ++r)
        if (size.data[R.region.data[r]] <= limit) ++first.data[R.region.data[r] + 1];
    for (int32_t g = 0; g < regions; ++g) first.data[g + 1] += first.data[g];
    grow_free(size);
    const int32_t small_runs = first.data[regions];
    GrowArray<int32_t> member = grow_unfilled<int32_t>(small_runs), row = grow_unfilled<int32_t>(small_runs);
    {
        GrowArray<int32_t> next = grow_unfilled<int32_t>(regions);
        for (int32_t g = 0; g < regions; ++g) next.data[g] = first.data[g];
        for (int32_t y = 0; y < H2; ++y)
            for (int32_t r = R.first.data[y]; r < R.first.data[y + 1]; ++r) {
                const int32_t g = R.region.data[r];
                if (first.data[g + 1] == first.data[g]) continue;
                const int32_t at = next.data[g]++;
                member.data[at] = r;
                row.data[at] = y;
            }
        grow_free(next);
    }
    // Calls f(p) for every pixel of small region g.
    auto each_pixel = [&](int32_t g, auto&& f) {
        for (int32_t m = first.data[g]; m < first.data[g + 1]; ++m) {
            const int32_t r = member.data[m], base = row.data[m] * W2;
            for (int32_t x = R.x0.data[r]; x < R.x1.data[r]; ++x)
                if (f(base + x)) return;
        }
    };
    for (int32_t g = 0; g < regions; ++g) {
        if (first.data[g + 1] == first.data[g]) continue;
        const uint8_t v = R.value.data[R.head.data[g]];
        bool keep = false;
        if (gap_mask) each_pixel(g, [&](int32_t p) { return keep = gap_mask[p] != 0; });
        if (keep) continue;
        int32_t counts[256] = {};
        bool any = false;
        each_pixel(g, [&](int32_t q) {
            const int32_t x = q % W2, y = q / W2;
            const int32_t nb[4] = {x + 1 < W2 ? q + 1 : -1, x > 0 ? q - 1 : -1, y + 1 < H2 ? q + W2 : -1,
                                   y > 0 ? q - W2 : -1};
            for (int32_t r : nb)
                if (r >= 0 && map[r] != v) {
                    ++counts[map[r]];
                    any = true;
                }
            return false;
        });
        if (!any) continue;
        int32_t best = 0;
        for (int32_t k = 1; k < 256; ++k)
            if (counts[k] > counts[best]) best = k;
        if (dark_line_alpha && best != kNoEntry) {
            bool under = false;
            each_pixel(g, [&](int32_t p) { return under = dark_line_alpha[p] >= kAlphaInside; });
            if (under) continue;
        }
        each_pixel(g, [&](int32_t p) {
            map[p] = static_cast<uint8_t>(best);
            return false;
        });
    }
    grow_free(row);
    grow_free(member);
    grow_free(first);
    free_value_runs(R);
}
