#include "engine/palette/palette_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/core/even_samples.h"
#include "engine/core/parallel.h"
#include "engine/core/settings.h"
#include "engine/palette/sample_keys.h"
#include "engine/palette/small_work.h"

double ink_luminance(Rgb c) { return luminance(c.r, c.g, c.b); }

bool skin_like(double L, double C, double hue) {
    return C >= 8 && C <= 50 && hue >= 15 && hue <= 75 && L >= 38 && L <= 90;
}

namespace {

// About this many pixels are sampled, whatever the image size, so the
// clustering costs the same at every resolution.
constexpr int64_t kSampleBudget = 90000;
// At or below this many samples there is too little to cluster: the
// extraction fails and the caller falls back to the plain k-means.
constexpr int32_t kTooFewSamples = 49;
// Samples within this CIE76 distance of the shirt are bare shirt, no ink.
constexpr double kShirtDistance = 5.0;
// Weight 1 + C / kChromaWeight: a saturated colour is a likelier ink than a
// dull one of as many pixels.
constexpr double kChromaWeight = 30.0;
// Buckets: 6 hue sextants x 3 lightness classes (0..17), then the three
// lightness classes of the achromatic samples (18..20), then the six
// sextants of the vivid ones (21..26).
constexpr int32_t kAchromaticBuckets = 18;
constexpr int32_t kVividBuckets = 21;
constexpr int32_t kBuckets = 27;
// Rounds of k-means after each pruning and after each split.
constexpr int32_t kPruneRounds = 4;
constexpr int32_t kSplitRounds = 2;
// The fallback samples more (its clustering is plain RGB) and runs a fixed
// number of Lloyd rounds; a cluster of this many members or fewer is too
// small for its saturated fifth to mean anything.
constexpr int64_t kFallbackBudget = 250000;
constexpr int32_t kFallbackRounds = 12;
constexpr int32_t kFallbackFewMembers = 4;
constexpr double kSaturatedShare = 0.2;
// Timing estimates for the parallel-for (they decide only whether a loop
// is worth the threads): about 2 ns per colour and centre of an
// assignment, 150 ns for the figures of a sample colour.
constexpr int64_t kAssignNs = 2;
constexpr int64_t kFiguresNs = 150;

// Bottom-up merge sort of colours by luminance; the left element wins ties.
void sort_colours_by_luminance(Rgb* c, int32_t n) {
    if (n < 2) return;
    Rgb* tmp = static_cast<Rgb*>(checked_malloc(sizeof(Rgb) * static_cast<size_t>(n)));
    Rgb* src = c;
    Rgb* dst = tmp;
    for (int32_t width = 1; width < n; width *= 2) {
        for (int32_t lo = 0; lo < n; lo += 2 * width) {
            int32_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            int32_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                dst[k++] = ink_luminance(src[j]) < ink_luminance(src[i]) ? src[j++] : src[i++];
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        std::swap(src, dst);
    }
    if (src != c) std::memcpy(c, src, sizeof(Rgb) * static_cast<size_t>(n));
    std::free(tmp);
}

struct LabD {
    double L, a, b;
};

// The k-means working set: per-sample arrays owned by extract_palette.
// The assignment of a sample depends on its Lab alone, so it is made once
// per distinct sample colour (on its sample first[u]) and copied to every
// sample of that colour.
struct ClusterState {
    GrowArray<LabD>* centres;
    const float* L;
    const float* A;
    const float* B;
    const float* w;
    int32_t n;
    bool weighted;  // centres move to w-weighted means (density equalisation ran)
    int32_t* cluster;
    float* d1;
    float* d2;
    const int32_t* of;     // n: distinct colour of each sample
    const int32_t* first;  // distinct: its first sample
    int32_t distinct;
    int32_t* u_cluster;  // distinct: assignment of each distinct colour
    float* u_d1;
    float* u_d2;
};

// Nearest and second-nearest centre of distinct colours [begin, end); the
// first of equal centres wins. Each colour's outputs are its own, so the
// assignment runs on the parallel-for with the same result at any thread
// count.
void kmeans_assign_range(void* vctx, int32_t begin, int32_t end) {
    ClusterState& st = *static_cast<ClusterState*>(vctx);
    const int32_t k = st.centres->len;
    const LabD* c = st.centres->data;
    for (int32_t u = begin; u < end; ++u) {
        if (k == 0) {
            st.u_cluster[u] = 0;
            st.u_d1[u] = st.u_d2[u] = 1e9f;
            continue;
        }
        double best = 1e18, second = 1e18;
        int32_t bi = 0;
        const int32_t i = st.first[u];
        const double L = st.L[i], a = st.A[i], b = st.B[i];
        for (int32_t j = 0; j < k; ++j) {
            const double dl = L - c[j].L, da = a - c[j].a, db = b - c[j].b;
            const double d = dl * dl + da * da + db * db;
            if (d < best) {
                second = best;
                best = d;
                bi = j;
            } else if (d < second) {
                second = d;
            }
        }
        st.u_cluster[u] = bi;
        st.u_d1[u] = static_cast<float>(std::sqrt(best));
        st.u_d2[u] = k == 1 ? st.u_d1[u] : static_cast<float>(std::sqrt(second));
    }
}

// The assignment of every distinct colour; with `per_sample` also copied to
// the per-sample arrays.
void kmeans_assign(ClusterState& st, bool per_sample = true) {
    parallel_for_sized(kAssignNs * st.distinct * st.centres->len, st.distinct, kmeans_assign_range, &st);
    if (!per_sample) return;
    for (int32_t i = 0; i < st.n; ++i) {
        const int32_t u = st.of[i];
        st.cluster[i] = st.u_cluster[u];
        st.d1[i] = st.u_d1[u];
        st.d2[i] = st.u_d2[u];
    }
}

void kmeans_iterate(ClusterState& st, int32_t rounds) {
    int32_t k = st.centres->len;
    GrowArray<double> acc = grow_zeroed<double>(4 * k);
    for (int32_t r = 0; r < rounds; ++r) {
        kmeans_assign(st, false);  // the rounds read the distinct colours' clusters
        std::fill(acc.data, acc.data + acc.len, 0.0);
        for (int32_t i = 0; i < st.n; ++i) {
            double v = st.weighted ? st.w[i] : 1.0;
            double* a = acc.data + 4 * st.u_cluster[st.of[i]];
            a[0] += v;
            a[1] += v * st.L[i];
            a[2] += v * st.A[i];
            a[3] += v * st.B[i];
        }
        for (int32_t j = 0; j < k; ++j) {
            const double* a = acc.data + 4 * j;
            if (a[0] == 0) continue;
            st.centres->data[j] = LabD{a[1] / a[0], a[2] / a[0], a[3] / a[0]};
        }
    }
    kmeans_assign(st);
    grow_free(acc);
}

// Dominant colour of the samples: 4096 bins of the top four bits per
// channel, bins visited in order of their first sample, a later bin winning
// only with a strictly larger count; the bin's mean colour rounded half up.
Rgb dominant_sample_colour(const uint8_t* rgb, int32_t n) {
    GrowArray<int32_t> count = int_array_zeroed(4096);
    GrowArray<double> sum = grow_zeroed<double>(3 * 4096);
    GrowArray<int32_t> order{};
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* p = rgb + 3 * i;
        int32_t bin = (p[0] >> 4) * 256 + (p[1] >> 4) * 16 + (p[2] >> 4);
        if (count.data[bin]++ == 0) grow_push(order, bin);
        sum.data[3 * bin] += p[0];
        sum.data[3 * bin + 1] += p[1];
        sum.data[3 * bin + 2] += p[2];
    }
    int32_t best = order.data[0];
    for (int32_t k = 1; k < order.len; ++k)
        if (count.data[order.data[k]] > count.data[best]) best = order.data[k];
    double c = count.data[best];
    Rgb shirt{static_cast<int32_t>(round_half_up(sum.data[3 * best] / c)),
              static_cast<int32_t>(round_half_up(sum.data[3 * best + 1] / c)),
              static_cast<int32_t>(round_half_up(sum.data[3 * best + 2] / c))};
    grow_free(count);
    grow_free(sum);
    grow_free(order);
    return shirt;
}

// Samples of extract_palette, one element per kept sample.
struct Samples {
    GrowArray<float> L, A, B, w;
    GrowArray<int32_t> bucket;
    GrowArray<uint8_t> rgb;  // three bytes per sample
    GrowArray<uint32_t> key;
    int32_t n;
};

void free_samples(Samples& s) {
    grow_free(s.L);
    grow_free(s.A);
    grow_free(s.B);
    grow_free(s.w);
    grow_free(s.bucket);
    grow_free(s.rgb);
    grow_free(s.key);
}

// Density equalisation: weights of samples in crowded cells of a 16^3 Lab
// grid (L* in steps of 6.5 from 0, a* and b* in steps of 8 from -64, the
// outer cells open-ended) shrink by (count / expected)^-e, between 0.05
// and 1, where `expected` is a cell's count were the samples spread evenly
// over an eighth of the grid (an artwork's colours fill only part of Lab).
// The factor is a function of the cell's count: worked out once per cell.
void equalise_density(Samples& sm, double e) {
    int32_t n = sm.n;
    GrowArray<int32_t> cell = int_array_zeroed(n);
    GrowArray<int32_t> count = int_array_zeroed(4096);
    for (int32_t i = 0; i < n; ++i) {
        int32_t ci = std::clamp(static_cast<int32_t>(sm.L.data[i] / 6.5f), 0, 15);
        int32_t cj = std::clamp(static_cast<int32_t>((sm.A.data[i] + 64.0f) * 0.125f), 0, 15);
        int32_t ck = std::clamp(static_cast<int32_t>((sm.B.data[i] + 64.0f) * 0.125f), 0, 15);
        cell.data[i] = (ci * 16 + cj) * 16 + ck;
        ++count.data[cell.data[i]];
    }
    double expected = std::max(1.0, n * 8.0 / 4096.0);
    GrowArray<double> factor = grow_filled<double>(4096, -1.0);
    for (int32_t i = 0; i < n; ++i) {
        double& f = factor.data[cell.data[i]];
        if (f < 0)
            f = std::min(4.0,
                         std::max(0.05, std::pow(std::max(1.0, count.data[cell.data[i]] / expected), -e)));
        sm.w.data[i] = static_cast<float>(sm.w.data[i] * f);
    }
    grow_free(cell);
    grow_free(count);
    grow_free(factor);
}

// Prunes clusters until the count fits the target and no cheap redundant
// cluster remains (the weakest margin E_c first).
void prune_clusters(const EngineSettings* s, ClusterState& st, double total, int32_t target) {
    GrowArray<double> wc{}, ec{};
    for (;;) {
        kmeans_iterate(st, kPruneRounds);
        int32_t k = st.centres->len;
        if (k < 2) break;
        grow_resize(wc, k);
        grow_resize(ec, k);
        std::fill(wc.data, wc.data + k, 0.0);
        std::fill(ec.data, ec.data + k, 0.0);
        for (int32_t i = 0; i < st.n; ++i) {
            wc.data[st.cluster[i]] += st.w[i];
            ec.data[st.cluster[i]] += static_cast<double>(st.w[i]) * (st.d2[i] - st.d1[i]);
        }
        bool all = k > target || s->prune_separation <= 0;
        int32_t pick = -1;
        for (int32_t c = 0; c < k; ++c) {
            bool cand = all || wc.data[c] <= 0 || wc.data[c] / total < s->prune_share ||
                        ec.data[c] / wc.data[c] < s->prune_separation;
            if (cand && (pick < 0 || ec.data[c] < ec.data[pick])) pick = c;
        }
        if (pick < 0) break;
        if (k <= target && ec.data[pick] / total >= s->prune_cost) break;
        std::memmove(st.centres->data + pick, st.centres->data + pick + 1,
                     sizeof(LabD) * static_cast<size_t>(k - pick - 1));
        --st.centres->len;
    }
    grow_free(wc);
    grow_free(ec);
}

// Splits off poorly served colours while the count is below the target.
//
// The pick (largest w*d1 with d1 > split_distance, first on ties) is taken
// from a list sorted once per assignment: a rejected pick only zeroes its
// own d1, so the next pick is the next element. The gather around a pick
// reads a Lab grid of split_radius cells and sums in sample order, so the
// figures equal those of a scan over all samples.
void split_clusters(const EngineSettings* s, ClusterState& st, double total, int32_t target) {
    const double dist = s->split_distance, radius = s->split_radius;
    const int32_t n = st.n;
    // Grid over the samples' Lab box, cell size = radius (at least 1), at
    // most 64 cells an axis, the last one open-ended (the distance test below
    // decides membership, the grid only narrows the search).
    double cellsz = std::max(1.0, radius);
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    const float* ch[3] = {st.L, st.A, st.B};
    for (int32_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], ch[c][i]);
            hi[c] = std::max(hi[c], ch[c][i]);
        }
    int32_t dim[3];
    for (int c = 0; c < 3; ++c)
        dim[c] = std::clamp(static_cast<int32_t>((hi[c] - lo[c]) / cellsz) + 1, 1, 64);
    auto cell_of = [&](int c, double v) {
        return std::clamp(static_cast<int32_t>((v - lo[c]) / cellsz), 0, dim[c] - 1);
    };
    int32_t cells = dim[0] * dim[1] * dim[2];
    GrowArray<int32_t> start = int_array_zeroed(cells + 1), members = int_array_zeroed(n);
    GrowArray<int32_t> cell_index = int_array_zeroed(n);
    for (int32_t i = 0; i < n; ++i) {
        cell_index.data[i] =
            (cell_of(0, st.L[i]) * dim[1] + cell_of(1, st.A[i])) * dim[2] + cell_of(2, st.B[i]);
        ++start.data[cell_index.data[i] + 1];
    }
    for (int32_t c = 0; c < cells; ++c) start.data[c + 1] += start.data[c];
    GrowArray<int32_t> fill = grow_copy(start);
    for (int32_t i = 0; i < n; ++i) members.data[fill.data[cell_index.data[i]]++] = i;  // ascending per cell
    grow_free(fill);

    GrowArray<int32_t> order{}, gathered{};
    GrowArray<double> score{};
    bool rebuild = true;
    int32_t next = 0;
    while (st.centres->len > 0 && st.centres->len < target) {
        if (rebuild) {
            order.len = 0;
            grow_resize(score, n);
            for (int32_t i = 0; i < n; ++i) {
                score.data[i] = static_cast<double>(st.w[i]) * st.d1[i];
                if (st.d1[i] > dist && score.data[i] > 0) grow_push(order, i);
            }
            std::stable_sort(order.data, order.data + order.len,
                             [&](int32_t x, int32_t y) { return score.data[x] > score.data[y]; });
            next = 0;
            rebuild = false;
        }
        while (next < order.len && !(st.d1[order.data[next]] > dist)) ++next;
        if (next >= order.len) break;
        int32_t pick = order.data[next];
        double pL = st.L[pick], pa = st.A[pick], pb = st.B[pick];
        gathered.len = 0;
        int32_t c0 = cell_of(0, pL), c1 = cell_of(1, pa), c2 = cell_of(2, pb);
        for (int32_t x = std::max(0, c0 - 1); x <= std::min(dim[0] - 1, c0 + 1); ++x)
            for (int32_t y = std::max(0, c1 - 1); y <= std::min(dim[1] - 1, c1 + 1); ++y)
                for (int32_t z = std::max(0, c2 - 1); z <= std::min(dim[2] - 1, c2 + 1); ++z) {
                    int32_t c = (x * dim[1] + y) * dim[2] + z;
                    for (int32_t m = start.data[c]; m < start.data[c + 1]; ++m) {
                        int32_t i = members.data[m];
                        if (!(st.d1[i] > dist)) continue;
                        double dl = st.L[i] - pL, da = st.A[i] - pa, db = st.B[i] - pb;
                        if (std::sqrt(dl * dl + da * da + db * db) <= radius) grow_push(gathered, i);
                    }
                }
        std::sort(gathered.data, gathered.data + gathered.len);
        double ws = 0, sl = 0, sa = 0, sb = 0;
        for (int32_t g = 0; g < gathered.len; ++g) {
            int32_t i = gathered.data[g];
            double w = st.w[i];
            ws += w;
            sl += w * st.L[i];
            sa += w * st.A[i];
            sb += w * st.B[i];
        }
        if (ws <= 0 || ws / total < s->split_share) {
            st.d1[pick] = 0;
            ++next;
            continue;
        }
        grow_push(*st.centres, LabD{sl / ws, sa / ws, sb / ws});
        kmeans_iterate(st, kSplitRounds);
        rebuild = true;
    }
    grow_free(start);
    grow_free(members);
    grow_free(cell_index);
    grow_free(order);
    grow_free(gathered);
    grow_free(score);
}

}  // namespace

void sort_inks_by_luminance(Palette* palette) {
    if (!palette || palette->len < 2) return;
    sort_colours_by_luminance(palette->data + 1, palette->len - 1);
}

namespace {

// What extract_into keeps of one sample colour; `keep` false for
// shirt-like colours.
struct SampleFigures {
    float L, A, B, w;
    int32_t bucket;
    bool keep;
};

// Every array extract_palette allocates, freed in one place on every exit.
struct ExtractionWork {
    GrowArray<uint8_t> raw;
    GrowArray<uint32_t> raw_key;
    KeyIndex raw_index, index;
    GrowArray<SampleFigures> figures;
    Samples sm;
    GrowArray<LabD> centres;
    GrowArray<int32_t> cluster, u_cluster;
    GrowArray<float> d1, d2, u_d1, u_d2;
    GrowArray<double> sums;
};

void free_extraction_work(ExtractionWork& w) {
    grow_free(w.raw);
    grow_free(w.raw_key);
    free_key_index(&w.raw_index);
    free_key_index(&w.index);
    grow_free(w.figures);
    free_samples(w.sm);
    grow_free(w.centres);
    grow_free(w.cluster);
    grow_free(w.u_cluster);
    grow_free(w.d1);
    grow_free(w.d2);
    grow_free(w.u_d1);
    grow_free(w.u_d2);
    grow_free(w.sums);
}

SampleFigures sample_figures(const EngineSettings* s, const uint8_t* p, const ColorRecord& shirt_rec) {
    const Lab lab = srgb_to_lab(p[0], p[1], p[2]);
    if (delta_e76(lab, shirt_rec) < kShirtDistance)
        return SampleFigures{.L = 0, .A = 0, .B = 0, .w = 0, .bucket = 0, .keep = false};
    double C = std::sqrt(lab.a * lab.a + lab.b * lab.b);
    double w = C / kChromaWeight + 1;
    // The hue in -180..180 degrees: negative angles never count as skin.
    double h = std::atan2(lab.b, lab.a) * 180.0 / M_PI;
    if (s->skin_boost > 1 && skin_like(lab.L, C, h)) w *= s->skin_boost;
    // Sextants of the HSV hue centred on red, yellow, green, cyan, blue, magenta.
    int32_t sextant = std::clamp(
        static_cast<int32_t>(std::floor(std::fmod(hsv_hue(p[0], p[1], p[2]) + 30, 360.0) / 60)), 0, 5);
    int32_t lclass = lab.L < s->dark_lightness ? 0 : (lab.L > s->light_lightness ? 2 : 1);
    int32_t bucket;
    if (C < s->achromatic_chroma)
        bucket = kAchromaticBuckets + lclass;
    else if (s->vivid_buckets && C >= s->vivid_chroma)
        bucket = kVividBuckets + sextant;
    else
        bucket = 3 * sextant + lclass;
    return SampleFigures{.L = static_cast<float>(lab.L),
                         .A = static_cast<float>(lab.a),
                         .B = static_cast<float>(lab.b),
                         .w = static_cast<float>(w),
                         .bucket = bucket,
                         .keep = true};
}

// The opaque pixels of an even lattice of about N / stride points, as
// three bytes each in work.raw; returns their count.
int32_t take_lattice_samples(ExtractionWork& work, const uint8_t* rgba, int32_t width, int32_t height) {
    const int64_t N = static_cast<int64_t>(width) * height;
    const int64_t stride = std::max<int64_t>(1, N / kSampleBudget);
    GrowArray<uint8_t>& raw = work.raw;
    int32_t raw_n = 0;
    const SampleLattice lattice = sample_lattice(width, height, stride);
    grow_reserve(raw, static_cast<int32_t>(3 * lattice_count(lattice)));
    for_each_lattice_pixel(lattice, [&](int64_t p) {
        const uint8_t* px = rgba + 4 * p;
        if (px[3] <= kAlphaSample) return;
        raw.data[3 * raw_n] = px[0];
        raw.data[3 * raw_n + 1] = px[1];
        raw.data[3 * raw_n + 2] = px[2];
        ++raw_n;
    });
    raw.len = 3 * raw_n;
    return raw_n;
}

// Per-sample Lab, weight and bucket into work.sm, worked out once per
// distinct colour; shirt-like samples dropped. The raw samples are freed
// before the clustering. Returns the count kept.
int32_t keep_ink_samples(ExtractionWork& work, const EngineSettings* s, int32_t raw_n,
                         const ColorRecord& shirt_rec, bool share) {
    const GrowArray<uint8_t>& raw = work.raw;
    Samples& sm = work.sm;
    sm.L = grow_zeroed<float>(raw_n);
    sm.A = grow_zeroed<float>(raw_n);
    sm.B = grow_zeroed<float>(raw_n);
    sm.w = grow_zeroed<float>(raw_n);
    sm.bucket = int_array_zeroed(raw_n);
    sm.rgb = byte_array_zeroed(3 * raw_n);
    sm.key = grow_zeroed<uint32_t>(raw_n);
    work.raw_key = grow_zeroed<uint32_t>(raw_n);
    for (int32_t i = 0; i < raw_n; ++i) {
        const uint8_t* p = raw.data + 3 * i;
        work.raw_key.data[i] = rgb_key(Rgb{p[0], p[1], p[2]});
    }
    index_keys(work.raw_key.data, raw_n, share, &work.raw_index);
    const KeyIndex& ri = work.raw_index;
    GrowArray<SampleFigures>& figures = work.figures;
    figures = grow_zeroed<SampleFigures>(ri.first.len);
    parallel_for_each_sized(kFiguresNs * figures.len, figures.len, [&](int32_t begin, int32_t end) {
        for (int32_t u = begin; u < end; ++u)
            figures.data[u] = sample_figures(s, raw.data + 3 * ri.first.data[u], shirt_rec);
    });
    int32_t n = 0;
    for (int32_t i = 0; i < raw_n; ++i) {
        const SampleFigures& f = figures.data[ri.of.data[i]];
        if (!f.keep) continue;
        sm.L.data[n] = f.L;
        sm.A.data[n] = f.A;
        sm.B.data[n] = f.B;
        sm.w.data[n] = f.w;
        sm.bucket.data[n] = f.bucket;
        std::memcpy(sm.rgb.data + 3 * n, raw.data + 3 * i, 3);
        sm.key.data[n] = work.raw_key.data[i];
        ++n;
    }
    sm.n = n;
    grow_free(work.raw);
    grow_free(work.raw_key);
    grow_free(figures);
    free_key_index(&work.raw_index);
    return n;
}

// A centre at the mean Lab of every bucket that holds at least seed_share
// of the total (weights when the density equalisation ran, else counts),
// in bucket order. False when no bucket does.
bool seed_centres(ExtractionWork& work, const EngineSettings* s, bool density) {
    const Samples& sm = work.sm;
    double acc[kBuckets][4] = {};
    double S = 0;
    for (int32_t i = 0; i < sm.n; ++i) {
        double v = density ? sm.w.data[i] : 1.0;
        double* a = acc[sm.bucket.data[i]];
        a[0] += v;
        a[1] += v * sm.L.data[i];
        a[2] += v * sm.A.data[i];
        a[3] += v * sm.B.data[i];
        S += v;
    }
    for (int b = 0; b < kBuckets; ++b) {
        double W = acc[b][0];
        if (W != 0 && W / S >= s->seed_share)
            grow_push(work.centres, LabD{acc[b][1] / W, acc[b][2] / W, acc[b][3] / W});
    }
    return work.centres.len > 0;
}

// The k-means working set over the kept samples, its per-sample and
// per-distinct-colour arrays allocated in `work`.
ClusterState cluster_state(ExtractionWork& work, bool density, bool share) {
    Samples& sm = work.sm;
    const int32_t n = sm.n;
    work.cluster = int_array_zeroed(n);
    work.d1 = grow_zeroed<float>(n);
    work.d2 = grow_zeroed<float>(n);
    index_keys(sm.key.data, n, share, &work.index);
    const int32_t distinct = work.index.first.len;
    work.u_cluster = int_array_zeroed(distinct);
    work.u_d1 = grow_zeroed<float>(distinct);
    work.u_d2 = grow_zeroed<float>(distinct);
    return ClusterState{.centres = &work.centres,
                        .L = sm.L.data,
                        .A = sm.A.data,
                        .B = sm.B.data,
                        .w = sm.w.data,
                        .n = n,
                        .weighted = density,
                        .cluster = work.cluster.data,
                        .d1 = work.d1.data,
                        .d2 = work.d2.data,
                        .of = work.index.of.data,
                        .first = work.index.first.data,
                        .distinct = distinct,
                        .u_cluster = work.u_cluster.data,
                        .u_d1 = work.u_d1.data,
                        .u_d2 = work.u_d2.data};
}

// The palette: the shirt, then the unweighted sRGB mean of each cluster's
// samples (clusters without samples give none), dark to light.
void write_cluster_colours(ExtractionWork& work, Rgb shirt, Palette* palette) {
    const Samples& sm = work.sm;
    const int32_t k = work.centres.len;
    GrowArray<double>& sums = work.sums;
    sums = grow_zeroed<double>(4 * std::max(k, 1));
    for (int32_t i = 0; i < sm.n; ++i) {
        double* a = sums.data + 4 * work.cluster.data[i];
        a[0] += 1;
        a[1] += sm.rgb.data[3 * i];
        a[2] += sm.rgb.data[3 * i + 1];
        a[3] += sm.rgb.data[3 * i + 2];
    }
    palette->len = 0;
    grow_push(*palette, shirt);
    for (int32_t c = 0; c < k; ++c) {
        const double* a = sums.data + 4 * c;
        if (a[0] <= 0) continue;
        grow_push(*palette, Rgb{static_cast<int32_t>(round_half_up(a[1] / a[0])),
                                static_cast<int32_t>(round_half_up(a[2] / a[0])),
                                static_cast<int32_t>(round_half_up(a[3] / a[0]))});
    }
    sort_inks_by_luminance(palette);
}

// The body of extract_palette on its work arrays; every exit leaves their
// release to the caller.
bool extract_into(ExtractionWork& work, const EngineSettings* s, const uint8_t* rgba, int32_t width,
                  int32_t height, int32_t target, const Rgb* shirt_in, Palette* palette, bool share) {
    target = std::min(target, kMaxPaletteEntries - 1);  // the palette holds at most this many inks
    const int32_t raw_n = take_lattice_samples(work, rgba, width, height);
    if (raw_n <= kTooFewSamples) return false;
    const Rgb shirt = shirt_in ? *shirt_in : dominant_sample_colour(work.raw.data, raw_n);
    const int32_t n = keep_ink_samples(work, s, raw_n, make_color_record(shirt), share);
    if (n <= kTooFewSamples) return false;
    const bool density = s->density_exponent > 0;
    if (density) equalise_density(work.sm, s->density_exponent);
    if (!seed_centres(work, s, density)) return false;
    // T, the total the cluster shares are taken of, sums the sample weights
    // whether or not the density equalisation ran.
    double T = 0;
    for (int32_t i = 0; i < n; ++i) T += work.sm.w.data[i];
    ClusterState st = cluster_state(work, density, share);
    prune_clusters(s, st, T, target);
    kmeans_assign(st);
    split_clusters(s, st, T, target);
    write_cluster_colours(work, shirt, palette);
    return true;
}

bool extract(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height, int32_t target,
             const Rgb* shirt_in, Palette* palette, bool share) {
    if (!rgba || width <= 0 || height <= 0) return false;
    ExtractionWork work{};
    bool ok = extract_into(work, s, rgba, width, height, target, shirt_in, palette, share);
    free_extraction_work(work);
    return ok;
}

}  // namespace

bool extract_palette(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                     int32_t target, const Rgb* shirt_in, Palette* palette) {
    return extract(s, rgba, width, height, target, shirt_in, palette, true);
}

bool extract_palette_plain(const EngineSettings* s, const uint8_t* rgba, int32_t width, int32_t height,
                           int32_t target, const Rgb* shirt_in, Palette* palette) {
    return extract(s, rgba, width, height, target, shirt_in, palette, false);
}

namespace {

inline double rgb_dist2(const double* x, const double* y) {
    double dr = x[0] - y[0], dg = x[1] - y[1], db = x[2] - y[2];
    return dr * dr + dg * dg + db * db;
}

// Index of the centre nearest to p (squared RGB distance); the first wins ties.
int32_t nearest_centre(const double* p, const double* centres, int32_t count) {
    int32_t best = 0;
    double bd = rgb_dist2(p, centres);
    for (int32_t c = 1; c < count; ++c) {
        double d = rgb_dist2(p, centres + 3 * c);
        if (d < bd) {
            bd = d;
            best = c;
        }
    }
    return best;
}

inline int32_t round_channel(double v) { return std::clamp(static_cast<int32_t>(round_half_up(v)), 0, 255); }

// The fallback's samples: R, G, B as doubles of the opaque pixels of an
// even lattice of about kFallbackBudget points.
GrowArray<double> fallback_samples(const uint8_t* rgba, int32_t width, int32_t height) {
    const int64_t N = static_cast<int64_t>(width) * height;
    const int64_t stride = std::max<int64_t>(1, N / kFallbackBudget);
    GrowArray<double> smp{};
    const SampleLattice lattice = sample_lattice(width, height, stride);
    grow_reserve(smp, static_cast<int32_t>(3 * lattice_count(lattice)));
    for_each_lattice_pixel(lattice, [&](int64_t p) {
        const uint8_t* px = rgba + 4 * p;
        if (px[3] <= kAlphaSample) return;
        smp.data[smp.len++] = px[0];
        smp.data[smp.len++] = px[1];
        smp.data[smp.len++] = px[2];
    });
    return smp;
}

// Farthest-point seeding of kc centres: the first sample, then each time
// the sample farthest from every centre so far (the first on ties).
GrowArray<double> farthest_point_centres(const double* smp, int32_t n, int32_t kc) {
    GrowArray<double> cen = grow_zeroed<double>(3 * kc);
    GrowArray<double> nearest = grow_filled<double>(n, 1e300);
    std::memcpy(cen.data, smp, 3 * sizeof(double));
    for (int32_t c = 1; c < kc; ++c) {
        const double* last = cen.data + 3 * (c - 1);
        int32_t far = 0;
        double fd = -1;
        for (int32_t i = 0; i < n; ++i) {
            double d = rgb_dist2(smp + 3 * i, last);
            if (d < nearest.data[i]) nearest.data[i] = d;
            if (nearest.data[i] > fd) {
                fd = nearest.data[i];
                far = i;
            }
        }
        std::memcpy(cen.data + 3 * c, smp + 3 * far, 3 * sizeof(double));
    }
    grow_free(nearest);
    return cen;
}

// kFallbackRounds Lloyd rounds over the kc centres; member and acc (count
// and sums per centre) are those of the last assignment.
void lloyd_rounds(const double* smp, int32_t n, GrowArray<double>& cen, int32_t kc,
                  GrowArray<int32_t>& member, GrowArray<double>& acc) {
    member = int_array_zeroed(n);
    acc = grow_zeroed<double>(4 * kc);
    for (int32_t round = 0; round < kFallbackRounds; ++round) {
        std::fill(acc.data, acc.data + acc.len, 0.0);
        for (int32_t i = 0; i < n; ++i) {
            const double* p = smp + 3 * i;
            int32_t bi = nearest_centre(p, cen.data, kc);
            member.data[i] = bi;
            double* a = acc.data + 4 * bi;
            a[0] += 1;
            a[1] += p[0];
            a[2] += p[1];
            a[3] += p[2];
        }
        for (int32_t c = 0; c < kc; ++c) {
            const double* a = acc.data + 4 * c;
            if (a[0] == 0) continue;
            for (int ch = 0; ch < 3; ++ch) cen.data[3 * c + ch] = a[1 + ch] / a[0];
        }
    }
}

// The ink of fallback cluster c: its centre blended toward the mean of its
// most saturated fifth (by RGB spread), or the centre alone for a cluster
// of kFallbackFewMembers or fewer. mem and spread are scratch.
Rgb blended_cluster_colour(const double* smp, int32_t n, const GrowArray<int32_t>& member,
                           const double* centre, int32_t c, double blend, GrowArray<int32_t>& mem,
                           GrowArray<double>& spread) {
    mem.len = 0;
    for (int32_t i = 0; i < n; ++i)
        if (member.data[i] == c) grow_push(mem, i);
    if (mem.len <= kFallbackFewMembers)
        return Rgb{round_channel(centre[0]), round_channel(centre[1]), round_channel(centre[2])};
    grow_resize(spread, n);
    for (int32_t m = 0; m < mem.len; ++m) {
        const double* p = smp + 3 * mem.data[m];
        spread.data[mem.data[m]] = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
    }
    std::stable_sort(mem.data, mem.data + mem.len,
                     [&](int32_t x, int32_t y) { return spread.data[x] > spread.data[y]; });
    int32_t top = std::max(1, static_cast<int32_t>(std::floor(kSaturatedShare * mem.len)));
    double mean[3] = {0, 0, 0};
    for (int32_t m = 0; m < top; ++m)
        for (int ch = 0; ch < 3; ++ch) mean[ch] += smp[3 * mem.data[m] + ch];
    int32_t out[3];
    for (int ch = 0; ch < 3; ++ch)
        out[ch] = round_channel(centre[ch] + (mean[ch] / top - centre[ch]) * blend);
    return Rgb{out[0], out[1], out[2]};
}

}  // namespace

void extract_palette_fallback(const uint8_t* rgba, int32_t width, int32_t height, int32_t target,
                              double blend, const Rgb* shirt, Palette* palette) {
    // An empty or transparent image: the given shirt alone, else black. (A
    // given shirt always stays entry 0 so that a fixed shirt setting holds.)
    Rgb none = shirt ? *shirt : Rgb{0, 0, 0};
    palette->len = 0;
    if (!rgba || width <= 0 || height <= 0) {
        grow_push(*palette, none);
        return;
    }
    GrowArray<double> smp = fallback_samples(rgba, width, height);
    const int32_t n = smp.len / 3;
    const int32_t k = std::clamp(target, 1, kMaxPaletteEntries - 1);
    if (n == 0) {
        grow_push(*palette, none);
        grow_free(smp);
        return;
    }
    if (n <= k) {
        // Too few samples to cluster: the sample colours themselves, after
        // the given shirt when there is one.
        if (shirt) grow_push(*palette, *shirt);
        for (int32_t i = 0; i < n; ++i)
            grow_push(*palette,
                      Rgb{static_cast<int32_t>(smp.data[3 * i]), static_cast<int32_t>(smp.data[3 * i + 1]),
                          static_cast<int32_t>(smp.data[3 * i + 2])});
        if (shirt) sort_inks_by_luminance(palette);
        grow_free(smp);
        return;
    }

    // k inks and the shirt's cluster.
    const int32_t kc = k + 1;
    GrowArray<double> cen = farthest_point_centres(smp.data, n, kc);
    GrowArray<int32_t> member{};
    GrowArray<double> acc{};
    lloyd_rounds(smp.data, n, cen, kc, member, acc);

    // The shirt cluster: nearest the given shirt, else the largest.
    int32_t shirt_c = 0;
    if (shirt) {
        double sp[3] = {static_cast<double>(shirt->r), static_cast<double>(shirt->g),
                        static_cast<double>(shirt->b)};
        shirt_c = nearest_centre(sp, cen.data, kc);
    } else {
        for (int32_t c = 1; c < kc; ++c)
            if (acc.data[4 * c] > acc.data[4 * shirt_c]) shirt_c = c;
    }
    const double* sc = cen.data + 3 * shirt_c;
    grow_push(*palette,
              shirt ? *shirt : Rgb{round_channel(sc[0]), round_channel(sc[1]), round_channel(sc[2])});
    GrowArray<int32_t> mem{};
    GrowArray<double> spread{};
    for (int32_t c = 0; c < kc; ++c)
        if (c != shirt_c)
            grow_push(*palette,
                      blended_cluster_colour(smp.data, n, member, cen.data + 3 * c, c, blend, mem, spread));
    sort_inks_by_luminance(palette);

    grow_free(mem);
    grow_free(spread);
    grow_free(member);
    grow_free(acc);
    grow_free(cen);
    grow_free(smp);
}
