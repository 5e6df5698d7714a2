#include "engine/plates/screen_path.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/core/colour.h"
#include "engine/core/kernels.h"
#include "engine/core/lap_clock.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/core/plate_filters.h"
#include "engine/plates/film_components.h"
#include "engine/plates/plate_finishing.h"
#include "engine/plates/plate_sink.h"
#include "engine/plates/screen_renderer.h"

#include "engine/plates/plate_internal.h"

using namespace plate_internal;

namespace {

// The isolated-dot window test: the window's inked pixels, counted on the
// plate as it was before the step, are no more than the dot's own.
struct DotWindow {
    const uint8_t* plate;
    int32_t W2, H2, r;
};

bool dot_is_isolated(void* vctx, const FilmComponent& c) {
    const auto* d = static_cast<const DotWindow*>(vctx);
    const int64_t cx = (int64_t(c.min_x) + c.max_x) / 2, cy = (int64_t(c.min_y) + c.max_y) / 2;
    const int64_t x0 = std::max<int64_t>(0, cx - d->r), x1 = std::min<int64_t>(d->W2, cx + d->r + 1);
    const int64_t y0 = std::max<int64_t>(0, cy - d->r), y1 = std::min<int64_t>(d->H2, cy + d->r + 1);
    int64_t S = 0;
    for (int64_t y = y0; y < y1; ++y) {
        const uint8_t* row = d->plate + y * d->W2;
        int64_t x = x0;
        for (; x + 8 <= x1; x += 8) S += byte_word::count_ones(byte_word::inked(byte_word::load(row + x)));
        for (; x < x1; ++x) S += row[x] >= kInked;
        if (S > c.size) return false;  // another dot shares the window
    }
    return true;
}

bool always(void*, const FilmComponent&) { return true; }

// The hand-over raster of one plate: (r, g, b, v) where v > 0, else 0,
// written a pixel (one 32-bit word) at a time.
void fill_raster(uint8_t* raster, const uint8_t* plate, int32_t W2, int32_t H2, Rgb c) {
    const uint8_t rgb[4] = {static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g), static_cast<uint8_t>(c.b),
                            0};
    uint32_t colour, alpha_one;
    const uint8_t one[4] = {0, 0, 0, 1};
    std::memcpy(&colour, rgb, 4);
    std::memcpy(&alpha_one, one, 4);  // v times this puts v in the fourth byte
    parallel_for_each(H2, [&](int32_t b, int32_t e) {
        const size_t begin = static_cast<size_t>(b) * W2, end = static_cast<size_t>(e) * W2;
        uint32_t* out = reinterpret_cast<uint32_t*>(raster) + begin;
        const uint8_t* v = plate + begin;
        for (size_t i = 0; i < end - begin; ++i) out[i] = v[i] ? colour | v[i] * alpha_one : 0;
    });
}

}  // namespace

int64_t isolated_dot_size_limit(const EngineSettings* s, double P) {
    const double a = s->isolated_dot_area * P * P;
    return a > 4 ? static_cast<int64_t>(a) : 4;
}

int32_t isolated_dot_window_radius(const EngineSettings* s, double P) {
    const int32_t r = static_cast<int32_t>(round_half_up(s->isolated_dot_window * P));
    return r < 3 ? 2 : r;
}

void remove_isolated_dots(uint8_t* plate, int32_t W2, int32_t H2, double P, const EngineSettings* s) {
    DotWindow d{.plate = plate, .W2 = W2, .H2 = H2, .r = isolated_dot_window_radius(s, P)};
    clear_small_components(plate, W2, H2, isolated_dot_size_limit(s, P), dot_is_isolated, &d);
}

void trap_under_later_inks_plain(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t steps) {
    if (n < 2 || steps <= 0) return;  // the last plate has no later ink to spread under
    uint8_t* A = film_buffer(W2, H2);
    uint8_t* grown = film_buffer(W2, H2);
    parallel_copy(A, plates[n - 1], W2, H2);
    for (int32_t i = n - 2; i >= 0; --i) {
        uint8_t* p = plates[i];
        dilate_mask(p, W2, H2, steps, grown);  // a 0/255 plate stays 0/255
        parallel_pixels(W2, H2, [&](int64_t j) {
            const uint8_t v = std::max(p[j], std::min(grown[j], A[j]));
            p[j] = v >= kInked ? 255 : 0;
            A[j] = std::max(A[j], p[j]);
        });
    }
    std::free(grown);
    std::free(A);
}

void trap_under_later_inks(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t steps) {
    if (n < 2 || steps <= 0) return;
    // A: where a later plate inks, as 0/1 (the plain form keeps their
    // maximum byte, which is inked exactly there).
    uint8_t* A = film_buffer(W2, H2);
    uint8_t* before = film_buffer(W2, H2);
    inked_mask(plates[n - 1], W2, H2, A);
    const int32_t tiles = film_tile_count(W2, H2);
    const size_t area = film_tile_area(steps);
    for (int32_t i = n - 2; i >= 0; --i) {
        uint8_t* p = plates[i];
        // Tiles read the plate as it was (their halo may be another tile's).
        halo_copy(before, p, W2, H2, steps);
        parallel_for_each(tiles, [&](int32_t b, int32_t e) {
            uint8_t* buf = static_cast<uint8_t*>(checked_malloc(area * 3));
            for (int32_t ti = b; ti < e; ++ti) {
                const Tile t = film_tile(ti, W2, H2, steps);
                const size_t ln = static_cast<size_t>(t.lw) * t.lh;
                // Without ink near the tile the plate neither grows nor adds to A here.
                if (load_tile_inked(p, before, W2, t, buf) == 0) continue;
                tile_dilate(buf, t.lw, t.lh, steps, buf + ln);
                for (int32_t y = t.ty; y < t.ty + t.th; ++y) {
                    uint8_t* row = p + static_cast<size_t>(y) * W2;
                    uint8_t* arow = A + static_cast<size_t>(y) * W2;
                    const uint8_t* g = buf + static_cast<size_t>(y - t.ly) * t.lw - t.lx;
                    // The plate spreads onto later ink only (to 255); then it joins A.
                    int32_t x = t.tx;
                    for (; x + 8 <= t.tx + t.tw; x += 8) {
                        const uint64_t a = byte_word::load(arow + x),
                                       v = byte_word::load(row + x) | (byte_word::load(g + x) & a) * 0xFF;
                        byte_word::store(row + x, v);
                        byte_word::store(arow + x, a | byte_word::inked(v));
                    }
                    for (; x < t.tx + t.tw; ++x) {
                        if (g[x] && arow[x]) row[x] = 255;
                        arow[x] |= row[x] >> 7;
                    }
                }
            }
            std::free(buf);
        });
    }
    std::free(before);
    std::free(A);
}

int64_t speck_size_limit(const EngineSettings* s, int32_t F, double cell) {
    int64_t limit = static_cast<int64_t>(s->speck_area * F * F);
    if (s->min_dot > 0) {
        const double P = F * cell;
        const double dot = film_dot_coverage(s->min_dot, s) * P * P;  // the smallest drawn dot, film pixels
        limit = std::min(limit, static_cast<int64_t>(0.5 * dot));
    }
    return limit;
}

void remove_specks(uint8_t* plate, int32_t W2, int32_t H2, int64_t limit) {
    if (limit > 1) clear_small_components(plate, W2, H2, limit - 1, always, nullptr);
}

void knock_out_under_later_inks_plain(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t e) {
    if (n < 2) return;
    uint8_t* A = film_buffer(W2, H2);
    uint8_t* Z = e > 0 ? film_buffer(W2, H2) : nullptr;
    uint16_t* sums =
        e > 0 ? static_cast<uint16_t*>(checked_malloc(sizeof(uint16_t) * film_count(W2, H2))) : nullptr;
    parallel_pixels(W2, H2, [&](int64_t j) { A[j] = plates[n - 1][j] >= kInked; });
    for (int32_t i = n - 2; i >= 0; --i) {
        uint8_t* p = plates[i];
        if (e > 0) {
            parallel_pixels(W2, H2, [&](int64_t j) { Z[j] = !A[j]; });
            square_dilate(Z, W2, H2, e, sums, Z);
            parallel_pixels(W2, H2, [&](int64_t j) {
                if (!Z[j]) p[j] = 0;
                A[j] |= p[j] >= kInked;
            });
        } else {
            parallel_pixels(W2, H2, [&](int64_t j) {
                if (A[j]) p[j] = 0;
                A[j] |= p[j] >= kInked;
            });
        }
    }
    std::free(sums);
    std::free(Z);
    std::free(A);
}

void knock_out_under_later_inks(uint8_t* const* plates, int32_t n, int32_t W2, int32_t H2, int32_t e) {
    if (n < 2) return;
    if (e <= 0) {
        knock_out_under_later_inks_plain(plates, n, W2, H2, e);
        return;
    }
    // A: where a later plate inks (0/1), read by the tiles with a halo, so
    // each plate's tiles write the next A (A or this plate) into `next`.
    uint8_t* A = film_buffer(W2, H2);
    uint8_t* next = film_buffer(W2, H2);
    inked_mask(plates[n - 1], W2, H2, A);
    const int32_t tiles = film_tile_count(W2, H2);
    const size_t area = film_tile_area(e);
    for (int32_t i = n - 2; i >= 0; --i) {
        uint8_t* p = plates[i];
        // The plate goes where the whole (2e + 1) square around a pixel is
        // later ink: the complement of the square dilation of A's complement.
        parallel_for_each(tiles, [&](int32_t b, int32_t end) {
            uint8_t* buf = static_cast<uint8_t*>(checked_malloc(area));
            uint8_t* scratch = static_cast<uint8_t*>(
                checked_malloc(square_dilate_scratch(kFilmTileW + 2 * e, kFilmTileH + 2 * e, e)));
            for (int32_t ti = b; ti < end; ++ti) {
                const Tile t = film_tile(ti, W2, H2, e);
                const size_t ln = static_cast<size_t>(t.lw) * t.lh;
                const size_t set = load_tile<false>(A, W2, t, buf);
                // No later ink near the tile: nothing goes; all later ink:
                // the whole tile goes.
                const int keep = set == 0 ? 1 : set == ln ? 0 : -1;
                if (keep < 0) {
                    flip_bits(buf, buf, ln);
                    tile_square_dilate(buf, t.lw, t.lh, e, scratch, buf);
                }
                for (int32_t y = t.ty; y < t.ty + t.th; ++y) {
                    const size_t o = static_cast<size_t>(y) * W2;
                    uint8_t *row = p + o, *an = next + o;
                    const uint8_t* ar = A + o;
                    const uint8_t* z = buf + static_cast<size_t>(y - t.ly) * t.lw - t.lx;
                    int32_t x = t.tx;
                    for (; x + 8 <= t.tx + t.tw; x += 8) {
                        const uint64_t zm = keep < 0 ? byte_word::load(z + x) * 0xFF : keep ? ~0ull : 0;
                        const uint64_t v = byte_word::load(row + x) & zm;
                        byte_word::store(row + x, v);
                        byte_word::store(an + x, byte_word::load(ar + x) | byte_word::inked(v));
                    }
                    for (; x < t.tx + t.tw; ++x) {
                        if (keep < 0 ? !z[x] : !keep) row[x] = 0;
                        an[x] = ar[x] | row[x] >> 7;
                    }
                }
            }
            std::free(scratch);
            std::free(buf);
        });
        std::swap(A, next);
    }
    std::free(next);
    std::free(A);
}

bool run_screen_path(PlateBuilderSetup& s) {
    LapClock clock(s.timing ? s.timing->seconds : nullptr);
    const EngineSettings* st = s.settings;
    const int32_t n = s.n, W2 = s.W2, H2 = s.H2, F = s.F;
    if (n < 1) return true;
    GrowArray<uint8_t>* plates =
        static_cast<GrowArray<uint8_t>*>(checked_calloc(static_cast<size_t>(n), sizeof(GrowArray<uint8_t>)));
    uint8_t** p = static_cast<uint8_t**>(checked_calloc(static_cast<size_t>(n), sizeof(uint8_t*)));

    // Render every ink on the shared screen.
    const bool rendered = render_screen_plates(st, s.w, s.h, s.cells.data, s.cell_count, n, s.geometry,
                                               s.area_mask_open, F, plates);
    for (int32_t i = 0; i < n; ++i) p[i] = plates[i].data;
    const bool binary = st->binary_film == 1;
    const double P = F * s.geometry.cell;

    // Each step runs while the run goes on: a run its caller stopped skips
    // the rest (a step over the plates one by one also stops between them).
    bool go = rendered;
    auto next = [&](ScreenPathStep done) {
        clock.lap(done);
        return go = go && !run_stopped(st);
    };
    // Isolated dots.
    if (next(kStepRender) && binary && st->remove_isolated_dots) {
        for (int32_t i = 0; i < n && !run_stopped(st); ++i) remove_isolated_dots(p[i], W2, H2, P, st);
    }
    // Trap under later inks.
    if (next(kStepIsolatedDots) && st->trap_px > 0) trap_under_later_inks(p, n, W2, H2, F * st->trap_px);
    // Specks.
    if (next(kStepTrap) && binary && st->speck_area > 0) {
        const int64_t limit = speck_size_limit(st, F, s.geometry.cell);
        for (int32_t i = 0; i < n && !run_stopped(st); ++i) remove_specks(p[i], W2, H2, limit);
    }
    // Solid edges.
    if (next(kStepSpecks) && binary && st->smooth_solid_edges)
        for (int32_t i = 0; i < n && !run_stopped(st); ++i)
            smooth_solid_edges(p[i], W2, H2, F, st->solid_edge_core);
    // Knockout under later inks, but for a band of e film pixels.
    if (next(kStepSolidEdges) && st->later_ink_knockout == 1) {
        const int32_t e = st->knockout_overlap_px >= 1 ? std::max(1, F * st->knockout_overlap_px) : 0;
        knock_out_under_later_inks(p, n, W2, H2, e);
    }
    // Dark gaps show the shirt.
    if (next(kStepKnockout) && s.input->gap_fill) {
        MaskClearCtx c{.F = F, .H = s.h, .W2 = W2, .W = s.w, .input = s.input, .ink_count = n, .plates = p};
        parallel_for(H2, mask_clear_worker, &c);
    }
    // Gap fill.
    // Few pixels are ever asked about, so their colours are worked out where
    // they are (the size rule is the one of a whole Lab copy of the source).
    if (next(kStepDarkGaps) && binary && array_size_ok(3 * int64_t(s.w) * s.h, sizeof(float)))
        fill_plate_gaps(s, p, nullptr);
    if (!next(kStepGapFill)) {
        for (int32_t i = 0; i < n; ++i) grow_free(plates[i]);
        std::free(p);
        std::free(plates);
        return false;
    }
    // Hand-over, in list order; each plate is freed before its callback.
    // The result's own sink keeps a plate's bytes as they are: they are the
    // raster's alpha.
    const bool sink = s.callback == emit_plate;
    uint8_t* raster = sink ? nullptr : static_cast<uint8_t*>(checked_malloc(film_count(W2, H2) * 4));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = s.ink_list[i];
        if (sink) {
            emit_plate_coverage(s.user, k, plates[i]);
            p[i] = nullptr;
            continue;
        }
        fill_raster(raster, p[i], W2, H2, s.analysis->palette.data[k]);
        grow_free(plates[i]);
        p[i] = nullptr;
        if (s.callback) s.callback(s.user, k, raster, W2, H2);
    }
    clock.lap(kStepHandOver);
    std::free(raster);
    std::free(p);
    std::free(plates);
    return true;
}
