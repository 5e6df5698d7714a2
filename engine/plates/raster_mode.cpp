// Raster mode: the artwork's own colours, halftoned with round dots on a
// rotated screen at film resolution, with colours near the shirt knocked out.
//
// One parallel_for over film rows. Each band of rows makes the rows of the
// coverage plane it reads (one float per artwork pixel, the ink coverage 0..1
// from the CIE76 distance to the shirt on a knockout ramp; opaque colours go
// through a 2^24-entry cache shared by all threads), then per film pixel the
// bilinear coverage, the dot test against the rotated screen cell, and the
// alpha-weighted bilinear colour. Every value a thread writes is a pure
// function of its own pixel (the cache holds a pure function of the colour),
// and the dot count is an integer sum, so the bytes do not depend on the
// thread count.
#include "engine/plates/raster_mode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/core/shirt.h"
#include "engine/plates/run_memory.h"

namespace {

// The screen's pi, fixed so the dot shapes do not depend on the platform's M_PI.
constexpr double kScreenPi = 3.14159265358979;

// Every 211th pixel is sampled for the empty test and the transparent share.
constexpr int64_t kSampleStep = 211;

// No dot prints below kMinDotCoverage; every pixel prints above kMaxDotCoverage.
constexpr double kMinDotCoverage = 0.06;
constexpr double kMaxDotCoverage = 0.94;

// The colour cache: 2^24 entries, one per opaque colour, in 4096 blocks of
// 4096 entries (one block per R and G high nibble) that are allocated when a
// colour of theirs first shows up, so art with few colours touches a few
// pages only. Blocks are zero-filled by writing (not taken as lazily mapped
// zero pages, whose first write would cost a TLB shoot-down on every core).
// Entries hold the float's bits with the sign bit set; c >= 0 always, so 0
// means "not computed yet". A value is a pure function of its colour, so two
// threads that race on an entry store the same bits.
constexpr uint32_t kCacheTag = 0x80000000u;
constexpr int kCacheBlockBits = 12;
constexpr int32_t kCacheBlocks = 1 << (24 - kCacheBlockBits);
constexpr size_t kCacheBlockEntries = size_t(1) << kCacheBlockBits;

struct ColourCache {
    std::atomic<uint32_t*>* blocks;  // kCacheBlocks pointers, null until used
};

ColourCache cache_create() {
    auto* b =
        static_cast<std::atomic<uint32_t*>*>(checked_malloc(sizeof(std::atomic<uint32_t*>) * kCacheBlocks));
    for (int32_t i = 0; i < kCacheBlocks; ++i) new (&b[i]) std::atomic<uint32_t*>(nullptr);
    return ColourCache{b};
}

void cache_free(ColourCache& c) {
    for (int32_t i = 0; i < kCacheBlocks; ++i) std::free(c.blocks[i].load(std::memory_order_relaxed));
    std::free(c.blocks);
    c.blocks = nullptr;
}

uint32_t* cache_block(const ColourCache& c, uint32_t key) {
    std::atomic<uint32_t*>& slot = c.blocks[key >> kCacheBlockBits];
    uint32_t* b = slot.load(std::memory_order_acquire);
    if (b) return b;
    uint32_t* fresh = static_cast<uint32_t*>(checked_malloc(sizeof(uint32_t) * kCacheBlockEntries));
    std::memset(fresh, 0, sizeof(uint32_t) * kCacheBlockEntries);
    if (slot.compare_exchange_strong(b, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
    std::free(fresh);  // another thread placed its block first
    return b;
}

struct KnockRamp {
    Lab shirt;
    double lo;
    double span;
};

// Coverage of a colour: (dE76(colour, shirt) - lo) / span, clamped to 0..1.
double ramp_coverage(const KnockRamp& k, double r, double g, double b) {
    double c = (delta_e76(srgb_to_lab(r, g, b), k.shirt) - k.lo) / k.span;
    return c < 0 ? 0.0 : (c > 1 ? 1.0 : c);
}

float cached_coverage(const ColourCache& cache, const KnockRamp& k, const uint8_t* px) {
    uint32_t key = uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
    std::atomic_ref<uint32_t> slot(cache_block(cache, key)[key & (kCacheBlockEntries - 1)]);
    uint32_t bits = slot.load(std::memory_order_relaxed);
    float c;
    if (bits != 0) {
        bits &= ~kCacheTag;
        std::memcpy(&c, &bits, sizeof c);
        return c;
    }
    c = static_cast<float>(ramp_coverage(k, px[0], px[1], px[2]));
    std::memcpy(&bits, &c, sizeof c);
    slot.store(bits | kCacheTag, std::memory_order_relaxed);
    return c;
}

struct PlaneJob {
    const uint8_t* rgba;
    int32_t w;
    KnockRamp ramp;
    Rgb shirt;
    ColourCache cache;
};

// One row of the coverage plane.
void coverage_row(const PlaneJob& j, int32_t y, float* out) {
    const uint8_t* px = j.rgba + int64_t(y) * j.w * 4;
    // Flat art repeats the last opaque colour: its value is kept at hand.
    uint32_t last_key = 0xFFFFFFFFu;
    float last = 0.0f;
    for (int32_t x = 0; x < j.w; ++x, px += 4) {
        int A = px[3];
        if (A < kAlphaInside) {
            out[x] = 0.0f;
        } else if (A == 255) {
            uint32_t key = uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
            if (key != last_key) last = cached_coverage(j.cache, j.ramp, px), last_key = key;
            out[x] = last;
        } else {
            // Partly covered: composite over the shirt in sRGB, unrounded.
            double a = A / 255.0;
            double r = j.shirt.r * (1 - a) + px[0] * a;
            double g = j.shirt.g * (1 - a) + px[1] * a;
            double b = j.shirt.b * (1 - a) + px[2] * a;
            out[x] = static_cast<float>(ramp_coverage(j.ramp, r, g, b));
        }
    }
}

// The coverage plane is never stored whole: each band of film rows keeps
// the two source rows its current film row reads, and a source row is made
// again only where two bands meet. Film rows and source rows both move
// down, so a row, once left behind, is not needed again by the band.
struct PlaneRows {
    int32_t y[2];
    float* row[2];
};

const float* plane_row(const PlaneJob& j, PlaneRows& r, int32_t y, int32_t keep) {
    for (int s = 0; s < 2; ++s)
        if (r.y[s] == y) return r.row[s];
    int s = r.y[0] == keep ? 1 : 0;
    coverage_row(j, y, r.row[s]);
    r.y[s] = y;
    return r.row[s];
}

// Source sample of one film column (or row): the two neighbours and the
// weight of the second, for a film pixel centre mapped back by 1 / f.
struct Tap {
    int32_t i0, i1;
    double t;
};

Tap film_tap(int32_t X, int32_t f, int32_t n) {
    double s = (X + 0.5) / f - 0.5;
    double fl = std::floor(s);
    int32_t i0 = fl < 0 ? 0 : (fl > n - 1 ? n - 1 : static_cast<int32_t>(fl));
    int32_t i1 = std::min(i0 + 1, n - 1);
    double t = s - i0;
    return Tap{i0, i1, t < 0 ? 0.0 : (t > 1 ? 1.0 : t)};
}

// floor() without a library call; exact for every double (values of 2^52
// and beyond are integers already, NaN stays NaN).
inline double fast_floor(double u) {
    if (!(std::fabs(u) < 4503599627370496.0)) return u;
    double t = static_cast<double>(static_cast<int64_t>(u));
    return t > u ? t - 1 : t;
}

struct FilmJob {
    const PlaneJob* plane;
    const uint8_t* rgba;
    int32_t w, h, f, W2;
    const Tap* cols;
    const double* col_cos;  // (X + 0.5) cos(theta) per film column
    const double* col_sin;  // (X + 0.5) sin(theta) per film column
    double cos_t, sin_t, T;
    uint8_t* coverage;
    uint8_t* rgb;
    std::atomic<int64_t>* dots;
    const EngineSettings* settings;  // its stop flag is read before every row
};

// Round dot growing from the cell centre up to half coverage, then a hole
// shrinking toward the corners; (p, q) is the offset from the cell centre.
inline bool screen_dot(double C, double p, double q) {
    if (C <= 0.5) return C > kScreenPi * (p * p + q * q);
    double a = 0.5 - std::fabs(p), b = 0.5 - std::fabs(q);
    return !(1 - C > kScreenPi * (a * a + b * b));
}

inline bool same_rgb(const uint8_t* a, const uint8_t* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

void film_rows(const FilmJob& j, int32_t Y_begin, int32_t Y_end) {
    int64_t dots = 0;
    float* rows = static_cast<float*>(checked_malloc(sizeof(float) * 2 * size_t(j.w)));
    PlaneRows pr{{-1, -1}, {rows, rows + j.w}};
    for (int32_t Y = Y_begin; Y < Y_end && !run_stopped(j.settings); ++Y) {
        Tap ty = film_tap(Y, j.f, j.h);
        double fy = ty.t;
        double yc = Y + 0.5;
        double y_sin = yc * j.sin_t, y_cos = yc * j.cos_t;
        const float* c0 = plane_row(*j.plane, pr, ty.i0, ty.i1);
        const float* c1 = plane_row(*j.plane, pr, ty.i1, ty.i0);
        const uint8_t* r0 = j.rgba + int64_t(ty.i0) * j.w * 4;
        const uint8_t* r1 = j.rgba + int64_t(ty.i1) * j.w * 4;
        uint8_t* cov = j.coverage + int64_t(Y) * j.W2;
        uint8_t* rgb = j.rgb + int64_t(Y) * j.W2 * 3;
        for (int32_t X = 0; X < j.W2; ++X) {
            const Tap& tx = j.cols[X];
            double fx = tx.t;
            double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
            // With both weights 0 (every pixel when f = 1) the sum is c00
            // exactly: the other terms are +0 and w00 is 1.
            double C = (fx == 0 && fy == 0)
                           ? double(c0[tx.i0])
                           : w00 * c0[tx.i0] + w10 * c0[tx.i1] + w01 * c1[tx.i0] + w11 * c1[tx.i1];
            uint8_t* o = rgb + int64_t(X) * 3;
            if (C < kMinDotCoverage) {
                cov[X] = 0;
                o[0] = o[1] = o[2] = 0;
                continue;
            }
            bool dot = true;
            if (C <= kMaxDotCoverage) {
                // Screen coordinates in lines: u along the screen angle, v across it.
                double u = (j.col_cos[X] + y_sin) / j.T;
                double v = (y_cos - j.col_sin[X]) / j.T;
                double p = u - fast_floor(u) - 0.5;
                double q = v - fast_floor(v) - 0.5;
                dot = screen_dot(C, p, q);
            }
            dots += dot;
            const uint8_t* p00 = r0 + int64_t(tx.i0) * 4;
            const uint8_t* p10 = r0 + int64_t(tx.i1) * 4;
            const uint8_t* p01 = r1 + int64_t(tx.i0) * 4;
            const uint8_t* p11 = r1 + int64_t(tx.i1) * 4;
            double a00 = w00 * p00[3], a10 = w10 * p10[3], a01 = w01 * p01[3], a11 = w11 * p11[3];
            double s = a00 + a10 + a01 + a11;
            // Where every pixel that carries weight has the same colour v, the
            // weighted mean below is v within a few ulp, and v + 0.5 + that
            // error truncates to v: copying v gives the same bytes, cheaper.
            // That case, the common one, selects without a branch on the
            // dot, which mid-tones make unpredictable.
            bool same = s > 0 && ((a10 == 0 && a01 == 0 && a11 == 0) ||
                                  (same_rgb(p00, p10) && same_rgb(p00, p01) && same_rgb(p00, p11)));
            uint8_t mask = static_cast<uint8_t>(-static_cast<int>(dot));
            cov[X] = mask;
            if (same || !dot) {
                o[0] = p00[0] & mask, o[1] = p00[1] & mask, o[2] = p00[2] & mask;
                continue;
            }
            if (s <= 0) s = 1;
            for (int ch = 0; ch < 3; ++ch) {
                double m = (a00 * p00[ch] + a10 * p10[ch] + a01 * p01[ch] + a11 * p11[ch]) / s;
                o[ch] = static_cast<uint8_t>(static_cast<int32_t>(m + 0.5));
            }
        }
    }
    std::free(rows);
    j.dots->fetch_add(dots, std::memory_order_relaxed);
}

void report(ProgressFn progress, void* user, double fraction, const char* stage) {
    if (progress) progress(user, fraction, stage);
}

}  // namespace

void run_raster_mode(EngineSettings* settings, const uint8_t* rgba, int32_t width, int32_t height,
                     SeparationResult* result, ProgressFn progress, void* user) {
    RunSettings& run = settings->run;
    // Checks. "Not greater than 0" also catches NaN; an infinite value
    // leaves no screen or print size to work with either.
    if (!(run.lpi > 0) || !(run.cm > 0) || !std::isfinite(run.lpi) || !std::isfinite(run.cm)) {
        set_error(result, "LPI and print width must be greater than 0.");
        return;
    }
    const int32_t w = width, h = height;
    const int64_t pixels = int64_t(w) * h;
    if (w <= 0 || h <= 0 || !rgba) {
        set_error(result, "The source layer is empty or hidden.");
        return;
    }

    // Resolution and the upscale factor (the artwork is not resampled;
    // f only sets the film size). Worked out before any pixel is read, so a
    // film too large to hold is refused at once.
    const double dpi = w / (run.cm / 2.54);
    // A print width so small that the resolution is not finite (a denormal)
    // is no print width at all.
    if (!std::isfinite(dpi)) {
        set_error(result, "LPI and print width must be greater than 0.");
        return;
    }
    int32_t f = 1;
    if (run.auto_upscale == 1 && dpi < 290) f = static_cast<int32_t>(std::min(4.0, std::ceil(300.0 / dpi)));
    const int64_t W2 = int64_t(f) * w, H2 = int64_t(f) * h;
    if (!film_size_fits(result, W2, H2)) return;
    size_t spare = 0;
    if (!run_memory_fits(settings, result, raster_peak_bytes(W2 * H2), w, h, &spare)) return;
    const BlockReuseRun reuse(spare);  // within the room the run leaves free

    // Sampling: every 211th pixel, for the empty test and the transparent share.
    int64_t n = 0, transparent = 0, alpha_sum = 0;
    for (int64_t i = 0; i < pixels; i += kSampleStep) {
        uint8_t a = rgba[i * 4 + 3];
        ++n;
        if (a < kAlphaTransparent) ++transparent;
        alpha_sum += a;
    }
    if (alpha_sum == 0) {
        set_error(result, "The source layer is empty or hidden.");
        return;
    }
    // A screen the film cannot hold is refused as the separation pipeline
    // refuses it, after the empty test as there.
    if (!screen_fits_film(result, dpi * f, run.lpi, W2, H2)) return;
    report(progress, user, 0.05, "making raster");

    // Shirt: an automatic shirt on art with a transparent surround prints on black.
    Rgb shirt;
    if (double(transparent) / double(n) >= 0.03 && run.bg == 2) {
        run.bg = 1;
        shirt = Rgb{0, 0, 0};
    } else {
        shirt = choose_shirt(run.bg, rgba, w, h);
    }

    // Knockout ramp: coverage 0 up to lo ΔE76 from the shirt, 1 from lo + span.
    double k = std::max(0.0, std::min(100.0, run.knock));
    KnockRamp ramp{srgb_to_lab(shirt.r, shirt.g, shirt.b), 0.25 * k, 0.5 * k + 20};

    // Coverage plane, made band by band inside the film pass.
    PlaneJob pj{rgba, w, ramp, shirt, cache_create()};
    report(progress, user, 0.4, "making raster");

    // Screen and film pass. T: film pixels per screen line.
    const int32_t fw = static_cast<int32_t>(W2), fh = static_cast<int32_t>(H2);
    const double theta = run.angle * kScreenPi / 180.0;
    Tap* cols = static_cast<Tap*>(checked_malloc(sizeof(Tap) * size_t(fw)));
    double* col_cos = static_cast<double*>(checked_malloc(sizeof(double) * size_t(fw)));
    double* col_sin = static_cast<double*>(checked_malloc(sizeof(double) * size_t(fw)));
    const double cos_t = std::cos(theta), sin_t = std::sin(theta);
    for (int32_t X = 0; X < fw; ++X) {
        cols[X] = film_tap(X, f, w);
        col_cos[X] = (X + 0.5) * cos_t;
        col_sin[X] = (X + 0.5) * sin_t;
    }
    Plate plate{};
    plate.k = kPlateRaster;
    plate.r = plate.g = plate.b = 200;
    // Every byte is written by the film pass: no zero fill.
    grow_reserve(plate.coverage, static_cast<int32_t>(W2 * H2));
    plate.coverage.len = static_cast<int32_t>(W2 * H2);
    grow_reserve(plate.rgb, static_cast<int32_t>(3 * W2 * H2));
    plate.rgb.len = static_cast<int32_t>(3 * W2 * H2);
    std::atomic<int64_t> dots{0};
    FilmJob fj{};
    fj.plane = &pj, fj.rgba = rgba, fj.w = w, fj.h = h, fj.f = f, fj.W2 = fw;
    fj.cols = cols, fj.col_cos = col_cos, fj.col_sin = col_sin;
    fj.cos_t = cos_t, fj.sin_t = sin_t, fj.T = dpi * f / run.lpi;
    fj.coverage = plate.coverage.data, fj.rgb = plate.rgb.data, fj.dots = &dots, fj.settings = settings;
    parallel_for_each(fh, [&](int32_t b, int32_t e) { film_rows(fj, b, e); });
    std::free(col_sin);
    std::free(col_cos);
    std::free(cols);
    cache_free(pj.cache);
    if (end_if_stopped(settings, result)) {
        plate_free(plate);
        return;
    }

    // Name, plate, palette entry 0 and the result's sizes.
    std::snprintf(plate.name, sizeof plate.name, "Raster %.0f LPI", std::trunc(run.lpi + 0.5));
    plate_list_push(result->plates, plate);
    grow_push(result->analysis.palette, shirt);
    result->film_width = fw;
    result->film_height = fh;
    result->scale = f;
    result->image_dpi = dpi;
    result->film_dpi = dpi * f;
    settings->image_dpi = dpi;

    // Warnings.
    char msg[120];
    if (f > 1) {
        std::snprintf(msg, sizeof msg, "Low-resolution image enlarged %dx to print at 300 DPI.", f);
        add_warning(result, msg);
    }
    double share = 100.0 * double(dots.load()) / double(std::max<int64_t>(1, W2 * H2)) + 0.5;
    std::snprintf(msg, sizeof msg, "Ink coverage %lld%% of the print area: the rest is the shirt.",
                  static_cast<long long>(share));
    add_warning(result, msg);

    report(progress, user, 1.0, "done");
    result->ok = 1;
}
