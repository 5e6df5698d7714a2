/*
 * Turns pixel colours into entry numbers, then smooths the resulting maps and derives masks and
 * blend partners from them. make_entry_colours builds the EntryColours table that the nearest,
 * assignment and partner routines read, so it has to run before them. The workers that judge a
 * pixel by its colour hand it to a per-colour function that depends only on its arguments, and
 * keep the answer in a ColourMemo local to the call. The two map filters read src and write dst,
 * so a changed pixel never influences its neighbours' results. simplify_neutral_mix stands apart
 * and edits one set of ink weights in place.
 */
#include "engine/plates/ink_assign.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/core/byte_words.h"

namespace {

inline double chroma_of(const Lab& x) { return std::sqrt(x.a * x.a + x.b * x.b); }

}  // namespace

// The clamp to 254 keeps the highest entry at 254, so an entry number can never equal kNoEntry.
// Inks past the 254th are left out, and with n zero or negative the table holds the shirt alone
// and ink_list is not read.
void make_entry_colours(const Rgb* palette, const int32_t* ink_list, int32_t n, EntryColours* out) {
    n = std::clamp(n, 0, kMaxInkEntries - 1);
    out->count = n + 1;
    for (int32_t e = 0; e <= n; ++e) {
        // ink_list holds palette indices: with {4, 2}, entry 1 is palette colour 4 and entry 2 is
        // palette colour 2.
        const Rgb c = palette[e == 0 ? 0 : ink_list[e - 1]];
        out->rgb[e] = c;
        out->lin[e][0] = srgb_to_linear255(c.r);
        out->lin[e][1] = srgb_to_linear255(c.g);
        out->lin[e][2] = srgb_to_linear255(c.b);
        out->lab[e] = srgb_to_lab(c.r, c.g, c.b);
        out->Y[e] = luminance(out->lin[e][0], out->lin[e][1], out->lin[e][2]);
        out->chroma[e] = chroma_of(out->lab[e]);
    }
}

double lab_hue_difference(const Lab& x, const Lab& y) {
    const double da = x.a - y.a, db = x.b - y.b, dC = chroma_of(x) - chroma_of(y);
    // What is left of the a/b distance once the chroma difference is removed: (10, 0) against (0,
    // 10) gives 200 - 0, so about 14.1, while (10, 0) against (20, 0) gives 100 - 100 = 0.
    // Rounding can push the radicand slightly below zero, where sqrt would return NaN.
    const double r = da * da + db * db - dC * dC;
    return r > 0 ? std::sqrt(r) : 0.0;
}

// Works in three steps: mix the weighted inks over the shirt, project that mix onto each used
// ink's line from the shirt, then keep the closest ink. Every early return leaves the weights as
// they were.
void simplify_neutral_mix(const NeutralMixContext* ctx, float* weights) {
    if (!ctx->dark_shirt) return;
    const double* shirt = ctx->linear_palette;
    int32_t count = 0;
    double t = 0, sum[3] = {0, 0, 0};
    for (int32_t i = 0; i < ctx->n; ++i) {
        const int32_t k = ctx->ink_list[i];
        const double w = weights[k];
        // Written as a negated test so that a NaN weight is skipped as well as a zero or negative
        // one.
        if (!(w > 0)) continue;
        ++count;
        t += w;
        for (int c = 0; c < 3; ++c) sum[c] += w * ctx->linear_palette[3 * k + c];
    }
    if (count < 2 || t <= 0) return;
    // Mixed colour: the inks' weighted sum over the uncovered shirt share, or
    // the normalised sum when the weights exceed full coverage.
    const double b = t > 1 ? 1 / t : 1.0, d = t > 1 ? 0.0 : 1 - t;
    double mix[3];
    // Weights 0.3 and 0.5 leave d = 0.2 of the shirt with b = 1; weights 0.9 and 0.6 total 1.5, so
    // the shirt drops out and the sum is scaled by 2/3.
    for (int c = 0; c < 3; ++c) mix[c] = shirt[c] * d + b * sum[c];
    const Lab M = linear255_to_lab(mix[0], mix[1], mix[2]);
    if (M.a * M.a + M.b * M.b > 64) return;  // chroma above 8: not near grey

    int32_t winner = -1;
    // Starting at the limit means an ink must come strictly closer than 6 to win at all, and the
    // first in list order wins a tie.
    double best = 6.0, best_t = 0;
    for (int32_t i = 0; i < ctx->n; ++i) {
        const int32_t k = ctx->ink_list[i];
        // Only inks already in the mix compete, so the replacement never brings in a new ink.
        if (!(weights[k] > 0)) continue;
        const double* ink = ctx->linear_palette + 3 * k;
        double seg[3], len2 = 0, dot = 0;
        for (int c = 0; c < 3; ++c) {
            seg[c] = ink[c] - shirt[c];
            len2 += seg[c] * seg[c];
            dot += (mix[c] - shirt[c]) * seg[c];
        }
        // An ink of practically the shirt's own colour spans no segment, and the division below
        // would blow up.
        if (len2 < 1e-6) continue;
        // tp is the share of the way from shirt to ink, and becomes the new weight. With shirt
        // (10, 10, 10), ink (110, 10, 10) and mix (50, 20, 10), dot is 4000 and len2 10000, so tp
        // is 0.4. The point is found in linear light, but its distance to the mix is judged in
        // Lab.
        const double tp = std::clamp(dot / len2, 0.0, 1.0);
        double p[3];
        for (int c = 0; c < 3; ++c) p[c] = shirt[c] + tp * seg[c];
        const double dist = delta_e76(linear255_to_lab(p[0], p[1], p[2]), M);
        if (dist < best) {
            best = dist;
            winner = k;
            best_t = tp;
        }
    }
    if (winner < 0) return;
    // Clear first, then set: the winner is itself in the list, so the reverse order would wipe its
    // weight.
    for (int32_t i = 0; i < ctx->n; ++i) weights[ctx->ink_list[i]] = 0;
    weights[winner] = static_cast<float>(best_t);
}

NearestAnswer nearest_palette_colour(const EntryColours& E, double limit, const uint8_t* s) {
    const Lab L = srgb_to_lab(s[0], s[1], s[2]);
    NearestAnswer a{{static_cast<float>(L.L), static_cast<float>(L.a), static_cast<float>(L.b)}, kNoEntry};
    int32_t cand = -1;
    for (int32_t e = 0; e < E.count; ++e) {
        const double d = delta_e76(E.lab[e], L);
        // limit shrinks to the best distance so far. With limit 10 and distances 12, 7, 7 the
        // first entry is rejected, the second wins and the third, being no closer, does not
        // replace it.
        if (d < limit) {
            limit = d;
            cand = e;
        }
    }
    if (cand >= 0) a.nearest = static_cast<uint8_t>(cand);
    return a;
}

void nearest_palette_worker(void* vctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const NearestPaletteCtx*>(vctx);
    ColourMemo<NearestAnswer> memo;
    for (int32_t y = begin; y < end; ++y) {
        for (int32_t x = 0; x < c->w; ++x) {
            const size_t p = static_cast<size_t>(y) * c->w + x;
            const uint8_t* s = c->S + 3 * p;
            // The key uses alpha 0 because this answer ignores alpha, so pixels that differ only
            // in alpha share it. The reference points into the memo and a later get may overwrite
            // its slot, so it must not outlive this pixel.
            const NearestAnswer& a =
                memo.get(colour_key(s, 0), [&] { return nearest_palette_colour(*c->entries, c->limit, s); });
            // Stored before the alpha and sample test, since the Lab plane is filled for every
            // pixel.
            std::memcpy(c->lab + 3 * p, a.lab, sizeof a.lab);
            if (c->rgba[4 * p + 3] <= kAlphaOpaque || c->sample_index[p] < 0) continue;
            if (a.nearest != kNoEntry) c->nearest[p] = a.nearest;
        }
    }
}

uint8_t assign_ink_colour(const EntryColours& E, const EngineSettings* st, const uint8_t* s, int32_t A) {
    const Lab L = composite_lab(E.lin[0], s, A);
    const double C = chroma_of(L);
    int32_t best = -1;
    // The second pass runs only when the first found nothing, and drops the near-grey rule but not
    // the ban on neutral entries for chromatic pixels.
    for (int pass = 0; pass < 2 && best < 0; ++pass) {
        double best_cost = 1e18;
        // Entry 0 competes like the inks, so a pixel with an inked sample can still come out as
        // shirt.
        for (int32_t j = 0; j < E.count; ++j) {
            const bool neutral = E.chroma[j] < st->assign_limit_b;
            const double dL = std::fabs(E.lab[j].L - L.L);
            // A near-grey pixel keeps to neutral entries of similar
            // lightness (first pass only); a chromatic pixel never takes a
            // neutral entry.
            if (pass == 0 && C < st->assign_chroma_limit && (!neutral || dL > 25)) continue;
            if (C >= st->assign_limit_c && neutral) continue;
            const double da = E.lab[j].a - L.a, db = E.lab[j].b - L.b;
            // With weight 0.5, a lightness gap of 10 and a/b gaps of 3 and 4, the cost is 5 + 5 =
            // 10.
            const double cost = st->assign_lightness_weight * dL + std::sqrt(da * da + db * db);
            if (cost < best_cost) {
                best_cost = cost;
                best = j;
            }
        }
    }
    // Nothing qualifies when, for example, the pixel is chromatic and every entry is neutral; it
    // then falls back to the shirt.
    return static_cast<uint8_t>(best < 0 ? 0 : best);
}

void assign_ink_worker(void* vctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const AssignInkCtx*>(vctx);
    ColourMemo<uint8_t> memo;
    for (int32_t y = begin; y < end; ++y) {
        for (int32_t x = 0; x < c->w; ++x) {
            const size_t p = static_cast<size_t>(y) * c->w + x;
            const int32_t si = c->sample_index[p];
            // The sign test must come first, because si indexes the per-sample array.
            if (si < 0 || !c->inked[si]) continue;
            if (c->background && c->background[p]) continue;
            if (c->line_art && c->line_art[4 * p + 3] >= kAlphaInside) continue;
            const uint8_t* s = c->S + 3 * p;
            const int32_t A = c->rgba[4 * p + 3];
            // Alpha belongs in the key here: the colour judged is the composite over the shirt,
            // which changes with coverage.
            c->assignment[p] =
                memo.get(colour_key(s, A), [&] { return assign_ink_colour(*c->entries, c->settings, s, A); });
        }
    }
}

void mode_filter_worker(void* vctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const ModeFilterCtx*>(vctx);
    const int32_t w = c->w, h = c->h, r = std::max(0, c->r), ne = std::clamp(c->entries, 0, 255);
    int32_t hist[256];
    for (int32_t y = begin; y < end; ++y) {
        const int32_t y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r);
        // Each row starts its window afresh at column 0, so counts from the previous row must go.
        std::memset(hist, 0, sizeof hist);
        // A sliding window along the row: one column enters and one leaves
        // per step, so a pixel costs O(r + entries) whatever the radius.
        auto column = [&](int32_t x, int32_t delta) {
            for (int32_t yy = y0; yy <= y1; ++yy) {
                const uint8_t v = c->src[static_cast<size_t>(yy) * w + x];
                // ne is at most 255, so kNoEntry is never counted, and neither is a value outside
                // the entry range.
                if (v < ne) hist[v] += delta;
            }
        };
        for (int32_t x = 0; x <= std::min(r, w - 1); ++x) column(x, 1);
        for (int32_t x = 0; x < w; ++x) {
            // The window moves before the kNoEntry test below; skipping it for such pixels would
            // leave the counts wrong for the rest of the row. With r = 2 at x = 5, column 7 enters
            // and column 2 leaves, giving columns 3 to 7.
            if (x > 0) {
                if (x + r < w) column(x + r, 1);
                if (x - r - 1 >= 0) column(x - r - 1, -1);
            }
            const size_t p = static_cast<size_t>(y) * w + x;
            const uint8_t own = c->src[p];
            if (own == kNoEntry) {
                c->dst[p] = kNoEntry;
                continue;
            }
            // Starting from the pixel's own count and replacing only on a strictly higher one
            // settles ties. If its own entry 3 has 4 votes and entries 1 and 2 have 5 each, entry
            // 1 wins.
            int32_t res = own, rc = own < ne ? hist[own] : 0;
            for (int32_t e = 0; e < ne; ++e)
                if (hist[e] > rc) {
                    rc = hist[e];
                    res = e;
                }
            c->dst[p] = static_cast<uint8_t>(res);
        }
    }
}

uint8_t warm_tone_colour(const double* shirt_lin, double hue_low, double hue_high, const uint8_t* s,
                         int32_t A) {
    const Lab L = composite_lab(shirt_lin, s, A);
    const double C = chroma_of(L);
    double H = std::atan2(L.b, L.a) * 180.0 / 3.14159265358979323846;
    // atan2 returns -180 to 180 degrees; the wrap turns -10 into 350 so that it compares with
    // limits on a 0 to 360 scale. The skin test needs hue_low no greater than hue_high.
    if (H < 0) H += 360;
    const bool skin = H >= hue_low && H <= hue_high && C >= 6 && C <= 45 && L.L >= 30 && L.L <= 92;
    // Continues just past the skin range for pale colours: with hue_high 60, hue 70, chroma 20 and
    // L* 80 pass, but the same hue at L* 60 does not.
    const bool light_warm = H > hue_high && H <= 82 && C >= 6 && C <= 25 && L.L >= 75 && L.L <= 94;
    return (skin || light_warm) ? 1 : 0;
}

void warm_tone_mask_worker(void* vctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const WarmToneCtx*>(vctx);
    ColourMemo<uint8_t> memo;
    for (int32_t y = begin; y < end; ++y) {
        for (int32_t x = 0; x < c->w; ++x) {
            const size_t p = static_cast<size_t>(y) * c->w + x;
            // Skipped, not cleared: the mask keeps whatever the caller put there.
            if (c->assignment[p] == kNoEntry) continue;
            const uint8_t* s = c->S + 3 * p;
            const int32_t A = c->rgba[4 * p + 3];
            c->mask[p] = memo.get(colour_key(s, A), [&] {
                return warm_tone_colour(c->shirt_lin, c->hue_low, c->hue_high, s, A);
            });
        }
    }
}

namespace {

// Score of one partner candidate j (-1 for none) of a label with entry b over
// the samples on the pass's side; the hue residual sum goes to *hue.
double partner_score(const InkLabel& lab, const float* samples, const EntryColours& E, int32_t j, bool darker,
                     double* hue) {
    const int32_t b = lab.entry;
    const double Yb = E.Y[b];
    const double* lb = E.lin[b];
    // Without a partner diff is zero, so every mix is the label's own colour. That score is the
    // baseline a real partner has to beat.
    const double* lj = j >= 0 ? E.lin[j] : lb;
    const double Yj = j >= 0 ? E.Y[j] : Yb;
    double diff[3];
    for (int c = 0; c < 3; ++c) diff[c] = lj[c] - lb[c];
    // The mixes at l = 0 and l = 1 are shared by many samples: work them out
    // once, with the same expression as every other l.
    auto mix_lab = [&](double l) {
        return linear255_to_lab(lb[0] + l * diff[0], lb[1] + l * diff[1], lb[2] + l * diff[2]);
    };
    const Lab at0 = mix_lab(0.0), at1 = mix_lab(1.0);
    double score = 0, hsum = 0;
    for (int32_t k = 0; k < lab.sample_count; ++k) {
        const float* s = samples + static_cast<size_t>(lab.sample_first + k) * kLabelSampleFloats;
        const double Y = s[3];
        // A sample exactly at the label's luminance belongs to the lighter side, so no sample is
        // scored in both passes.
        if (darker ? !(Y < Yb) : !(Y >= Yb)) continue;
        double l = 0;
        // The blend share is read from luminance alone: Yb 40, Yj 20 and Y 35 give 0.25. Samples
        // beyond the partner clamp to 1. The caller only offers partners of strictly different
        // luminance, so the divisor is not zero.
        if (j >= 0) l = std::clamp((Y - Yb) / (Yj - Yb), 0.0, 1.0);
        const Lab m = l == 0 ? at0 : (l == 1 ? at1 : mix_lab(l));
        const Lab t{s[4], s[5], s[6]};
        score += delta_e76(m, t);
        hsum += lab_hue_difference(m, t);
    }
    *hue = hsum;
    return score;
}

}  // namespace

// Tries every allowed entry on each side of each label's luminance, so the cost grows with samples
// times entries. It writes the partner fields and flag into the labels themselves, and reads
// sample_count, edges and misses, which must be filled in beforehand.
void blend_partner_worker(void* vctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const BlendPartnerCtx*>(vctx);
    const EntryColours& E = *c->entries;
    const EngineSettings* st = c->settings;
    for (int32_t i = begin; i < end; ++i) {
        InkLabel& lab = c->labels[i];
        const int32_t b = lab.entry;
        const double Yb = E.Y[b];
        const bool b_neutral = E.chroma[b] < st->assign_limit_b;
        double kept_hue[2] = {0, 0};
        for (int pass = 0; pass < 2; ++pass) {
            const bool darker = pass == 0;
            int32_t best = -1;
            double best_hue = 0;
            double best_score = partner_score(lab, c->samples, E, -1, darker, &best_hue);
            for (int32_t j = 0; j < E.count; ++j) {
                if (j == b) continue;
                if (darker ? E.Y[j] >= Yb : E.Y[j] <= Yb) continue;
                // A neutral label is only blended with another neutral entry.
                if (b_neutral && !(E.chroma[j] < st->assign_limit_b)) continue;
                double hue = 0;
                const double score = partner_score(lab, c->samples, E, j, darker, &hue);
                // The strict test leaves the partner at -1 when no sample lies on this side, since
                // all scores are then 0.
                if (score < best_score) {
                    best_score = score;
                    best = j;
                    best_hue = hue;
                }
            }
            (darker ? lab.darker : lab.lighter) = best;
            kept_hue[pass] = best_hue;
        }
        const int32_t m = lab.sample_count;
        // The two sides split the samples between them, so their sums over the full count make one
        // mean: 30 and 50 over 20 samples give 4. A label without samples skips the division.
        const bool residual = m > 0 && (kept_hue[0] + kept_hue[1]) / m > st->partner_residual;
        lab.no_blend = (residual || st->partner_ratio * lab.edges > lab.misses) ? 1 : 0;
    }
}

namespace {

// The vote of inner pixel p of row y (see remove_isolated_worker).
inline void isolated_vote(const RemoveIsolatedCtx* c, int32_t y, int32_t x) {
    static const int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
    static const int kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    const int32_t W2 = c->W2;
    const size_t p = static_cast<size_t>(y) * W2 + x;
    if (c->gap_mask && c->gap_mask[p]) return;
    if (c->line_art_alpha && c->line_art_alpha[p] >= kAlphaInside) return;
    const uint8_t d = c->src[p];
    int32_t same = 0;
    uint8_t vals[8];
    int32_t counts[8];
    int32_t distinct = 0, top = -1, top_count = 0;
    for (int k = 0; k < 8; ++k) {
        const uint8_t v = c->src[static_cast<size_t>(y + kDy[k]) * W2 + (x + kDx[k])];
        if (v == d) {
            ++same;
            continue;
        }
        int32_t slot = 0;
        while (slot < distinct && vals[slot] != v) ++slot;
        if (slot == distinct) {
            vals[distinct] = v;
            counts[distinct++] = 0;
        }
        // Neighbours 3, 3, 5, 7, 7, 5, 255, 255 around a 3 give two equal ones and three values
        // tied at two; 7 gets there first, and the strict test keeps it.
        if (++counts[slot] > top_count) {
            top_count = counts[slot];
            top = vals[slot];
        }
    }
    if (same <= 2 && top >= 0) c->dst[p] = static_cast<uint8_t>(top);
}

}  // namespace

void remove_isolated_worker(void* vctx, int32_t begin, int32_t end) {
    const auto* c = static_cast<const RemoveIsolatedCtx*>(vctx);
    const int32_t W2 = c->W2, H2 = c->H2;
    for (int32_t y = begin; y < end; ++y) {
        // Comes before the border test and the votes, so border rows are copied too and the votes
        // overwrite the copy.
        if (c->whole_rows)
            std::memcpy(c->dst + static_cast<size_t>(y) * W2, c->src + static_cast<size_t>(y) * W2,
                        static_cast<size_t>(W2));
        if (W2 < 3 || y < 1 || y >= H2 - 1) continue;
        // Most pixels have three or more equal neighbours and keep their
        // value: eight pixels at a time count them, and only the others vote.
        const uint8_t* row = c->src + static_cast<size_t>(y) * W2;
        int32_t x = 1;
        // The load at q + 1 reaches pixel x + 8, which must still lie in the row. With W2 = 20 the
        // blocks start at 1 and 9, and pixels 17 and 18 are left to the loop below.
        for (; x + 9 <= W2; x += 8) {
            const uint8_t* q = row + x;
            const uint64_t d = byte_word::load(q);
            const uint64_t equal = byte_word::equal(d, byte_word::load(q - W2 - 1)) +
                                   byte_word::equal(d, byte_word::load(q - W2)) +
                                   byte_word::equal(d, byte_word::load(q - W2 + 1)) +
                                   byte_word::equal(d, byte_word::load(q - 1)) +
                                   byte_word::equal(d, byte_word::load(q + 1)) +
                                   byte_word::equal(d, byte_word::load(q + W2 - 1)) +
                                   byte_word::equal(d, byte_word::load(q + W2)) +
                                   byte_word::equal(d, byte_word::load(q + W2 + 1));
            // High bit per byte where the count is at most two (the counts
            // are at most 8, so adding 128 - 3 carries into no other byte:
            // the at-least trick of byte_words.h without its widening to
            // 0xFF); byte j of a word is pixel x + j.
            uint64_t few = ~(equal + (128 - 3) * byte_word::kLow) & byte_word::kHigh;
            // A count of 2 gives 2 + 125 = 127, whose high bit is clear, so the byte is flagged; 3
            // gives 128 and is not. A flag in byte 3 is bit 31, and 31 / 8 leads back to pixel x +
            // 3.
            while (few) {
                isolated_vote(c, y, x + std::countr_zero(few) / 8);
                few &= few - 1;
            }
        }
        // Handles the rest of the row, or all its inner pixels when the row is narrower than 10.
        // The vote counts equal neighbours itself, so both routes follow the same rule.
        for (; x < W2 - 1; ++x) isolated_vote(c, y, x);
    }
}
