// Labels of the index path: the 4-connected regions of equal assigned
// entry, their boundary counts, colour samples and blend partners.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/kernels.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"
#include "engine/core/value_regions.h"
#include "engine/plates/index_path.h"
#include "engine/plates/ink_assign.h"
#include "engine/plates/plate_internal.h"

namespace plate_internal {

namespace {

// A label's pixels are sampled at a stride that keeps about this many
// samples per label: enough to judge its colour and its blend partners,
// while the partner search's work per label stays bounded however large
// the label is.
constexpr int32_t kSamplesPerLabel = 3000;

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
        stride.data[i] = std::max(1, cnt / kSamplesPerLabel);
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
        BlendPartnerCtx bc{
            .labels = batch.data, .samples = samples.data, .entries = &pc.entries, .settings = st};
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

}  // namespace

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

void build_labels(const IndexPathInput& in, const PixelCoverage& pc, const int32_t* spread,
                  const uint8_t* inked, Labels& L) {
    const PixelCoverageInput& ci = in.coverage;
    const EngineSettings* st = ci.settings;
    const int32_t w = ci.w, h = ci.h, count = w * h;
    GrowArray<uint8_t> assignment = byte_array_fill(count, kNoEntry);
    AssignInkCtx ac{.w = w,
                    .h = h,
                    .sample_index = spread,
                    .inked = inked,
                    .background = ci.background,
                    .line_art = ci.line_art,
                    .S = pc.S.data,
                    .rgba = ci.rgba,
                    .entries = &pc.entries,
                    .settings = st,
                    .assignment = assignment.data};
    parallel_for(h, assign_ink_worker, &ac);
    // The radius is divided by the film factor although the filter works on
    // image pixels.
    const int32_t r = std::max(
        1, static_cast<int32_t>(round_half_up(st->label_filter_radius_mm * ci.image_dpi / 25.4 / in.F)));
    GrowArray<uint8_t> copy = byte_array_copy(assignment);
    ModeFilterCtx mc{
        .w = w, .h = h, .r = r, .entries = pc.entries.count, .src = copy.data, .dst = assignment.data};
    parallel_for(h, mode_filter_worker, &mc);

    GrowArray<uint8_t> warm = byte_array_zeroed(count);
    WarmToneCtx wc{.w = w,
                   .h = h,
                   .assignment = assignment.data,
                   .S = pc.S.data,
                   .rgba = ci.rgba,
                   .shirt_lin = pc.entries.lin[0],
                   .hue_low = st->skin_hue_low,
                   .hue_high = st->skin_hue_high,
                   .mask = warm.data};
    parallel_for(h, warm_tone_mask_worker, &wc);
    GrowArray<int32_t> integral{};
    L.skin = byte_array_zeroed(count);
    if (build_integral_image(warm.data, w, h, integral)) {
        MajorityCtx mj{.integral = integral.data, .w = w, .h = h, .r = r, .dst = L.skin.data};
        parallel_for(h, majority_mask_worker, &mj);
    }
    grow_free(integral);
    grow_free(warm);
    grow_free(copy);

    label_regions(assignment.data, w, h, L.map, L.list, &L.runs);
    grow_free(assignment);
    label_partners(in, pc, L);
}

}  // namespace plate_internal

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
