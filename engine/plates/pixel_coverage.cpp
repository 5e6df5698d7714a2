/*
 * Computes, for each sampled artwork pixel, one stacked coverage byte per ink.
 * compute_pixel_coverage checks the input, then passes a CoverageWork through the stages, which
 * depend on their order: samples, line-art distance and thin colour first, then smoothing, flat
 * regions and the mixes. An opaque pixel is reduced to a key made of its smoothed colour and flat
 * bit, and each distinct key is searched once and kept as a record. A partly transparent pixel
 * goes through a classifier instead, with a small cache per worker. apply_rules then joins both
 * paths and decides per pixel between nothing, a tint, one solid ink or the stacked mix.
 */
#include "engine/plates/pixel_coverage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/core/kernels.h"
#include "engine/core/lap_clock.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"
#include "engine/core/value_regions.h"

namespace {

// A key holds six bits per channel, blue lowest, then green, then red, with the flat bit at
// position 18. Smoothed colour (200, 100, 50) gives 50 * 4096 + 25 * 64 + 12 = 206412, or 468556
// when flat. colour_keys and apply_rules build keys and evaluate_opaque takes them apart, so the
// three must agree on this layout.
constexpr int32_t kCacheSlots = 1 << 19;  // 2^18 colour buckets x flat state
constexpr double kPi = 3.14159265358979323846;

// One evaluated colour: the stacked coverage byte of every ink, the total
// (at most 1) and the dominant ink (list position, -1 for none).
struct Record {
    double total;
    int32_t dominant;
};

// Stacked coverage of a folded weight vector into `bytes` (n) and `rec`.
void stack_weights(const float* weights, const int32_t* ink_list, int32_t n, uint8_t* bytes, Record* rec) {
    // The sum runs from the last ink to the first, so an ink's byte holds its own weight plus
    // those of the inks after it. Weights 0.5, 0, 0.25 in list order give bytes 191, 0, 64, with
    // total 0.75 and dominant 0.
    double s = 0;
    int32_t dominant = -1;
    float top = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
        const float v = weights[ink_list[i]];
        // Written as a negation so that a NaN weight is dropped as well. An absent ink gets 0, not
        // the sum of the inks behind it.
        if (!(v > 0)) {
            bytes[i] = 0;
            continue;
        }
        s += v;
        const double cov = std::min(1.0, s);
        bytes[i] = static_cast<uint8_t>(std::clamp(round_half_up(255.0 * cov), 0.0, 255.0));
    }
    for (int32_t i = 0; i < n; ++i) {
        const float v = weights[ink_list[i]];
        // The strict comparison gives a tie to the ink that stands earlier in the list.
        if (v > 0 && v > top) {
            top = v;
            dominant = i;
        }
    }
    rec->total = std::min(1.0, s);
    rec->dominant = dominant;
}

// The analytic mix search of one quantised opaque colour.
struct MixSearch {
    const EngineSettings* st;
    const EntryColours* E;
    const double* Dm;  // (n + 1)^2
    const int32_t* ink_list;
    int32_t n;
    // Length of a weight vector, which is indexed by palette index. The search itself loops over
    // E->count colours, where entry 0 is the shirt and entry i + 1 is ink_list[i].
    int32_t entry_count;
};

inline double hue_term(const MixSearch& m, int32_t X, const Lab& q, double q_chroma, double cos_limit) {
    const EntryColours& E = *m.E;
    // The penalty is a fixed amount added once the angle between the two (a, b) vectors exceeds
    // mix_hue_angle. A larger angle has a smaller cosine, hence the less-than test: with a limit
    // of 60 degrees (cosine 0.5), vectors at right angles have cosine 0 and are charged. The
    // chroma thresholds leave out near-grey colours, whose hue direction means little.
    double h = lab_hue_difference(E.lab[X], q);
    if (m.st->mix_hue_angle > 0 && E.chroma[X] >= kHueChromaMin && q_chroma >= m.st->mix_chroma_min) {
        const double denom = E.chroma[X] * q_chroma;
        const double cosang = (E.lab[X].a * q.a + E.lab[X].b * q.b) / denom;
        if (cosang < cos_limit) h += m.st->mix_hue_penalty;
    }
    return h;
}

// Rounds a pair's share so that each partner has either nothing or at least a tenth: 0.03 becomes
// 0, 0.07 becomes 0.1, 0.93 becomes 0.9 and 0.97 becomes 1. Ends at 0 and 1 are how the pair
// search also tries single entries.
inline double snap_t(double t) {
    if (t < 0.05) return 0;
    if (t < 0.1) return 0.1;
    if (t > 0.95) return 1;
    if (t > 0.9) return 0.9;
    return t;
}

// Folded weights (palette indices) of the bucket `key` into `weights`.
void evaluate_opaque(const MixSearch& m, int32_t key, float* weights) {
    // The result depends only on the key, the entries and the settings, not on a pixel's position,
    // which is what lets one record serve each pixel with that key.
    const EntryColours& E = *m.E;
    const EngineSettings* st = m.st;
    const int32_t ne = E.count;
    std::memset(weights, 0, sizeof(float) * static_cast<size_t>(m.entry_count));
    const int32_t flat = key >> 18;
    // Setting bit 1 puts the decoded channel near the middle of its bucket of four: 200 to 203 all
    // decode to 202.
    const int32_t qr = (((key >> 12) & 63) << 2) | 2, qg = (((key >> 6) & 63) << 2) | 2,
                  qb = ((key & 63) << 2) | 2;
    const Lab q = srgb_to_lab(qr, qg, qb);
    const double ql[3] = {srgb_to_linear255(qr), srgb_to_linear255(qg), srgb_to_linear255(qb)};
    const double q_chroma = std::sqrt(q.a * q.a + q.b * q.b);
    const double cos_limit = std::cos(st->mix_hue_angle * kPi / 180.0);

    // On equal distance the lower entry stays, so the shirt, entry 0, wins a tie against an ink.
    int32_t nearest = 0;
    double dn = 1e300;
    // Has room for entry 0 as well as the inks because coverage_inputs_fit limits n to
    // kMaxInkEntries - 1.
    double h[kMaxInkEntries];
    for (int32_t e = 0; e < ne; ++e) {
        const double d = delta_e76(E.lab[e], q);
        if (d < dn) {
            dn = d;
            nearest = e;
        }
        h[e] = hue_term(m, e, q, q_chroma, cos_limit);
    }

    // Starts from the nearest entry alone, which remains the answer when no pair can be tried, as
    // with a single entry.
    double best = 1e9;
    int32_t mix_e[3] = {nearest, -1, -1};
    double mix_w[3] = {1, 0, 0};
    for (int32_t A = 0; A < ne; ++A)
        for (int32_t B = A + 1; B < ne; ++B) {
            const double* a = E.lin[A];
            const double* b = E.lin[B];
            double len2 = 0, dot = 0;
            for (int c = 0; c < 3; ++c) {
                const double d = b[c] - a[c];
                len2 += d * d;
                dot += (ql[c] - a[c]) * d;
            }
            // Two entries of the same colour span no segment, and the projection below would
            // divide by about zero.
            if (len2 < 1e-9) continue;
            // Projects the colour onto the segment from A to B in linear light; t is the share of
            // B. With A at 0, B at 255 and the colour at 51 in each channel, t is 0.2.
            const double t = snap_t(std::clamp(dot / len2, 0.0, 1.0));
            double mix[3];
            for (int c = 0; c < 3; ++c) mix[c] = a[c] + t * (b[c] - a[c]);
            const Lab ml = linear255_to_lab(mix[0], mix[1], mix[2]);
            // Three charges add up: the share-weighted hue terms, the Lab error of the mix, and a
            // spread charge for mixing unlike entries. The root is 0 for a pure entry and 0.5 at
            // an even mix, so entries 40 apart are charged 20 at t = 0.5 and 12 at t = 0.1, before
            // the spread weight.
            const double cost = st->mix_weight * (t * h[B] + (1 - t) * h[A]) + delta_e76(ml, q) +
                                st->mix_spread_weight * std::sqrt(t * (1 - t)) * m.Dm[A * ne + B];
            if (cost < best) {
                best = cost;
                mix_e[0] = A, mix_e[1] = B, mix_e[2] = -1;
                mix_w[0] = 1 - t, mix_w[1] = t, mix_w[2] = 0;
            }
        }
    for (int32_t A = 0; A < ne; ++A)
        for (int32_t B = A + 1; B < ne; ++B)
            for (int32_t C = B + 1; C < ne; ++C) {
                const double* a = E.lin[A];
                double u[3], v[3], d[3];
                // Least-squares fit in the plane of the three colours: u and v are its edges from
                // A and d is the target seen from A. The dot products below form a 2 x 2 system
                // that is solved by determinants for the shares of B and C.
                for (int c = 0; c < 3; ++c) {
                    u[c] = E.lin[B][c] - a[c];
                    v[c] = E.lin[C][c] - a[c];
                    d[c] = ql[c] - a[c];
                }
                const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
                const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
                const double uv = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
                const double ud = u[0] * d[0] + u[1] * d[1] + u[2] * d[2];
                const double vd = v[0] * d[0] + v[1] * d[1] + v[2] * d[2];
                const double det = uu * vv - uv * uv;
                // The determinant vanishes when the three colours lie on one line, and then the
                // shares are not defined. The pairs already cover that line.
                if (det < 1e-12) continue;
                const double lB = (ud * vv - vd * uv) / det, lC = (vd * uu - ud * uv) / det;
                const double lA = 1 - lB - lC;
                // Shares are not clamped here: a target whose projection falls outside the
                // triangle, or close to its border, is left to the pairs. The negated form also
                // rejects NaN.
                if (!(lA >= 0.1 && lB >= 0.1 && lC >= 0.1)) continue;
                double mix[3];
                for (int c = 0; c < 3; ++c) mix[c] = a[c] + lB * u[c] + lC * v[c];
                const Lab ml = linear255_to_lab(mix[0], mix[1], mix[2]);
                const double dAB = m.Dm[A * ne + B], dAC = m.Dm[A * ne + C], dBC = m.Dm[B * ne + C];
                // A three-way mix pays mix_limit on top, so it must beat the best pair by more
                // than that. Its spread term extends the pair's to three distances: equal thirds
                // with entries 30 apart give sqrt(3 * 900 / 9), about 17.3.
                const double cost =
                    st->mix_weight * (lA * h[A] + lB * h[B] + lC * h[C]) + st->mix_limit + delta_e76(ml, q) +
                    st->mix_spread_weight *
                        std::sqrt(lB * lC * dBC * dBC + lC * lA * dAC * dAC + lB * lA * dAB * dAB);
                if (cost < best) {
                    best = cost;
                    mix_e[0] = A, mix_e[1] = B, mix_e[2] = C;
                    mix_w[0] = lA, mix_w[1] = lB, mix_w[2] = lC;
                }
            }
    // A flat pixel keeps part of its weight on the nearest entry, the more
    // the cheaper that entry is against the best mix (a logistic share).
    const double share =
        flat ? 1.0 / (1.0 + std::exp((best + st->flat_blend_offset - dn) / st->flat_blend_scale)) : 1.0;
    // Entry 0 has no ink, so the shirt's part is simply left out and the weights sum to less than
    // 1. Amounts are added rather than assigned because the nearest entry can also be part of the
    // mix.
    auto add = [&](int32_t e, double amount) {
        if (e > 0 && amount > 0) weights[m.ink_list[e - 1]] += static_cast<float>(amount);
    };
    add(nearest, 1 - share);
    for (int k = 0; k < 3; ++k)
        if (mix_e[k] >= 0) add(mix_e[k], mix_w[k] * share);
}

// Everything the parallel passes read.
struct Job {
    const PixelCoverageInput* in;
    PixelCoverage* out;
    const uint8_t* la_mask;  // 0/1
    const float* dist;
    // Largest value of dist in a square around the pixel. A small one means that the whole
    // surroundings are close to line art, as in a narrow gap.
    const float* sqmax;
    double gap_limit;
    const uint8_t* thin;
    // Template only: each call of apply_rules clones it and classifies with its own clone.
    const PixelClassifier* classifier2;
    MixSearch mix;
    const int32_t* key_slot;   // per cache slot: record number or -1
    const uint8_t* rec_bytes;  // n per record
    const Record* records;
};

// Tint of a bright cut-out: the ink whose shirt-to-ink segment passes
// nearest to the artwork's colour `px`, at that segment's share, into
// `local` (n bytes, zero); nothing when every ink is the shirt's colour.
void bright_cut_tint(const EntryColours& E, int32_t n, const uint8_t* px, uint8_t* local) {
    const double pl[3] = {srgb_to_linear255(px[0]), srgb_to_linear255(px[1]), srgb_to_linear255(px[2])};
    // Entry 0 is the shirt, from which each candidate segment starts.
    const double* sh = E.lin[0];
    int32_t best = -1;
    double best_d = 1e300, best_t = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double* ink = E.lin[i + 1];
        double len2 = 0, dot = 0;
        for (int c = 0; c < 3; ++c) {
            const double d = ink[c] - sh[c];
            len2 += d * d;
            dot += (pl[c] - sh[c]) * d;
        }
        // An ink of the shirt's own colour has no direction to project on and would divide by
        // about zero.
        if (len2 < 1e-6) continue;
        const double t = std::clamp(dot / len2, 0.0, 1.0);
        double d2 = 0;
        for (int c = 0; c < 3; ++c) {
            const double v = sh[c] + t * (ink[c] - sh[c]) - pl[c];
            d2 += v * v;
        }
        // Compares squared distances, which order the same as the distances. A tie keeps the
        // earlier ink.
        if (d2 < best_d) {
            best_d = d2;
            best = i;
            best_t = t;
        }
    }
    if (best >= 0)
        local[best] =
            static_cast<uint8_t>(std::clamp(round_half_up(linear255_to_srgb(255.0 * best_t)), 0.0, 255.0));
}

// The per-pixel rules of the pixels of rows [b, e).
void apply_rules(const Job& j, int32_t b, int32_t e) {
    // Workers can run this at the same time on separate rows: the classifier and buffers are
    // local, and coverage is written only at the sample numbers of the worker's own pixels.
    const PixelCoverageInput& in = *j.in;
    PixelCoverage& out = *j.out;
    const EngineSettings* st = in.settings;
    const int32_t w = in.w, n = in.n;
    const EntryColours& E = out.entries;
    PixelClassifier cls{};
    classifier_clone(&cls, *j.classifier2);
    GrowArray<float> folded = grow_zeroed<float>(std::max(1, in.entry_count));
    GrowArray<uint8_t> local = grow_zeroed<uint8_t>(std::max(1, n));
    // Partly transparent pixels: one tap at the pixel centre makes the
    // classifier's answer a function of the pixel's RGBA alone, so equal
    // pixels (the transparent surround above all) share one evaluation.
    constexpr int32_t kTCache = 1024;
    uint32_t tkeys[kTCache];
    // A separate flag is needed because each 32-bit value, zero included, is a possible pixel, so
    // no key could mark an empty slot.
    uint8_t tvalid[kTCache] = {};
    Record trec[kTCache];
    GrowArray<uint8_t> tbytes = grow_zeroed<uint8_t>(kTCache * std::max(1, n));
    for (int32_t y = b; y < e; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t p = static_cast<size_t>(y) * w + x;
            const int32_t s = out.sample_index.data[p];
            // A negative index marks a pixel without a sample; it has no place in the coverage
            // planes.
            if (s < 0) continue;
            const uint8_t* px = in.rgba + 4 * p;
            const uint8_t* bytes;
            Record rec;
            if (px[3] > kAlphaOpaque) {
                const uint8_t* sp = out.S.data + 3 * p;
                // Must stay the same expression, under the same alpha test, as in colour_keys.
                // That pass has marked each key met here, so key_slot gives a record number and
                // not -1, which would index before the arrays.
                const int32_t key =
                    (sp[0] >> 2) * 4096 + (sp[1] >> 2) * 64 + (sp[2] >> 2) + (out.flat.data[p] ? 1 << 18 : 0);
                const int32_t r = j.key_slot[key];
                bytes = j.rec_bytes + static_cast<size_t>(r) * n;
                rec = j.records[r];
            } else {
                uint32_t k;
                std::memcpy(&k, px, 4);
                // The shift keeps the top ten bits, 0 to 1023, which matches kTCache; changing one
                // means changing the other.
                const uint32_t slot = (k * 2654435761u) >> 22;
                // The whole pixel value is compared, so two colours sharing a slot only replace
                // one another and cost a new evaluation.
                if (!tvalid[slot] || tkeys[slot] != k) {
                    const float* wts = classify_pixel(&cls, x + 0.5, y + 0.5);
                    std::memset(folded.data, 0, sizeof(float) * static_cast<size_t>(in.entry_count));
                    // Several classifier entries may map to one palette index, so their weights
                    // are summed. A null answer leaves the weights at zero, which yields no
                    // coverage from this path.
                    if (wts)
                        for (int32_t c = 0; c < in.classifier_count; ++c)
                            folded.data[in.entry_map[in.classifier_entries[c]]] += wts[c];
                    simplify_neutral_mix(&in.neutral, folded.data);
                    // Limiting has to come before stacking, because the stacked bytes no longer
                    // show the weight of each single ink.
                    limit_inks_per_pixel(st, in.lightness, folded.data, in.ink_list, n);
                    stack_weights(folded.data, in.ink_list, n, tbytes.data + slot * n, &trec[slot]);
                    tkeys[slot] = k;
                    tvalid[slot] = 1;
                }
                bytes = tbytes.data + slot * n;
                rec = trec[slot];
            }
            std::memset(local.data, 0, static_cast<size_t>(n));
            const bool bg = in.background && in.background[p];
            // The order of the tests matters: background excludes the bright cut-out tint and then
            // clears the pixel, and a cut-out pixel gets its tint whatever its record says.
            if (in.bright_cut && in.bright_cut[p] && !bg) {
                bright_cut_tint(E, n, px, local.data);
            } else if (rec.total < st->min_pixel_weight || bg) {
                // nothing
            } else if ((j.thin[p] || (j.dist[p] > 0 && j.sqmax[p] <= j.gap_limit)) &&
                       rec.total >= st->dominant_ink_weight && rec.dominant >= 0) {
                // Thin colour and narrow gaps beside line art get the strongest ink at full
                // coverage and no other, provided the total weight reaches dominant_ink_weight.
                // Weaker pixels there fall through to the ordinary mix.
                local.data[rec.dominant] = 255;
            } else {
                std::memcpy(local.data, bytes, static_cast<size_t>(n));
            }
            // Planes are indexed by sample number s, not by pixel p.
            for (int32_t i = 0; i < n; ++i) out.coverage.data[i].data[s] = local.data[i];
        }
    grow_free(tbytes);
    grow_free(local);
    grow_free(folded);
    classifier_release(&cls);
}

}  // namespace

void line_art_distance(const uint8_t* mask, int32_t w, int32_t h, float cap, float* out) {
    // City-block distance is separable: the distance along each row to the
    // nearest set pixel, then along each column the least |dy| + row value,
    // both by a forward and a backward sweep.
    const float big = cap;
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int64_t y = b; y < e; ++y) {
            const uint8_t* m = mask + y * w;
            float* o = out + y * w;
            float d = big;
            for (int32_t x = 0; x < w; ++x) {
                d = m[x] ? 0.0f : std::min(big, d + 1);
                o[x] = d;
            }
            // The forward sweep sees only set pixels to the left, so the second one adds those to
            // the right. For mask 0 0 1 0 0 and cap 5, the first gives 5 5 0 1 2 and the minimum
            // of both 2 1 0 1 2.
            d = big;
            for (int32_t x = w - 1; x >= 0; --x) {
                d = m[x] ? 0.0f : std::min(big, d + 1);
                o[x] = std::min(o[x], d);
            }
        }
    });
    // Has to wait for the row pass to finish, since it starts from the row distances. Each worker
    // changes only its own columns, so updating in place is possible.
    parallel_for_each(w, [&](int32_t b, int32_t e) {
        for (int64_t x = b; x < e; ++x) {
            float d = big;
            for (int64_t y = 0; y < h; ++y) {
                float& o = out[y * w + x];
                d = std::min(o, std::min(big, d + 1));
                o = d;
            }
            d = big;
            for (int64_t y = h - 1; y >= 0; --y) {
                float& o = out[y * w + x];
                d = std::min(o, std::min(big, d + 1));
                o = d;
            }
        }
    });
}

void find_flat_regions(const uint8_t* nearest, const float* lab, const uint8_t* rgba, const uint8_t* line_art,
                       int32_t w, int32_t h, const EngineSettings* settings, uint8_t* flat) {
    // A pixel's outline steps (its neighbours inside the image with another
    // entry) and which of them are hard depend on the pixel alone, and a
    // region's counts are their sums: the regions are labelled by runs, each
    // run's counts made on its row's worker, and the sums of whole numbers
    // do not depend on their order.
    ValueRuns R{};
    label_value_runs(nearest, w, h, kNoEntry, R);
    const int32_t runs = R.x0.len, regions = R.head.len;
    GrowArray<int32_t> run_steps = grow_zeroed<int32_t>(runs), run_hard = grow_zeroed<int32_t>(runs);
    // A plain Lab distance despite the name: it is compared with the root below, not with a
    // square.
    const double edge2 = settings->flat_edge_delta;
    static const int kDx[4] = {1, -1, 0, 0};
    static const int kDy[4] = {0, 0, 1, -1};
    for_each_row_run(R, [&](int32_t y, int32_t r) {
        const uint8_t id = R.value.data[r];
        int32_t steps = 0, hard = 0;
        for (int32_t x = R.x0.data[r]; x < R.x1.data[r]; ++x) {
            const int32_t p = y * w + x;
            for (int k = 0; k < 4; ++k) {
                const int32_t nx = x + kDx[k], ny = y + kDy[k];
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                // A neighbour without an entry also differs from id, so it counts as an outline
                // step.
                if (nearest[ny * w + nx] == id) continue;
                // An outline step: hard when the pixel two steps out
                // is line art, transparent or a clear colour step
                // away.
                ++steps;
                // Looking two steps out passes over a single blended pixel at an antialiased edge.
                // At the image border the position is clamped: from x = w - 2 going right it is w
                // - 1.
                const int32_t px = std::clamp(x + 2 * kDx[k], 0, w - 1),
                              py = std::clamp(y + 2 * kDy[k], 0, h - 1);
                const size_t pr = static_cast<size_t>(py) * w + px;
                bool is_hard = line_art[4 * pr + 3] >= kAlphaInside || rgba[4 * pr + 3] < kAlphaInside;
                if (!is_hard) {
                    const float* a = lab + 3 * static_cast<size_t>(p);
                    const float* c = lab + 3 * pr;
                    const double dL = a[0] - c[0], da = a[1] - c[1], db = a[2] - c[2];
                    is_hard = std::sqrt(dL * dL + da * da + db * db) >= edge2;
                }
                hard += is_hard;
            }
        }
        run_steps.data[r] = steps;
        run_hard.data[r] = hard;
    });
    GrowArray<int64_t> steps = grow_zeroed<int64_t>(regions), hard = grow_zeroed<int64_t>(regions);
    // Runs of one region lie on different rows and so may come from different workers; adding them
    // up here, on one thread, needs no locking.
    for (int32_t r = 0; r < runs; ++r) {
        steps.data[R.region.data[r]] += run_steps.data[r];
        hard.data[R.region.data[r]] += run_hard.data[r];
    }
    GrowArray<uint8_t> is_flat = byte_array_zeroed(regions);
    // Without outline steps, as when one colour fills the image, a region is flat. Otherwise
    // enough of its outline must be hard: with a share of 0.5, 100 hard steps of 200 suffice and
    // 99 do not.
    for (int32_t i = 0; i < regions; ++i)
        is_flat.data[i] =
            steps.data[i] == 0 || static_cast<double>(hard.data[i]) >=
                                      settings->flat_outline_share * static_cast<double>(steps.data[i]);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            uint8_t* row = flat + static_cast<size_t>(y) * w;
            // Clears the row first, so pixels in no run, or in a region that is not flat, end as 0
            // whatever the buffer held.
            std::memset(row, 0, static_cast<size_t>(w));
            for (int32_t r = R.first.data[y]; r < R.first.data[y + 1]; ++r)
                if (is_flat.data[R.region.data[r]])
                    std::memset(row + R.x0.data[r], 1, static_cast<size_t>(R.x1.data[r] - R.x0.data[r]));
        }
    });
    grow_free(is_flat);
    grow_free(hard);
    grow_free(steps);
    grow_free(run_hard);
    grow_free(run_steps);
    free_value_runs(R);
}

void free_pixel_coverage(PixelCoverage* c) {
    // compute_pixel_coverage calls this before anything else, so the struct it is given must be
    // zero-initialised or hold an earlier result. The planes are freed before the array that lists
    // them.
    grow_free(c->sample_index);
    for (int32_t i = 0; i < c->coverage.len; ++i) grow_free(c->coverage.data[i]);
    grow_free(c->coverage);
    grow_free(c->S);
    grow_free(c->nearest);
    grow_free(c->flat);
    c->sample_count = 0;
}

namespace {

// A pixel is coloured (for the thin-colour rule) when one of its channels
// lies more than this many steps (of 255) from the shirt's: a clear colour
// difference, not the noise or antialiasing of a shirt-coloured area.
constexpr int32_t kColouredStep = 80;
// The thin-colour opening has floor(kThinOpeningCells x cell) steps: a
// coloured feature narrower than a bit under a screen period prints no dot
// of its own.
constexpr double kThinOpeningCells = 0.4;
// The first smoothing pass's colour weight: exp(-d^2 / kFirstPassSpread),
// d the sum of the channel differences (0..765).
constexpr double kFirstPassSpread = 1800.0;

// compute_pixel_coverage's working buffers, freed by the destructor
// whichever stage ends the call.
struct CoverageWork {
    const PixelCoverageInput& in;
    PixelCoverage* out;
    const EngineSettings* st;
    int32_t w, h, n, count;
    double cell;
    GrowArray<uint8_t> la{};    // 0/1 line art (alpha inside)
    GrowArray<float> dist{};    // distance to line art, capped
    GrowArray<float> sqmax{};   // its square maximum
    GrowArray<uint8_t> thin{};  // 0/1 thin colour
    PixelClassifier cls2{};     // partly transparent pixels, one tap
    // Set once cls2 is initialised, so that the destructor does not release a classifier that was
    // never made.
    bool classifier_made = false;
    GrowArray<double> Dm{};         // entry distances, (n + 1)^2
    GrowArray<int32_t> key_slot{};  // per cache slot: record number or -1

    // The pixel count is a 32-bit product, so construct this only after coverage_inputs_fit has
    // accepted the sizes. Input and output are borrowed and must outlive the object.
    CoverageWork(const PixelCoverageInput& input, PixelCoverage* o)
        : in(input),
          out(o),
          st(input.settings),
          w(input.w),
          h(input.h),
          n(input.n),
          count(input.w * input.h),
          cell(input.cell) {}
    // A copy would share the buffers, and both destructors would free them.
    CoverageWork(const CoverageWork&) = delete;
    CoverageWork& operator=(const CoverageWork&) = delete;
    ~CoverageWork() {
        grow_free(key_slot);
        grow_free(Dm);
        if (classifier_made) classifier_release(&cls2);
        grow_free(thin);
        grow_free(sqmax);
        grow_free(dist);
        grow_free(la);
    }
};

// Whether the sizes and buffers fit.
bool coverage_inputs_fit(const PixelCoverageInput& in) {
    // Multiplied in 64 bits so that a huge size cannot wrap before it is tested. Three 4-byte
    // values per pixel is the Lab buffer of flat_regions, the largest of the per-pixel buffers.
    const int64_t count64 = int64_t(in.w) * in.h;
    if (in.w < 1 || in.h < 1 || !in.rgba || !in.line_art || !in.settings || in.n < 0 ||
        in.n > kMaxInkEntries - 1 || !array_size_ok(3 * count64, 4) || in.entry_count < 1)
        return false;
    // Weights are indexed by palette index: every ink must have a slot.
    for (int32_t i = 0; i < in.n; ++i)
        if (!in.ink_list || in.ink_list[i] < 1 || in.ink_list[i] >= in.entry_count) return false;
    // With no inks the loop does not run, so a null ink_list is accepted and the result simply has
    // no planes.
    return true;
}

// Line-art mask and samples. Samples are numbered in row-major order: each
// row's count first, then every row numbers its own from the sum of the
// rows above.
void number_samples(CoverageWork& W) {
    const PixelCoverageInput& in = W.in;
    PixelCoverage* out = W.out;
    const int32_t w = W.w, h = W.h;
    W.la = byte_array_zeroed(W.count);
    out->sample_index = int_array_zeroed(W.count);
    // Used by both passes below, which must agree on it. Pixels under opaque line art get no
    // sample; a null area mask admits the rest. The line-art mask has its own threshold,
    // kAlphaInside.
    auto has_sample = [&](size_t i) {
        return in.line_art[4 * i + 3] <= kAlphaOpaque && (!in.area_mask_cell || in.area_mask_cell[i] != 0);
    };
    GrowArray<int32_t> row_first = grow_zeroed<int32_t>(h + 1);
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            int32_t n = 0;
            for (size_t i = static_cast<size_t>(y) * w; i < static_cast<size_t>(y + 1) * w; ++i) {
                W.la.data[i] = in.line_art[4 * i + 3] >= kAlphaInside;
                n += has_sample(i);
            }
            row_first.data[y + 1] = n;
        }
    });
    // Counts were stored one place down, so the running sum turns row_first[y] into the first
    // number of row y and the last element into the total. Rows with 3, 0 and 2 samples give 0, 3,
    // 3, 5.
    for (int32_t y = 0; y < h; ++y) row_first.data[y + 1] += row_first.data[y];
    const int32_t samples = row_first.data[h];
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            int32_t next = row_first.data[y];
            for (size_t i = static_cast<size_t>(y) * w; i < static_cast<size_t>(y + 1) * w; ++i)
                out->sample_index.data[i] = has_sample(i) ? next++ : -1;
        }
    });
    grow_free(row_first);
    out->sample_count = samples;
    grow_resize(out->coverage, W.n);
    for (int32_t i = 0; i < W.n; ++i) out->coverage.data[i] = byte_array_zeroed(samples);
}

// Distance to line art and its square maximum.
void line_art_distances(CoverageWork& W) {
    const EngineSettings* st = W.st;
    // For edge_mask_dilate 0.5 and a cell of 9 pixels the cap is 5 + 2 = 7. A limit tested against
    // these distances tells near from far only while it is below the cap.
    const float cap = static_cast<float>(std::ceil(st->edge_mask_dilate * W.cell) + 2);
    W.dist = grow_zeroed<float>(W.count), W.sqmax = grow_zeroed<float>(W.count);
    GrowArray<float> fscratch = grow_zeroed<float>(W.count);
    line_art_distance(W.la.data, W.w, W.h, cap, W.dist.data);
    // At least one pixel, so that a very small cell still looks at the neighbours.
    const int32_t rmax = std::max(1, static_cast<int32_t>(round_half_up(st->near_line_art_radius * W.cell)));
    max_filter_square(W.dist.data, W.w, W.h, rmax, fscratch.data, W.sqmax.data);
    grow_free(fscratch);
}

// Thin colour: coloured pixels that an opening of k steps removes.
void thin_colour(CoverageWork& W) {
    const int32_t w = W.w, h = W.h;
    const uint8_t* rgba = W.in.rgba;
    const EntryColours& E = W.out->entries;
    W.thin = byte_array_zeroed(W.count);
    // Entry 0, the shirt, is the reference colour, so make_entry_colours must have filled the
    // entries before this stage.
    const int32_t R0 = E.rgb[0].r, G0 = E.rgb[0].g, B0 = E.rgb[0].b;
    GrowArray<uint8_t> coloured = byte_array_zeroed(W.count), tmp = byte_array_zeroed(W.count);
    parallel_pixels(w, h, [&](int64_t i) {
        const uint8_t* p = rgba + 4 * i;
        const int32_t d = std::max({std::abs(p[0] - R0), std::abs(p[1] - G0), std::abs(p[2] - B0)});
        coloured.data[i] = p[3] >= kAlphaInside && d > kColouredStep;
        // Holds the complement, because growing what is not coloured is the same as shrinking what
        // is.
        tmp.data[i] = !coloured.data[i];
    });
    // A cell of 12 pixels gives floor(4.8) = 4 steps. Shrinking by 4 from both sides wipes out a
    // long stripe 8 pixels wide, while one of 9 keeps its middle line and grows back.
    const int32_t k = std::max(1, static_cast<int32_t>(std::floor(kThinOpeningCells * W.cell)));
    dilate_mask(tmp.data, w, h, k, tmp.data);
    // Turns the complement back into the shrunken coloured area, which the second dilation grows
    // again by the same k.
    parallel_pixels(w, h, [&](int64_t i) { tmp.data[i] = !tmp.data[i]; });
    dilate_mask(tmp.data, w, h, k, tmp.data);
    parallel_pixels(w, h, [&](int64_t i) { W.thin.data[i] = coloured.data[i] && !tmp.data[i]; });
    grow_free(tmp);
    grow_free(coloured);
}

// The classifier of partly transparent pixels: one tap at the centre.
void make_classifier(CoverageWork& W) {
    const PixelCoverageInput& in = W.in;
    Palette cp{};
    // Colours are pushed in the order of classifier_entries, because apply_rules reads weight c as
    // belonging to classifier_entries[c].
    for (int32_t j = 0; j < in.classifier_count; ++j) grow_push(cp, in.palette[in.classifier_entries[j]]);
    classifier_init(&W.cls2, W.st, in.rgba, W.w, W.h, cp, 0.0, in.solver_params);
    classifier_set_lightness(&W.cls2, in.lightness);
    W.classifier_made = true;
    grow_free(cp);
}

// The smoothed image S, then its colour edges snapped.
void smooth_image(CoverageWork& W) {
    const PixelCoverageInput& in = W.in;
    const EngineSettings* st = W.st;
    PixelCoverage* out = W.out;
    const int32_t w = W.w, h = W.h;
    out->S = byte_array_zeroed(3 * W.count);
    if (st->same_ink_limit > 0) {
        GrowArray<uint8_t> tmp = byte_array_zeroed(3 * W.count);
        // One slot for each possible sum of three channel differences, 0 to 3 * 255 = 765, so the
        // passes look weights up instead of calling exp. In the first table a difference of 60
        // weighs exp(-2), about 0.14.
        float W1[766], W2t[766];
        for (int d = 0; d <= 765; ++d)
            W1[d] = static_cast<float>(std::exp(-double(d) * d / kFirstPassSpread));
        const double sigma = st->smooth_sigma;
        for (int d = 0; d <= 765; ++d)
            W2t[d] = static_cast<float>(std::exp(-double(d) * d / (2 * sigma * sigma)));
        // The first radius follows the screen cell and the second a physical length: 0.5 mm at 300
        // dpi is 5.9, rounded to 6 pixels.
        const int32_t r1 = std::max(1, static_cast<int32_t>(round_half_up(W.cell / 2)));
        const int32_t r2 =
            std::max(2, static_cast<int32_t>(round_half_up(st->smooth_radius_mm * in.image_dpi / 25.4)));
        // One pass of the edge-preserving smoothing, rows or columns.
        const auto pass = [&](const uint8_t* src, int32_t bpp, int32_t r, int32_t horizontal,
                              const float* table, uint8_t* dst) {
            smooth_image_pass(SmoothPassCtx{.src = src,
                                            .bpp = bpp,
                                            .w = w,
                                            .h = h,
                                            .r = r,
                                            .horizontal = horizontal,
                                            .alpha_rgba = in.rgba,
                                            .table = table,
                                            .dst = dst});
        };
        // Each smoothing is a row pass followed by a column pass, first with the small radius,
        // then with the larger one on its result. The buffers alternate so that no pass writes
        // what it reads, and the fourth leaves its output in S. Only the first source has four
        // bytes per pixel.
        pass(in.rgba, 4, r1, 1, W1, tmp.data);
        pass(tmp.data, 3, r1, 0, W1, out->S.data);
        pass(out->S.data, 3, r2, 1, W2t, tmp.data);
        pass(tmp.data, 3, r2, 0, W2t, out->S.data);
        grow_free(tmp);
    } else {
        // Without the smoothing S is the artwork's own colour.
        parallel_pixels(w, h, [&](int64_t i) {
            for (int c = 0; c < 3; ++c) out->S.data[3 * i + c] = in.rgba[4 * i + c];
        });
    }
    if (st->snap_colour_edges) {
        // Snapping writes into S, so it reads from a copy; otherwise a row could see neighbours
        // that another worker had already changed.
        GrowArray<uint8_t> copy = byte_array_zeroed(3 * W.count);
        parallel_copy(copy.data, out->S.data, 3 * w, h);
        SnapEdgesCtx sc{.src = copy.data, .w = w, .h = h, .dst = out->S.data};
        parallel_for(h, snap_edges_worker, &sc);
        grow_free(copy);
    }
}

// Entry distance matrix.
void entry_distances(CoverageWork& W) {
    const EntryColours& E = W.out->entries;
    const int32_t ne = E.count;
    W.Dm = grow_zeroed<double>(ne * ne);
    for (int32_t i = 0; i < ne; ++i)
        for (int32_t j = 0; j < ne; ++j) {
            const double dL = E.lab[i].L - E.lab[j].L, da = E.lab[i].a - E.lab[j].a,
                         db = E.lab[i].b - E.lab[j].b;
            // Scales the a and b differences only, leaving lightness at full weight. Differences
            // of 3 in L and 4 in a with a weight of 0.5 give sqrt(9 + 4), about 3.6.
            const double pw = W.st->mix_pair_weight;
            W.Dm.data[i * ne + j] = std::sqrt(dL * dL + (pw * da) * (pw * da) + (pw * db) * (pw * db));
        }
}

// Nearest entries and flat regions.
void flat_regions(CoverageWork& W) {
    const PixelCoverageInput& in = W.in;
    PixelCoverage* out = W.out;
    out->nearest = byte_array_fill(W.count, kNoEntry);
    out->flat = byte_array_zeroed(W.count);
    // Leaving here keeps the flat bit clear in each key, so evaluate_opaque uses the plain mix
    // throughout.
    if (!W.st->flat_regions) return;
    GrowArray<float> lab = grow_zeroed<float>(3 * W.count);
    NearestPaletteCtx nc{.w = W.w,
                         .h = W.h,
                         .S = out->S.data,
                         .rgba = in.rgba,
                         .sample_index = out->sample_index.data,
                         .entries = &out->entries,
                         .limit = W.st->nearest_entry_limit,
                         .lab = lab.data,
                         .nearest = out->nearest.data};
    // Fills both nearest and lab, which find_flat_regions then reads; S and the sample index must
    // be complete by now.
    parallel_for(W.h, nearest_palette_worker, &nc);
    find_flat_regions(out->nearest.data, lab.data, in.rgba, in.line_art, W.w, W.h, W.st, out->flat.data);
    grow_free(lab);
}

// The colour keys of the opaque sampled pixels, numbered in key order:
// key_slot gets each key's record number, the result the key of each
// record.
GrowArray<int32_t> colour_keys(CoverageWork& W) {
    const PixelCoverageInput& in = W.in;
    const PixelCoverage* out = W.out;
    W.key_slot = int_array_fill(kCacheSlots, -1);
    GrowArray<uint8_t> used = byte_array_zeroed(kCacheSlots);
    parallel_pixels(W.w, W.h, [&](int64_t i) {
        if (out->sample_index.data[i] < 0 || in.rgba[4 * i + 3] <= kAlphaOpaque) return;
        const uint8_t* sp = out->S.data + 3 * i;
        const int32_t key =
            (sp[0] >> 2) * 4096 + (sp[1] >> 2) * 64 + (sp[2] >> 2) + (out->flat.data[i] ? 1 << 18 : 0);
        // Several workers may mark the same key at once, hence the atomic store. Relaxed order is
        // enough: they write the same value, and it is read only after the parallel loop has
        // ended.
        std::atomic_ref<uint8_t>(used.data[key]).store(1, std::memory_order_relaxed);
    });
    // Numbering in a serial scan makes the record numbers independent of how the workers were
    // timed. If only keys 5 and 9 occur, they become records 0 and 1.
    int32_t records = 0;
    for (int32_t k = 0; k < kCacheSlots; ++k)
        if (used.data[k]) W.key_slot.data[k] = records++;
    grow_free(used);
    GrowArray<int32_t> keys = grow_zeroed<int32_t>(records);
    for (int32_t k = 0; k < kCacheSlots; ++k)
        if (W.key_slot.data[k] >= 0) keys.data[W.key_slot.data[k]] = k;
    return keys;
}

// The colour records, each distinct key searched once, then the per-pixel
// rules.
void mix_and_rules(CoverageWork& W) {
    const PixelCoverageInput& in = W.in;
    const EngineSettings* st = W.st;
    const int32_t n = W.n;
    GrowArray<int32_t> keys = colour_keys(W);
    const int32_t records = keys.len;
    // The size is kept above zero when there are no inks, while the stride between records stays
    // n.
    GrowArray<uint8_t> rec_bytes = byte_array_zeroed(records * std::max(1, n));
    GrowArray<Record> recs = grow_zeroed<Record>(records);
    MixSearch ms{.st = st,
                 .E = &W.out->entries,
                 .Dm = W.Dm.data,
                 .ink_list = in.ink_list,
                 .n = n,
                 .entry_count = in.entry_count};
    parallel_for_each(records, [&](int32_t b, int32_t e) {
        // One vector per worker is enough for its whole range, since evaluate_opaque clears it at
        // the start of each key.
        GrowArray<float> wts = grow_zeroed<float>(in.entry_count);
        for (int32_t r = b; r < e; ++r) {
            evaluate_opaque(ms, keys.data[r], wts.data);
            limit_inks_per_pixel(st, in.lightness, wts.data, in.ink_list, n);
            stack_weights(wts.data, in.ink_list, n, rec_bytes.data + static_cast<size_t>(r) * n,
                          &recs.data[r]);
        }
        grow_free(wts);
    });
    grow_free(keys);
    // Only borrows the buffers, so rec_bytes and recs may be freed only after the rules have run
    // on all rows.
    Job job{.in = &in,
            .out = W.out,
            .la_mask = W.la.data,
            .dist = W.dist.data,
            .sqmax = W.sqmax.data,
            .gap_limit = st->near_line_art_radius * W.cell,
            .thin = W.thin.data,
            .classifier2 = &W.cls2,
            .mix = ms,
            .key_slot = W.key_slot.data,
            .rec_bytes = rec_bytes.data,
            .records = recs.data};
    parallel_for_each(W.h, [&](int32_t b, int32_t e) { apply_rules(job, b, e); });
    grow_free(rec_bytes);
    grow_free(recs);
}

}  // namespace

bool compute_pixel_coverage(const PixelCoverageInput& in, PixelCoverage* out, double* seconds) {
    // Comes before the check, so rejected input leaves an emptied result, not the planes of an
    // earlier call.
    free_pixel_coverage(out);
    if (!coverage_inputs_fit(in)) return false;
    LapClock clock(seconds);
    CoverageWork W(in, out);
    out->w = W.w, out->h = W.h, out->n = W.n;
    // Needed by the stages that follow: thin colour reads the shirt's entry, and the distance
    // matrix and the mix search take their size from the entry count.
    make_entry_colours(in.palette, in.ink_list, W.n, &out->entries);
    number_samples(W);
    line_art_distances(W);
    thin_colour(W);
    clock.lap(kCoverageSamples);
    make_classifier(W);
    smooth_image(W);
    clock.lap(kCoverageSmoothing);
    // A run its caller stopped ends here (its caller frees `out`).
    if (run_stopped(W.st)) return false;
    entry_distances(W);
    flat_regions(W);
    clock.lap(kCoverageFlat);
    mix_and_rules(W);
    clock.lap(kCoverageMix);
    return true;
}
