/*
 * Turns image positions into per-entry ink weights, where entry 0 is the bare shirt. A position is
 * read through one or more taps, laid over the shirt colour and solved; on a light shirt, dark
 * colours then have their shirt share moved into the inks. A separate pass caps and tidies such
 * weights for a list of slots, and the coverage code averages them over a pixel grid. Solving
 * writes into buffers inside the classifier, so parallel code gives each worker its own clone and
 * releases it afterwards.
 */
#include "engine/palette/pixel_classifier.h"

#include <cmath>

#include "engine/core/parallel.h"
#include "engine/core/scalar.h"
#include "engine/palette/sample_keys.h"
#include "engine/palette/small_work.h"

namespace {

// smoothstep of x over lo..hi; a degenerate ramp is a step at hi.
double smooth_ramp(double x, double lo, double hi) {
    // Returning here also keeps a zero or negative width out of the division below.
    if (hi <= lo) return x >= hi ? 1.0 : 0.0;
    return smooth_unit((x - lo) / (hi - lo));
}

// Dark colours on a light shirt: moves the bare-shirt share of w into the
// inks, all of it up to L* 38, none from L* 62, smoothly between (the share
// kept is the smoothstep of (L* − 38) / 24).
void transfer_shirt_share(PixelClassifier* c, float* w, double r, double g, double b) {
    // The flag is set only when there are at least two entries, so an ink at index 1 exists from
    // here on.
    if (!c->light_substrate || !(w[0] > 0.0f)) return;
    const Lab lab = srgb_to_lab(r, g, b);
    double ramp = (lab.L - 38.0) / 24.0;
    if (ramp < 0.0) ramp = 0.0;
    if (ramp > 1.0) ramp = 1.0;
    // t is the part of the shirt share that moves. At L* 50 the ramp is 0.5 and its smoothstep
    // 0.5, so half of the share goes to the inks.
    const double t = 1.0 - (3.0 - 2.0 * ramp) * ramp * ramp;
    if (!(t > 0.0)) return;
    const int32_t n = c->n;
    const double u = w[0];
    // The scale takes 1 - u as the ink total, which holds for weights that sum to 1. With u = 0.4
    // and t = 0.5 the inks grow by 0.8 / 0.6 and the shirt keeps 0.2, so the sum stays 1 and the
    // inks keep their proportions. Very close to u = 1 the divisor vanishes, hence the other
    // branch.
    if (1.0 - u > 1e-4) {
        const double scale = (1.0 - u + t * u) / (1.0 - u);
        for (int32_t i = 1; i < n; ++i) w[i] = static_cast<float>(w[i] * scale);
    } else {
        // No ink in the mix yet: the nearest ink (CIE76, first on ties) takes the share.
        int32_t best = 1;
        double best_d = delta_e76(lab, c->records.data[1]);
        for (int32_t i = 2; i < n; ++i) {
            const double d = delta_e76(lab, c->records.data[i]);
            if (d < best_d) {
                best_d = d;
                best = i;
            }
        }
        w[best] = static_cast<float>(w[best] + t * u);
    }
    w[0] = static_cast<float>(u - t * u);
}

}  // namespace

// The engine and image pointers are kept, not copied, so both must outlive the classifier. The
// lightness pointer is cleared, so a list has to be attached after this call. The return value is
// the solver's, and the arrays are set up even when it is false.
bool classifier_init(PixelClassifier* c, const EngineSettings* engine, const uint8_t* image, int32_t width,
                     int32_t height, const Palette& palette, double tap_spacing, const SolverParams& params) {
    c->engine = engine;
    c->lightness = nullptr;
    c->image = image;
    c->width = width;
    c->height = height;
    const bool ok = solver_init(&c->solver, engine, image, width, height, palette, tap_spacing, params);
    // The solver's count, not palette.len, sizes the records and the weight buffers, so the loops
    // here match the weights that the solver hands back.
    c->n = c->solver.n;
    c->shirt = c->solver.shirt;
    const int32_t n = c->n;
    grow_reset_zeroed(c->records, n);
    for (int32_t i = 0; i < n; ++i) c->records.data[i] = make_color_record(palette.data[i]);
    // A shirt of exactly L* 50 does not count as light, and a palette without inks never sets the
    // flag because there would be nothing to move the share to.
    c->light_substrate = (n > 1 && engine->light_substrate_test && c->records.data[0].L > 50.0) ? 1 : 0;
    make_tap_offsets(tap_spacing, params.taps, &c->taps);
    c->tap_count = c->taps.len;
    // The result arrays keep storage for one float even when n = 0, so the
    // pointer handed back is never null.
    grow_reset_zeroed(c->result, n > 0 ? n : 1);
    grow_reset_zeroed(c->accum, n > 0 ? n : 1);
    grow_reset_zeroed(c->scratch, n > 0 ? n : 1);
    grow_reset_zeroed(c->tap_r, c->tap_count);
    grow_reset_zeroed(c->tap_g, c->tap_count);
    grow_reset_zeroed(c->tap_b, c->tap_count);
    return ok;
}

// The returned pointer belongs to the classifier and refers to either its result or its accum
// buffer. The next call may overwrite it, so callers copy or add up the weights first.
const float* classify_pixel(PixelClassifier* c, double x, double y) {
    const int32_t n = c->n;
    if (n < 1) return c->result.data;
    const int32_t count = c->tap_count;
    float* tr = c->tap_r.data;
    float* tg = c->tap_g.data;
    float* tb = c->tap_b.data;
    const bool have_image = c->image && c->width > 0 && c->height > 0;
    const double sr = c->shirt.r, sg = c->shirt.g, sb = c->shirt.b;
    double mr = 0.0, mg = 0.0, mb = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        // Without an image each tap keeps the shirt colour, so the position is solved as bare
        // shirt.
        double px[3] = {sr, sg, sb};
        if (have_image) {
            const TapOffset o = c->taps.data[i];
            composite_over_shirt(clamped_pixel(c->image, c->width, c->height, x + o.dx, y + o.dy), c->shirt,
                                 px);
        }
        tr[i] = static_cast<float>(px[0]);
        tg[i] = static_cast<float>(px[1]);
        tb[i] = static_cast<float>(px[2]);
        mr += tr[i];
        mg += tg[i];
        mb += tb[i];
    }
    // Relies on at least one tap.
    mr /= count;
    mg /= count;
    mb /= count;

    if (count >= 2 && c->engine->per_tap_solve) {
        double spread = 0.0;
        for (int32_t i = 0; i < count; ++i) {
            // Spread is the largest summed channel distance of a tap from the mean. Grey taps of
            // 100 and 140 give 3 x 20 = 60 and share one solve; a black and a white tap give 3 x
            // 127.5 = 382.5 and are solved separately.
            const double d = std::fabs(tr[i] - mr) + std::fabs(tg[i] - mg) + std::fabs(tb[i] - mb);
            if (d > spread) spread = d;
        }
        if (spread > 80.0) {
            // A hard edge: the mean colour may be a mix no ink pair gives, so
            // each tap is solved and adjusted on its own and the weights averaged.
            float* acc = c->accum.data;
            float* scratch = c->scratch.data;
            for (int32_t k = 0; k < n; ++k) acc[k] = 0.0f;
            for (int32_t i = 0; i < count; ++i) {
                const float* w = solve_ink_weights(&c->solver, tr[i], tg[i], tb[i]);
                // The solver's weights are read-only here, so the shirt transfer works on a copy.
                // It runs per tap because it depends on that tap's own lightness.
                for (int32_t k = 0; k < n; ++k) scratch[k] = w[k];
                transfer_shirt_share(c, scratch, tr[i], tg[i], tb[i]);
                for (int32_t k = 0; k < n; ++k) acc[k] += scratch[k];
            }
            for (int32_t k = 0; k < n; ++k) acc[k] = static_cast<float>(static_cast<double>(acc[k]) / count);
            return acc;
        }
    }
    const float* w = solve_ink_weights(&c->solver, mr, mg, mb);
    float* result = c->result.data;
    for (int32_t k = 0; k < n; ++k) result[k] = w[k];
    transfer_shirt_share(c, result, mr, mg, mb);
    return result;
}

// Edits w in place, touching only the slots named in the list, and returns the ink total left, or
// 0 when the pixel gets no ink. The order matters: the cap comes first, completion then sees the
// capped mix, and the small-weight cut judges the final sizes.
double limit_inks_per_pixel(const EngineSettings* e, const GrowArray<double>* known_lightness, float* w,
                            const int32_t* list, int32_t c) {
    if (c < 1) return 0.0;
    // Ink limit: only the d largest positive weights stay, scaled to the old total.
    const int32_t d = e->max_inks_per_pixel;
    // A limit below 1 turns the cap off, and one of c or more could not remove anything.
    if (d >= 1 && d < c) {
        int32_t positive = 0;
        double S = 0.0;
        for (int32_t i = 0; i < c; ++i) {
            if (w[list[i]] > 0.0f) {
                ++positive;
                S += w[list[i]];
            }
        }
        if (positive > d && S > 0.0) {
            constexpr int32_t kMaxPicks = 8;
            // The picks live in a fixed array, so a larger limit still keeps at most 8 weights
            // once it is exceeded.
            const int32_t k = d < kMaxPicks ? d : kMaxPicks;
            int32_t picks[kMaxPicks];
            int32_t picked = 0;
            for (int32_t p = 0; p < k; ++p) {
                int32_t best = -1;
                for (int32_t i = 0; i < c; ++i) {
                    const float v = w[list[i]];
                    if (!(v > 0.0f)) continue;
                    bool taken = false;
                    for (int32_t q = 0; q < picked; ++q) taken = taken || picks[q] == i;
                    if (taken) continue;
                    // The strict comparison gives ties to the slot that comes first in the list.
                    if (best < 0 || v > w[list[best]]) best = i;
                }
                if (best < 0) break;
                picks[picked++] = best;
            }
            double T = 0.0;
            for (int32_t q = 0; q < picked; ++q) T += w[list[picks[q]]];
            for (int32_t i = 0; i < c; ++i) {
                bool keep = false;
                for (int32_t q = 0; q < picked; ++q) keep = keep || picks[q] == i;
                const int32_t slot = list[i];
                // With weights 0.5, 0.3, 0.2 and a limit of 2, S is 1 and T is 0.8, so they become
                // 0.625, 0.375 and 0.
                w[slot] = (keep && T > 0.0) ? static_cast<float>(w[slot] * S / T) : 0.0f;
            }
        }
    }

    // Lightness-contrast completion: a nearly full mix far from the shirt's
    //    lightness is scaled up to full coverage.
    // The weights' slots index the lightness list directly.
    const GrowArray<double> lightness = known_lightness ? *known_lightness : GrowArray<double>{};
    if (e->contrast_completion && lightness.len > 0) {
        double s = 0.0, m = 0.0;
        bool known = true;
        for (int32_t i = 0; i < c; ++i) {
            const int32_t slot = list[i];
            // One slot without a known lightness cancels completion for the whole pixel, since the
            // mean would be wrong.
            if (slot < 0 || slot >= lightness.len) {
                known = false;
                break;
            }
            s += w[slot];
            m += w[slot] * lightness.data[slot];
        }
        if (known && s > 0.0 && s < 1.0) {
            m /= s;
            // m is now the weighted mean lightness of the inks; entry 0 of the list is the shirt.
            const double dl = std::fabs(m - lightness.data[0]);
            const double a = smooth_ramp(dl, e->completion_dl_low, e->completion_dl_high);
            const double b = smooth_ramp(s, e->completion_total_low, e->completion_total_high);
            if (a * b > 0.0) {
                // The factor runs from 1 to 1 / s, so the total never passes full coverage. With s
                // = 0.8 and a * b = 0.5 it is 1.125, which lifts the total to 0.9.
                const double f = 1.0 + a * b * (1.0 / s - 1.0);
                for (int32_t i = 0; i < c; ++i) w[list[i]] = static_cast<float>(w[list[i]] * f);
            }
        }
    }

    // Drop weights below min_ink_weight, optionally keep the old total, and
    //    give the pixel no ink at all when less than 0.06 is left.
    double K = 0.0, D = 0.0;
    for (int32_t i = 0; i < c; ++i) {
        const int32_t slot = list[i];
        if (w[slot] < e->min_ink_weight) {
            D += w[slot];
            w[slot] = 0.0f;
        } else {
            K += w[slot];
        }
    }
    double total = K;
    if (e->rescale_kept_weights && K > 0.0 && D > 0.0) {
        // Kept weights of 0.6 and 0.3 with 0.02 dropped are scaled by 0.92 / 0.9, and the total
        // returns to 0.92.
        const double f = (K + D) / K;
        for (int32_t i = 0; i < c; ++i) w[list[i]] = static_cast<float>(w[list[i]] * f);
        total = K + D;
    }
    if (total < 0.06) {
        for (int32_t i = 0; i < c; ++i) w[list[i]] = 0.0f;
        return 0.0;
    }
    return total;
}

namespace {

void coverage(PixelClassifier* c, int32_t width, int32_t height, int32_t n, int32_t step,
              GrowArray<double>* out, bool share) {
    if (n < 0) n = 0;
    // The output has exactly n entries; entries past the classifier's own are 0.
    if (n > kMaxSolverEntries) n = kMaxSolverEntries;
    grow_reset_zeroed(*out, n);
    if (step <= 0) step = 7;
    const int32_t cn = c->n;
    const int32_t used = n < cn ? n : cn;
    if (width < 1 || height < 1 || used < 1) return;
    // Grid points sit at multiples of step from 0: a width of 25 with step 12 gives 3 columns, at
    // 0, 12 and 24.
    const int32_t cols = (width - 1) / step + 1;
    const int32_t rows = (height - 1) / step + 1;
    const int64_t points = static_cast<int64_t>(cols) * rows;

    // One partial sum per grid row, added up in row order afterwards: the
    // figures are the same at any thread count.
    const int64_t partial_len = static_cast<int64_t>(rows) * used;
    // When the table would be too large, the output stays at n zeros.
    if (!array_size_ok(partial_len, sizeof(double))) return;
    GrowArray<double> partial = grow_zeroed<double>(static_cast<int32_t>(partial_len));
    const PixelClassifier& proto = *c;
    // With one tap a point's weights depend on the pixel it reads alone: they
    // are worked out once per distinct pixel, at its first grid point.
    share = share && points <= INT32_MAX && c->tap_count == 1 && c->image && c->width > 0 && c->height > 0 &&
            array_size_ok(points * used, sizeof(float));
    KeyIndex index{};
    GrowArray<float> weights{};
    if (share) {
        GrowArray<uint32_t> keys = grow_zeroed<uint32_t>(static_cast<int32_t>(points));
        // The keys use the same tap offset and clamping as classify_pixel, so equal keys mean that
        // the solve reads equal pixels.
        const TapOffset o = c->taps.data[0];
        parallel_for_each_sized(int64_t{5} * points, rows, [&](int32_t begin, int32_t end) {
            for (int32_t j = begin; j < end; ++j)
                for (int32_t i = 0; i < cols; ++i)
                    keys.data[static_cast<int64_t>(j) * cols + i] = rgba_key(
                        clamped_pixel(c->image, c->width, c->height, static_cast<double>(i) * step + o.dx,
                                      static_cast<double>(j) * step + o.dy));
        });
        index_keys(keys.data, static_cast<int32_t>(points), true, &index);
        grow_free(keys);
        const int32_t distinct = index.first.len;
        // There are never more distinct pixels than grid points, so the size check on points *
        // used covers this cast too.
        weights = grow_zeroed<float>(static_cast<int32_t>(static_cast<int64_t>(distinct) * used));
        parallel_for_each_sized(int64_t{10000} * distinct, distinct, [&](int32_t begin, int32_t end) {
            PixelClassifier local{};
            classifier_clone(&local, proto);
            for (int32_t d = begin; d < end; ++d) {
                // The grid index is row-major: with 3 columns, index 7 is column 1 of row 2.
                const int32_t at = index.first.data[d];
                const float* w = classify_pixel(&local, static_cast<double>(at % cols) * step,
                                                static_cast<double>(at / cols) * step);
                std::copy(w, w + used, weights.data + static_cast<int64_t>(d) * used);
            }
            classifier_release(&local);
        });
    }
    parallel_for_each_sized(
        share ? 2 * points * used : int64_t{10000} * points, rows, [&](int32_t begin, int32_t end) {
            PixelClassifier local{};
            // When sharing, the weights come from the finished table, so the local classifier
            // stays empty and needs no release.
            if (!share) classifier_clone(&local, proto);
            for (int32_t j = begin; j < end; ++j) {
                double* row_sum = partial.data + static_cast<int64_t>(j) * used;
                const double y = static_cast<double>(j) * step;
                for (int32_t i = 0; i < cols; ++i) {
                    const float* w =
                        share ? weights.data +
                                    static_cast<int64_t>(index.of.data[static_cast<int64_t>(j) * cols + i]) *
                                        used
                              : classify_pixel(&local, static_cast<double>(i) * step, y);
                    // A row belongs to one worker, so its sums need no lock.
                    for (int32_t k = 0; k < used; ++k) row_sum[k] += w[k];
                }
            }
            if (!share) classifier_release(&local);
        });
    free_key_index(&index);
    grow_free(weights);
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t k = 0; k < used; ++k) out->data[k] += partial.data[static_cast<int64_t>(j) * used + k];
    // Dividing by all grid points turns the sums into mean weights, with the shirt's share in
    // entry 0.
    for (int32_t k = 0; k < used; ++k) out->data[k] /= static_cast<double>(points);
    grow_free(partial);
}

}  // namespace

void estimate_coverage(PixelClassifier* c, int32_t width, int32_t height, int32_t n, int32_t step,
                       GrowArray<double>* out) {
    coverage(c, width, height, n, step, out, true);
}

void estimate_coverage_plain(PixelClassifier* c, int32_t width, int32_t height, int32_t n, int32_t step,
                             GrowArray<double>* out) {
    coverage(c, width, height, n, step, out, false);
}

// Frees the arrays and the solver's state but not the engine, image or lightness, which are only
// pointed to.
void classifier_release(PixelClassifier* c) {
    for_each_classifier_array([c](auto member) { grow_free(c->*member); });
    c->tap_count = 0;
    c->n = 0;
    solver_release(&c->solver);
}

// The assignment first copies the array pointers too, and the lines after it replace them with
// copies owned by dst; otherwise releasing a clone would free the source's arrays. Nothing that
// dst held before is freed, so it must be empty. The engine, image and lightness stay shared with
// the source.
void classifier_clone(PixelClassifier* dst, const PixelClassifier& src) {
    *dst = src;
    solver_clone(&dst->solver, src.solver);
    for_each_classifier_array([dst, &src](auto member) { dst->*member = grow_copy(src.*member); });
}
