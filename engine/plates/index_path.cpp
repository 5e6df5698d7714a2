#include "engine/plates/index_path.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/kernels.h"
#include "engine/core/lap_clock.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"
#include "engine/core/value_regions.h"
#include "engine/plates/hires_index.h"
#include "engine/plates/ink_assign.h"
#include "engine/plates/plate_finishing.h"
#include "engine/plates/plate_sink.h"

namespace {

// Labels of equal assigned entry with their samples and partners.
struct Labels {
    GrowArray<int32_t> map;  // per pixel, -1 for none
    GrowArray<InkLabel> list;
    GrowArray<uint8_t> entry, no_blend;
    GrowArray<int32_t> darker, lighter;
    GrowArray<uint8_t> skin;
    ValueRuns runs;  // the runs the labels were made from, until the partners are found
};

void free_labels(Labels& L) {
    grow_free(L.map);
    grow_free(L.list);
    grow_free(L.entry);
    grow_free(L.no_blend);
    grow_free(L.darker);
    grow_free(L.lighter);
    grow_free(L.skin);
    free_value_runs(L.runs);
}

// Seven floats of one pixel's composite colour.
void colour_sample(const double* shirt, const uint8_t* S, const uint8_t* rgba, int32_t p, float* out) {
    double lin[3];
    composite_linear(shirt, S + 3 * static_cast<size_t>(p), rgba[4 * static_cast<size_t>(p) + 3], lin);
    const Lab l = linear255_to_lab(lin[0], lin[1], lin[2]);
    out[0] = static_cast<float>(lin[0]);
    out[1] = static_cast<float>(lin[1]);
    out[2] = static_cast<float>(lin[2]);
    out[3] = static_cast<float>(luminance(lin[0], lin[1], lin[2]));
    out[4] = static_cast<float>(l.L);
    out[5] = static_cast<float>(l.a);
    out[6] = static_cast<float>(l.b);
}

// Boundary counts, samples and partners of every label.
void label_partners(const IndexPathInput& in, const PixelCoverage& pc, Labels& L) {
    const PixelCoverageInput& ci = in.coverage;
    const EngineSettings* st = ci.settings;
    const int32_t w = ci.w, h = ci.h;
    const double* shirt = pc.entries.lin[0];
    const int32_t* map = L.map.data;
    // Boundary counts, right and lower neighbours. The colour step between
    // two labelled neighbours is worked out in parallel (bit 0 right, bit 1
    // down), then counted per run.
    GrowArray<uint8_t> step_miss = byte_array_zeroed(w * h);
    parallel_pixels(w, h, [&](int64_t p) {
        const int32_t c = map[p];
        if (c < 0) return;
        const int32_t x = static_cast<int32_t>(p % w), y = static_cast<int32_t>(p / w);
        uint8_t bits = 0;
        for (int k = 0; k < 2; ++k) {
            if (k == 0 ? x + 1 >= w : y + 1 >= h) continue;
            const int64_t q = k == 0 ? p + 1 : p + w;
            if (map[q] == c || map[q] < 0) continue;
            const Lab lp = composite_lab(shirt, pc.S.data + 3 * p, ci.rgba[4 * p + 3]);
            const Lab lq = composite_lab(shirt, pc.S.data + 3 * q, ci.rgba[4 * q + 3]);
            if (delta_e76(lp, lq) >= st->blend_miss_limit) bits |= uint8_t(1 << k);
        }
        step_miss.data[p] = bits;
    });
    label_boundary_counts(map, step_miss.data, L.runs, L.list);
    grow_free(step_miss);
    // Which pixels are sampled: a label's k-th pixel (row-major) when k is a
    // multiple of its stride, while room remains. The pixel numbers are kept
    // grouped by label; the colour samples themselves are made batch by
    // batch, so their memory stays bounded whatever the label sizes.
    const int32_t nl = L.list.len;
    GrowArray<int32_t> stride = grow_zeroed<int32_t>(nl);
    int64_t total = 0;
    for (int32_t i = 0; i < nl; ++i) {
        const int32_t cnt = L.list.data[i].pixels;
        stride.data[i] = std::max(1, cnt / 3000);
        const int32_t room = cnt / stride.data[i] + 1;
        const int32_t taken = std::min(room, (cnt + stride.data[i] - 1) / stride.data[i]);
        L.list.data[i].sample_first = static_cast<int32_t>(total);
        L.list.data[i].sample_count = taken;
        total += taken;
    }
    GrowArray<int32_t> pixels = grow_zeroed<int32_t>(static_cast<int32_t>(total));
    label_sample_pixels(L.runs, L.list.data, stride.data, pixels.data);
    grow_free(stride);
    free_value_runs(L.runs);

    constexpr int32_t kBatchSamples = 1 << 20;
    GrowArray<float> samples{};
    GrowArray<InkLabel> batch{};
    for (int32_t first = 0; first < nl;) {
        int32_t last = first;
        int64_t in_batch = 0;
        while (last < nl && (last == first || in_batch + L.list.data[last].sample_count <= kBatchSamples))
            in_batch += L.list.data[last++].sample_count;
        const int32_t base = L.list.data[first].sample_first;
        grow_resize(samples, static_cast<int32_t>(in_batch * kLabelSampleFloats));
        parallel_for_each(static_cast<int32_t>(in_batch), [&](int32_t b, int32_t e) {
            for (int32_t s = b; s < e; ++s)
                colour_sample(shirt, pc.S.data, ci.rgba, pixels.data[base + s],
                              samples.data + static_cast<size_t>(s) * kLabelSampleFloats);
        });
        grow_resize(batch, last - first);
        for (int32_t i = first; i < last; ++i) {
            batch.data[i - first] = L.list.data[i];
            batch.data[i - first].sample_first -= base;
        }
        BlendPartnerCtx bc{batch.data, samples.data, &pc.entries, st};
        parallel_for(last - first, blend_partner_worker, &bc);
        for (int32_t i = first; i < last; ++i) {
            L.list.data[i].darker = batch.data[i - first].darker;
            L.list.data[i].lighter = batch.data[i - first].lighter;
            L.list.data[i].no_blend = batch.data[i - first].no_blend;
        }
        first = last;
    }
    grow_free(batch);
    grow_free(samples);
    grow_free(pixels);

    L.entry = byte_array_zeroed(nl);
    L.no_blend = byte_array_zeroed(nl);
    L.darker = grow_zeroed<int32_t>(nl);
    L.lighter = grow_zeroed<int32_t>(nl);
    for (int32_t i = 0; i < nl; ++i) {
        L.entry.data[i] = static_cast<uint8_t>(L.list.data[i].entry);
        L.no_blend.data[i] = L.list.data[i].no_blend;
        L.darker.data[i] = L.list.data[i].darker;
        L.lighter.data[i] = L.list.data[i].lighter;
    }
}

// Step 5.3: entry assignment, mode filter, skin mask, labels and partners.
void build_labels(const IndexPathInput& in, const PixelCoverage& pc, const int32_t* spread,
                  const uint8_t* inked, Labels& L) {
    const PixelCoverageInput& ci = in.coverage;
    const EngineSettings* st = ci.settings;
    const int32_t w = ci.w, h = ci.h, count = w * h;
    GrowArray<uint8_t> assignment = byte_array_fill(count, kNoEntry);
    AssignInkCtx ac{w,         h,       spread,      inked, ci.background,  ci.line_art,
                    pc.S.data, ci.rgba, &pc.entries, st,    assignment.data};
    parallel_for(h, assign_ink_worker, &ac);
    // The radius is divided by the film factor although the filter works on
    // image pixels.
    const int32_t r = std::max(
        1, static_cast<int32_t>(round_half_up(st->label_filter_radius_mm * ci.image_dpi / 25.4 / in.F)));
    GrowArray<uint8_t> copy = byte_array_copy(assignment);
    ModeFilterCtx mc{w, h, r, pc.entries.count, copy.data, assignment.data};
    parallel_for(h, mode_filter_worker, &mc);

    GrowArray<uint8_t> warm = byte_array_zeroed(count);
    WarmToneCtx wc{w,
                   h,
                   assignment.data,
                   pc.S.data,
                   ci.rgba,
                   pc.entries.lin[0],
                   st->skin_hue_low,
                   st->skin_hue_high,
                   warm.data};
    parallel_for(h, warm_tone_mask_worker, &wc);
    GrowArray<int32_t> integral{};
    L.skin = byte_array_zeroed(count);
    if (build_integral_image(warm.data, w, h, integral)) {
        MajorityCtx mj{integral.data, w, h, r, L.skin.data};
        parallel_for(h, majority_mask_worker, &mj);
    }
    grow_free(integral);
    grow_free(warm);
    grow_free(copy);

    label_regions(assignment.data, w, h, L.map, L.list, &L.runs);
    grow_free(assignment);
    label_partners(in, pc, L);
}

// Dark-neutral ink that takes the line art on a light shirt, or -1.
int32_t absorbing_ink(const IndexPathInput& in) {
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

}  // namespace

void label_regions(const uint8_t* assignment, int32_t w, int32_t h, GrowArray<int32_t>& map,
                   GrowArray<InkLabel>& list, ValueRuns* keep_runs) {
    ValueRuns R{};
    label_value_runs(assignment, w, h, kNoEntry, R);
    list.len = 0;
    for (int32_t i = 0; i < R.head.len; ++i) {
        InkLabel lab{};
        lab.entry = R.value.data[R.head.data[i]];
        lab.darker = lab.lighter = -1;
        grow_push(list, lab);
    }
    for (int32_t r = 0; r < R.x0.len; ++r) list.data[R.region.data[r]].pixels += R.x1.data[r] - R.x0.data[r];
    grow_free(map);
    grow_reserve(map, w * h);
    map.len = w * h;
    value_region_map(R, map.data);
    if (keep_runs) {
        free_value_runs(*keep_runs);
        *keep_runs = R;
    } else {
        free_value_runs(R);
    }
}

void label_boundary_counts(const int32_t* map, const uint8_t* step_miss, const ValueRuns& R,
                           GrowArray<InkLabel>& list) {
    // A pair counts for its first pixel's label from that pixel, and for the
    // second's from the second pixel (looking left or up): so each pixel's
    // share is its own, a run's share is made on its row's worker, and the
    // whole-number sums do not depend on their order.
    const int32_t w = R.w, h = R.h, runs = R.x0.len;
    GrowArray<int32_t> edges = grow_zeroed<int32_t>(runs), misses = grow_zeroed<int32_t>(runs);
    for_each_row_run(R, [&](int32_t y, int32_t r) {
        const int32_t c = R.region.data[r];
        int32_t ne = 0, nm = 0;
        for (int32_t x = R.x0.data[r]; x < R.x1.data[r]; ++x) {
            const int32_t p = y * w + x;
            for (int k = 0; k < 2; ++k) {
                // p first: its right or lower neighbour.
                if (k == 0 ? x + 1 < w : y + 1 < h) {
                    const int32_t cq = map[k == 0 ? p + 1 : p + w];
                    if (cq != c) {
                        ++ne;
                        nm += cq < 0 || ((step_miss[p] >> k) & 1);
                    }
                }
                // p second: its left or upper neighbour, when labelled.
                if (k == 0 ? x > 0 : y > 0) {
                    const int32_t o = k == 0 ? p - 1 : p - w, co = map[o];
                    if (co >= 0 && co != c) {
                        ++ne;
                        nm += (step_miss[o] >> k) & 1;
                    }
                }
            }
        }
        edges.data[r] = ne;
        misses.data[r] = nm;
    });
    for (int32_t r = 0; r < runs; ++r) {
        list.data[R.region.data[r]].edges += edges.data[r];
        list.data[R.region.data[r]].misses += misses.data[r];
    }
    grow_free(misses);
    grow_free(edges);
}

void label_sample_pixels(const ValueRuns& R, const InkLabel* list, const int32_t* stride, int32_t* pixels) {
    // Each run's first pixel number within its label, in run order; then the
    // runs place their sampled pixels in parallel.
    const int32_t runs = R.x0.len;
    GrowArray<int32_t> before = grow_zeroed<int32_t>(runs), seen = grow_zeroed<int32_t>(R.head.len);
    for (int32_t r = 0; r < runs; ++r) {
        before.data[r] = seen.data[R.region.data[r]];
        seen.data[R.region.data[r]] += R.x1.data[r] - R.x0.data[r];
    }
    for_each_row_run(R, [&](int32_t y, int32_t r) {
        const InkLabel& lab = list[R.region.data[r]];
        const int32_t s = stride[R.region.data[r]];
        // The first multiple of the stride at or after the run's
        // first pixel number.
        int32_t k = (before.data[r] + s - 1) / s * s;
        for (; k < before.data[r] + R.x1.data[r] - R.x0.data[r]; k += s)
            if (k / s < lab.sample_count)
                pixels[lab.sample_first + k / s] = y * R.w + R.x0.data[r] + (k - before.data[r]);
    });
    grow_free(seen);
    grow_free(before);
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

namespace {

// The reach of F steps of dilate_mask (square and plus steps alternating)
// from one pixel: for each row offset dy = -F..F the half-width of the run
// of columns it covers (-1 for none), found by dilating a lone pixel. The
// reach is symmetric and each of its rows one run of columns.
GrowArray<int32_t> spread_reach(int32_t F) {
    const int32_t side = 2 * F + 1;
    GrowArray<uint8_t> dot = byte_array_zeroed(side * side), grown = byte_array_zeroed(side * side);
    dot.data[F * side + F] = 1;
    dilate_mask(dot.data, side, side, F, grown.data);
    GrowArray<int32_t> reach = int_array_fill(side, -1);
    for (int32_t dy = -F; dy <= F; ++dy)
        for (int32_t dx = -F; dx <= F; ++dx)
            if (grown.data[(dy + F) * side + dx + F])
                reach.data[dy + F] = std::max(reach.data[dy + F], std::abs(dx));
    grow_free(grown);
    grow_free(dot);
    return reach;
}

// Calls set(i, inked) for every film pixel of ink k's plate: its own pixels,
// and a pixel of a later ink within the F-step reach of one of them (the
// same as dilating k's pixels with dilate_mask, which clips at the border as
// the runs are clipped here). Per row, the reach is the OR over dy of the
// row y + dy widened by its half-width, a sliding count each.
// The inks that occur on each film row: four 64-bit words per row.
GrowArray<uint64_t> row_inks(const uint8_t* map, int32_t W2, int32_t H2) {
    GrowArray<uint64_t> sets = grow_zeroed<uint64_t>(4 * H2);
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            uint64_t* set = sets.data + 4 * static_cast<size_t>(y);
            const uint8_t* row = map + static_cast<size_t>(y) * W2;
            for (int32_t x = 0; x < W2; ++x) set[row[x] >> 6] |= uint64_t(1) << (row[x] & 63);
        }
    });
    return sets;
}

inline bool row_has(const uint64_t* set, int32_t v) { return (set[v >> 6] >> (v & 63)) & 1; }

// A later ink than k (k + 1 .. 254) on the row.
inline bool row_has_later(const uint64_t* set, int32_t k) {
    for (int32_t v = k + 1; v < kNoEntry; ++v)
        if (row_has(set, v)) return true;
    return false;
}

template <typename Set>
void plate_pixels(const uint8_t* map, int32_t W2, int32_t H2, int32_t k, const GrowArray<int32_t>& reach,
                  const GrowArray<uint64_t>& inks, Set&& set) {
    const int32_t F = reach.len / 2;
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        GrowArray<uint8_t> near = byte_array_zeroed(W2);
        for (int32_t y = b; y < e; ++y) {
            const uint8_t* row = map + static_cast<size_t>(y) * W2;
            bool any_later = row_has_later(inks.data + 4 * static_cast<size_t>(y), k);
            if (any_later) {
                // Only rows within reach that hold ink k can spread it here.
                bool k_near = false;
                for (int32_t dy = -F; dy <= F && !k_near; ++dy)
                    k_near =
                        y + dy >= 0 && y + dy < H2 && row_has(inks.data + 4 * static_cast<size_t>(y + dy), k);
                any_later = k_near;
            }
            if (any_later) {
                std::memset(near.data, 0, static_cast<size_t>(W2));
                for (int32_t dy = -F; dy <= F; ++dy) {
                    const int32_t yy = y + dy, hw = reach.data[dy + F];
                    if (yy < 0 || yy >= H2 || hw < 0) continue;
                    const uint8_t* src = map + static_cast<size_t>(yy) * W2;
                    int32_t count = 0;
                    for (int32_t x = 0; x < std::min(hw, W2); ++x) count += src[x] == k;
                    for (int32_t x = 0; x < W2; ++x) {
                        if (x + hw < W2) count += src[x + hw] == k;
                        if (count) near.data[x] = 1;
                        if (x - hw >= 0) count -= src[x - hw] == k;
                    }
                }
            }
            for (int32_t x = 0; x < W2; ++x) {
                const uint8_t v = row[x];
                const bool on = v == k || (any_later && v != kNoEntry && v > k && near.data[x]);
                set(static_cast<size_t>(y) * W2 + x, on);
            }
        }
        grow_free(near);
    });
}

// Ink positions that fit one byte of plate bits.
constexpr int32_t kPlateBitInks = 8;

// dst[i] |= src[i] for n bytes, eight at a time.
void or_bytes(uint8_t* dst, const uint8_t* src, int32_t n) {
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a |= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i) dst[i] |= src[i];
}

// out[i] = 255 where bit k (0..7) of bits[i] is set, else 0; eight at a time.
void bit_bytes(const uint8_t* bits, int32_t k, uint8_t* out, int32_t n) {
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, bits + i, 8);
        w = ((w >> k) & 0x0101010101010101ull) * 255;
        std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) out[i] = (bits[i] >> k) & 1 ? 255 : 0;
}

// Whether the plate bits fit the map: n <= 8 inks, and no value other than
// an ink position or kNoEntry on any row.
bool plate_bits_fit(int32_t n, int32_t H2, const GrowArray<uint64_t>& inks) {
    if (n < 1 || n > kPlateBitInks) return false;
    uint64_t all[4] = {};
    for (int32_t y = 0; y < H2; ++y)
        for (int w = 0; w < 4; ++w) all[w] |= inks.data[4 * static_cast<size_t>(y) + w];
    for (int32_t v = n; v < kNoEntry; ++v)
        if (row_has(all, v)) return false;
    return true;
}

// The plate bits of the map (see index_plate_bits), given its reach, for a
// map that plate_bits_fit: row(y, bits) is called once per film row, on
// parallel_for, with the row's bits.
template <typename Row>
void plate_bits(const uint8_t* map, int32_t W2, int32_t H2, int32_t n, const GrowArray<int32_t>& reach,
                Row&& row) {
    const int32_t F = reach.len / 2;
    // own[v]: the bit of ink v; upto[v]: the plates a pixel of ink v can
    // be on (its own and the earlier inks).
    uint8_t own[256] = {}, upto[256] = {};
    for (int32_t v = 0; v < n; ++v) {
        own[v] = static_cast<uint8_t>(1u << v);
        upto[v] = static_cast<uint8_t>((2u << v) - 1);
    }
    // The distinct half-widths of the reach, and which one each row offset
    // uses (-1 none).
    GrowArray<int32_t> widths = int_array_fill(reach.len, -1), which = int_array_fill(reach.len, -1);
    int32_t nw = 0;
    for (int32_t j = 0; j < reach.len; ++j) {
        const int32_t hw = reach.data[j];
        if (hw < 0) continue;
        int32_t d = 0;
        while (d < nw && widths.data[d] != hw) ++d;
        if (d == nw) widths.data[nw++] = hw;
        which.data[j] = d;
    }
    const int32_t side = 2 * F + 1;
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        // A ring of the source rows y - F .. y + F, each ORed over every
        // half-width: row r in slot r % side.
        GrowArray<uint8_t> padded = byte_array_zeroed(W2 + 2 * F), dst = byte_array_zeroed(W2);
        GrowArray<uint8_t> ring = byte_array_zeroed(side * nw * W2);
        const auto wide = [&](int32_t r, int32_t d) {
            return ring.data + (static_cast<size_t>(r % side) * nw + d) * W2;
        };
        const auto widen = [&](int32_t r) {
            const uint8_t* src = map + static_cast<size_t>(r) * W2;
            uint8_t* pad = padded.data + F;
            for (int32_t x = 0; x < W2; ++x) pad[x] = own[src[x]];
            for (int32_t d = 0; d < nw; ++d) {
                uint8_t* out = wide(r, d);
                std::memset(out, 0, static_cast<size_t>(W2));
                const int32_t hw = std::min(widths.data[d], F);
                for (int32_t dx = -hw; dx <= hw; ++dx) or_bytes(out, pad + dx, W2);
            }
        };
        for (int32_t r = std::max(0, b - F); r < std::min(H2, b + F); ++r) widen(r);
        for (int32_t y = b; y < e; ++y) {
            if (y + F < H2) widen(y + F);
            std::memset(dst.data, 0, static_cast<size_t>(W2));
            for (int32_t dy = -F; dy <= F; ++dy) {
                const int32_t yy = y + dy, d = which.data[dy + F];
                if (yy >= 0 && yy < H2 && d >= 0) or_bytes(dst.data, wide(yy, d), W2);
            }
            const uint8_t* src = map + static_cast<size_t>(y) * W2;
            for (int32_t x = 0; x < W2; ++x) dst.data[x] &= upto[src[x]];
            row(y, static_cast<const uint8_t*>(dst.data));
        }
        grow_free(ring);
        grow_free(dst);
        grow_free(padded);
    });
    grow_free(which);
    grow_free(widths);
}

}  // namespace

bool index_plate_bits(const uint8_t* map, int32_t W2, int32_t H2, int32_t n, int32_t F, uint8_t* bits) {
    GrowArray<int32_t> reach = spread_reach(std::max(1, F));
    GrowArray<uint64_t> inks = row_inks(map, W2, H2);
    const bool ok = plate_bits_fit(n, H2, inks);
    if (ok)
        plate_bits(map, W2, H2, n, reach, [&](int32_t y, const uint8_t* row) {
            std::memcpy(bits + static_cast<size_t>(y) * W2, row, static_cast<size_t>(W2));
        });
    grow_free(inks);
    grow_free(reach);
    return ok;
}

void index_plate(const uint8_t* map, int32_t W2, int32_t H2, int32_t k, int32_t F, uint8_t* plate) {
    GrowArray<int32_t> reach = spread_reach(std::max(1, F));
    GrowArray<uint64_t> inks = row_inks(map, W2, H2);
    plate_pixels(map, W2, H2, k, reach, inks, [&](size_t i, bool on) { plate[i] = on ? 255 : 0; });
    grow_free(inks);
    grow_free(reach);
}

bool run_index_path(const IndexPathInput& in) {
    const PixelCoverageInput& ci = in.coverage;
    const EngineSettings* st = ci.settings;
    const int32_t w = ci.w, h = ci.h, n = ci.n, F = std::max(1, in.F);
    const int32_t W2 = in.W2, H2 = in.H2;
    if (n < 1 || n > kMaxInkEntries - 1 || int64_t(W2) != int64_t(F) * w || int64_t(H2) != int64_t(F) * h ||
        !array_size_ok(int64_t(W2) * H2, 4))
        return false;
    const int32_t film = W2 * H2;
    PixelCoverage pc{};
    // A run its caller stopped ends between the steps.
    if (!compute_pixel_coverage(ci, &pc, in.timing ? in.timing->seconds : nullptr) || run_stopped(st)) {
        free_pixel_coverage(&pc);
        return false;
    }
    LapClock clock(in.timing ? in.timing->seconds : nullptr);
    const EntryColours& E = pc.entries;

    // 1. Film line-art alpha and the dark-shirt flag.
    GrowArray<uint8_t> film_alpha{};
    if (F < 2) {
        film_alpha = byte_array_zeroed(film);
        parallel_pixels(w, h, [&](int64_t i) { film_alpha.data[i] = ci.line_art[4 * i + 3]; });
    } else {
        upscale_alpha(ci.line_art, w, h, F, film_alpha);
    }
    const bool dark = E.lab[0].L < 50;

    // 2. Spread samples (light shirts only).
    GrowArray<int32_t> spread = grow_zeroed<int32_t>(w * h);
    if (!dark)
        spread_samples(pc.sample_index.data, ci.line_art, w, h, spread.data);
    else
        std::memcpy(spread.data, pc.sample_index.data, sizeof(int32_t) * static_cast<size_t>(w) * h);

    // 3-4. Thresholds and the map.
    DotThresholdTable table{};
    build_dot_threshold_table(table);
    float byte_threshold[256];
    for (int b = 0; b < 256; ++b) byte_threshold[b] = coverage_to_threshold(b / 255.0, st, table);
    // The render writes every pixel of the map.
    GrowArray<uint8_t> index_map = grow_unfilled<uint8_t>(film);

    // 5. The film render. With hires_index_render off the same render runs:
    // the index path has no other way to make its map.
    {
        GrowArray<float> flat = grow_unfilled<float>(w * h), tmp = grow_unfilled<float>(w * h);
        parallel_pixels(w, h, [&](int64_t i) { flat.data[i] = pc.flat.data[i] ? 1.0f : 0.0f; });
        const int32_t r = std::max(1, static_cast<int32_t>(round_half_up(0.6 * ci.image_dpi / 25.4)));
        for (int pass = 0; pass < 2; ++pass) {
            BoxBlurF32Ctx rows{flat.data, w, h, r, tmp.data};
            parallel_for(h, box_blur_rows_f32, &rows);
            BoxBlurF32Ctx cols{tmp.data, w, h, r, flat.data};
            parallel_for(w, box_blur_cols_f32, &cols);
        }
        grow_free(tmp);
        GrowArray<uint8_t> inked = byte_array_zeroed(std::max(1, pc.sample_count));
        parallel_for_each(pc.sample_count, [&](int32_t b, int32_t e) {
            for (int32_t i = 0; i < n; ++i) {
                const uint8_t* c = pc.coverage.data[i].data;
                for (int32_t s = b; s < e; ++s)
                    if (c[s]) inked.data[s] = 1;
            }
        });
        Labels L{};
        const bool partners = st->hires_partner_flag == 1;
        clock.lap(kIndexRender);
        if (partners) build_labels(in, pc, spread.data, inked.data, L);
        clock.lap(kIndexLabels);
        HiresIndexCtx hc{};
        hc.W2 = W2, hc.H2 = H2, hc.F = F, hc.W = w, hc.H = h;
        hc.dark_shirt = dark;
        hc.film_line_alpha = film_alpha.data;
        hc.sample_index = spread.data;
        hc.inked = inked.data;
        hc.background = ci.background;
        hc.flat_weight = flat.data;
        if (partners) {
            hc.label_map = L.map.data;
            hc.label_entry = L.entry.data;
            hc.label_no_blend = L.no_blend.data;
            hc.label_darker = L.darker.data;
            hc.label_lighter = L.lighter.data;
            hc.skin = L.skin.data;
        }
        hc.S = pc.S.data;
        hc.rgba = ci.rgba;
        hc.nearest = pc.nearest.data;
        hc.entries = &E;
        hc.byte_threshold = byte_threshold;
        hc.table = &table;
        hc.geometry = &in.geometry;
        hc.settings = st;
        GrowArray<uint8_t> valid = grow_unfilled<uint8_t>(w * h);
        GrowArray<double> lum = grow_unfilled<double>(w * h);
        hires_pixel_tables(&hc, valid.data, lum.data);
        hc.valid = valid.data;
        hc.luminance = lum.data;
        hc.index_map = index_map.data;
        GrowArray<uint8_t> patterns = byte_array_zeroed(kHiresColourBins * 16);
        GrowArray<uint8_t> pattern_state = byte_array_zeroed(kHiresColourBins);
        hc.shared_patterns = patterns.data;
        hc.shared_state = pattern_state.data;
        parallel_for(H2, hires_index_worker, &hc);
        grow_free(pattern_state);
        grow_free(patterns);
        grow_free(lum);
        grow_free(valid);
        free_labels(L);
        grow_free(inked);
        grow_free(flat);
    }

    clock.lap(kIndexRender);
    if (run_stopped(st)) {
        grow_free(index_map);
        grow_free(table);
        grow_free(spread);
        grow_free(film_alpha);
        free_pixel_coverage(&pc);
        return false;
    }
    // 6. Line-art absorption on a light shirt.
    bool absorbed = false;
    if (!dark && film_alpha.len > 0 && st->run.line && st->absorb_line_art && n > 0) {
        const int32_t ink = absorbing_ink(in);
        if (ink >= 0) {
            parallel_pixels(W2, H2, [&](int64_t i) {
                if (film_alpha.data[i] >= kAlphaInside) index_map.data[i] = static_cast<uint8_t>(ink);
            });
            if (in.line_art_taken) *in.line_art_taken = 1;
            absorbed = true;
        }
    }

    // 7. Gap fill.
    GrowArray<uint8_t> gap{};
    if (in.gap_fill) {
        gap = byte_array_zeroed(film);
        PlateBuildInput pbi{};
        pbi.gap_fill = in.gap_fill;
        UpsampleMaskCtx uc{F, w, h, W2, &pbi, index_map.data, gap.data};
        parallel_for(H2, upsample_mask_worker, &uc);
    }

    // 8. Isolated pixels; line art keeps what the steps above gave it.
    if (st->remove_isolated_pixels) {
        // Into a fresh map, every row written whole; it replaces the old one.
        GrowArray<uint8_t> cleaned = grow_unfilled<uint8_t>(film);
        RemoveIsolatedCtx rc{W2,           H2, index_map.data, gap.len ? gap.data : nullptr, film_alpha.data,
                             cleaned.data, 1};
        parallel_for(H2, remove_isolated_worker, &rc);
        std::swap(index_map, cleaned);
        grow_free(cleaned);
    }

    // 9. Small regions. Under absorbed line art a region keeps its ink, as
    // under line art on a dark shirt it keeps the shirt open.
    {
        // The area of the smallest dot, in film pixels. No region is larger
        // than the film, so every limit past it merges the same regions:
        // kept at film + 1, it converts even for a cell as long as a strip.
        const double cf = in.geometry.cell * F;
        int32_t limit = static_cast<int32_t>(std::min(st->min_dot * 0.5 * cf * cf, double(film) + 1));
        if (limit < 4) limit = 3;
        GrowArray<uint8_t> guard{};
        const uint8_t* dark_alpha = dark ? film_alpha.data : nullptr;
        if (absorbed) {
            // A region under absorbed line art is only merged into "no ink"
            // when that is impossible: treat it as kept by marking it in the
            // gap-style guard.
            guard = grow_unfilled<uint8_t>(film);
            parallel_pixels(W2, H2, [&](int64_t i) {
                guard.data[i] = (film_alpha.data[i] >= kAlphaInside) || (gap.len && gap.data[i]);
            });
        }
        merge_small_regions(index_map.data, W2, H2, limit,
                            absorbed ? guard.data : (gap.len ? gap.data : nullptr), dark_alpha);
        grow_free(guard);
    }

    clock.lap(kIndexCleanup);
    // What the plates do not need goes first, so its blocks can hold them.
    grow_free(gap);
    grow_free(table);
    grow_free(spread);
    grow_free(film_alpha);
    free_pixel_coverage(&pc);
    if (run_stopped(st)) {
        grow_free(index_map);
        return false;
    }
    // 10. Emission, in list order. The result's own sink takes each plate
    // as its coverage bytes, which are the raster's alpha; other callbacks
    // get the RGBA raster. With few inks every plate comes from one pass of
    // plate bits.
    {
        GrowArray<int32_t> reach = spread_reach(F);
        GrowArray<uint64_t> inks = row_inks(index_map.data, W2, H2);
        const bool one_pass = plate_bits_fit(n, H2, inks);
        if (in.callback == emit_plate) {
            GrowArray<uint8_t> cover[kPlateBitInks] = {};
            if (one_pass) {
                for (int32_t k = 0; k < n; ++k) cover[k] = grow_unfilled<uint8_t>(film);
                plate_bits(index_map.data, W2, H2, n, reach, [&](int32_t y, const uint8_t* row) {
                    for (int32_t k = 0; k < n; ++k)
                        bit_bytes(row, k, cover[k].data + static_cast<size_t>(y) * W2, W2);
                });
            }
            for (int32_t k = 0; k < n; ++k) {
                GrowArray<uint8_t> plate{};
                if (one_pass) {
                    plate = cover[k];
                } else {
                    plate = grow_unfilled<uint8_t>(film);
                    plate_pixels(index_map.data, W2, H2, k, reach, inks,
                                 [&](size_t i, bool on) { plate.data[i] = on ? 255 : 0; });
                }
                emit_plate_coverage(in.user, ci.ink_list[k], plate);
                grow_free(plate);
            }
        } else {
            GrowArray<uint8_t> rgba = grow_unfilled<uint8_t>(film * 4), bits{};
            if (one_pass) {
                bits = grow_unfilled<uint8_t>(film);
                plate_bits(index_map.data, W2, H2, n, reach, [&](int32_t y, const uint8_t* row) {
                    std::memcpy(bits.data + static_cast<size_t>(y) * W2, row, static_cast<size_t>(W2));
                });
            }
            for (int32_t k = 0; k < n; ++k) {
                const Rgb c = ci.palette[ci.ink_list[k]];
                const uint32_t on_px =
                    uint32_t(c.r & 255) | uint32_t(c.g & 255) << 8 | uint32_t(c.b & 255) << 16 | 255u << 24;
                if (one_pass) {
                    parallel_for_each(H2, [&](int32_t b, int32_t e) {
                        const size_t first = static_cast<size_t>(b) * W2, end = static_cast<size_t>(e) * W2;
                        for (size_t i = first; i < end; ++i) {
                            const uint32_t v = (bits.data[i] >> k) & 1 ? on_px : 0u;
                            std::memcpy(rgba.data + 4 * i, &v, 4);
                        }
                    });
                } else {
                    plate_pixels(index_map.data, W2, H2, k, reach, inks, [&](size_t i, bool on) {
                        const uint32_t v = on ? on_px : 0u;
                        std::memcpy(rgba.data + 4 * i, &v, 4);
                    });
                }
                if (in.callback) in.callback(in.user, ci.ink_list[k], rgba.data, W2, H2);
            }
            grow_free(bits);
            grow_free(rgba);
        }
        grow_free(inks);
        grow_free(reach);
    }

    clock.lap(kIndexEmission);
    grow_free(index_map);
    return true;
}

bool run_index_path(const PlateBuilderSetup& s, uint8_t* line_art_taken) {
    IndexPathInput in{};
    PixelCoverageInput& c = in.coverage;
    c.settings = s.settings;
    c.image_dpi = s.image_dpi;
    c.lightness = s.lightness;
    c.rgba = s.rgba;
    c.w = s.w;
    c.h = s.h;
    c.line_art = s.input->line_art;
    c.background = s.input->background;
    c.bright_cut = s.input->bright_cut;
    c.area_mask_cell = s.area_mask_cell;
    c.cell = s.geometry.cell;
    c.palette = s.analysis->palette.data;
    c.ink_list = s.ink_list;
    c.n = s.n;
    c.entry_count = s.entry_count;
    c.entry_map = s.entry_map;
    c.classifier_entries = s.classifier_entries.data;
    c.classifier_count = s.classifier_entries.len;
    c.solver_params = s.analysis->solver_params;
    c.neutral = NeutralMixContext{s.dark_shirt, s.n, s.ink_list, s.linear_palette.data};
    in.line_art_taken = line_art_taken;
    in.timing = s.index_timing;
    in.F = s.F;
    in.W2 = s.W2;
    in.H2 = s.H2;
    in.geometry = s.geometry;
    in.gap_fill = s.input->gap_fill;
    in.callback = s.callback;
    in.user = s.user;
    return run_index_path(in);
}
