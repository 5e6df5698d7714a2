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
#include <optional>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "engine/core/shirt.h"
#include "engine/plates/run_memory.h"
#include "engine/plates/run_rules.h"

namespace {

// The screen's pi, fixed so the dot shapes do not depend on the platform's M_PI.
constexpr double kScreenPi = 3.14159265358979;

// Every 211th pixel is summed for the empty test (the transparent share
// samples the same pixels: run_rules.h).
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
    return Tap{.i0 = i0, .i1 = i1, .t = t < 0 ? 0.0 : (t > 1 ? 1.0 : t)};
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
    PlaneRows pr{.y = {-1, -1}, .row = {rows, rows + j.w}};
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

// One raster run: its inputs, what it has worked out and what it holds,
// freed when the record goes. Each stage returns false when the run ends
// there, having set its error.
struct RasterRun {
    const EngineSettings* s{};
    const uint8_t* rgba{};
    int32_t w{}, h{};
    SeparationResult* result{};
    ProgressFn progress{};
    void* user{};
    double dpi{};        // the artwork's resolution
    int32_t f{};         // the upscale factor (the artwork is not resampled: f only sets the film size)
    int64_t W2{}, H2{};  // film size
    size_t spare{};      // the free memory the run leaves beyond its peak
    Rgb shirt{};
    Plate plate{};
    Tap* cols{};
    double* col_cos{};
    double* col_sin{};
    ColourCache cache{};
    bool cache_made{};

    // Never copied (the copy would free the same buffers).
    ~RasterRun();
};

// The film pass's column taps and colour cache, freed once it is done.
void release_film_pass(RasterRun& r) {
    std::free(r.col_sin);
    std::free(r.col_cos);
    std::free(r.cols);
    r.col_sin = r.col_cos = nullptr;
    r.cols = nullptr;
    if (r.cache_made) cache_free(r.cache);
    r.cache_made = false;
}

RasterRun::~RasterRun() {
    release_film_pass(*this);
    plate_free(plate);
}

// The settings and sizes, checked before any pixel is read so that a film
// too large to hold is refused at once. "Not greater than 0" also catches
// NaN; an infinite value leaves no screen or print size to work with
// either, and a print width so small that the resolution is not finite (a
// denormal) is no print width at all.
bool check_raster_sizes(RasterRun& r) {
    const RunSettings& run = r.s->run;
    if (!(run.lpi > 0) || !(run.cm > 0) || !std::isfinite(run.lpi) || !std::isfinite(run.cm)) {
        set_error(r.result, kLpiAndWidthNotPositive);
        return false;
    }
    if (r.w <= 0 || r.h <= 0 || !r.rgba) {
        set_error(r.result, kEmptyLayer);
        return false;
    }
    r.dpi = r.w / (run.cm / 2.54);
    if (!std::isfinite(r.dpi)) {
        set_error(r.result, kLpiAndWidthNotPositive);
        return false;
    }
    r.f = upscale_factor(run.auto_upscale, r.dpi);
    r.W2 = int64_t(r.f) * r.w;
    r.H2 = int64_t(r.f) * r.h;
    return film_size_fits(r.result, r.W2, r.H2) &&
           run_memory_fits(r.s, r.result, raster_peak_bytes(r.W2 * r.H2), r.w, r.h, &r.spare);
}

// The empty test, the screen the film must hold (refused as the separation
// pipeline refuses it, after the empty test as there) and the shirt: an
// automatic shirt on art with a transparent surround prints on black.
bool test_art_and_shirt(RasterRun& r) {
    const int64_t pixels = int64_t(r.w) * r.h;
    int64_t alpha_sum = 0;
    for (int64_t i = 0; i < pixels; i += kSampleStep) alpha_sum += r.rgba[i * 4 + 3];
    if (alpha_sum == 0) {
        set_error(r.result, kEmptyLayer);
        return false;
    }
    if (!screen_fits_film(r.result, r.dpi * r.f, r.s->run.lpi, r.W2, r.H2)) return false;
    report(r.progress, r.user, 0.05, "making raster");
    // Sampled on the artwork itself (raster mode does not enlarge it).
    const int32_t bg = shirt_choice_for(r.s->run.bg, transparent_share(r.rgba, pixels));
    r.shirt = choose_shirt(bg, r.rgba, r.w, r.h);
    return true;
}

// The screen and film pass: coverage plane rows made band by band, the
// knockout ramp (coverage 0 up to lo ΔE76 from the shirt, 1 from lo +
// span), and the dots. T: film pixels per screen line.
bool render_raster(RasterRun& r, int64_t* dots_out) {
    const RunSettings& run = r.s->run;
    const double k = std::max(0.0, std::min(100.0, run.knock));
    const KnockRamp ramp{
        .shirt = srgb_to_lab(r.shirt.r, r.shirt.g, r.shirt.b), .lo = 0.25 * k, .span = 0.5 * k + 20};
    r.cache = cache_create();
    r.cache_made = true;
    const PlaneJob pj{.rgba = r.rgba, .w = r.w, .ramp = ramp, .shirt = r.shirt, .cache = r.cache};
    report(r.progress, r.user, 0.4, "making raster");
    const int32_t fw = static_cast<int32_t>(r.W2), fh = static_cast<int32_t>(r.H2);
    const double theta = run.angle * kScreenPi / 180.0;
    r.cols = static_cast<Tap*>(checked_malloc(sizeof(Tap) * size_t(fw)));
    r.col_cos = static_cast<double*>(checked_malloc(sizeof(double) * size_t(fw)));
    r.col_sin = static_cast<double*>(checked_malloc(sizeof(double) * size_t(fw)));
    const double cos_t = std::cos(theta), sin_t = std::sin(theta);
    for (int32_t X = 0; X < fw; ++X) {
        r.cols[X] = film_tap(X, r.f, r.w);
        r.col_cos[X] = (X + 0.5) * cos_t;
        r.col_sin[X] = (X + 0.5) * sin_t;
    }
    Plate& plate = r.plate;
    plate.k = kPlateRaster;
    plate.r = plate.g = plate.b = 200;
    // Every byte is written by the film pass: no zero fill.
    grow_reserve(plate.coverage, static_cast<int32_t>(r.W2 * r.H2));
    plate.coverage.len = static_cast<int32_t>(r.W2 * r.H2);
    grow_reserve(plate.rgb, static_cast<int32_t>(3 * r.W2 * r.H2));
    plate.rgb.len = static_cast<int32_t>(3 * r.W2 * r.H2);
    std::atomic<int64_t> dots{0};
    const FilmJob fj{.plane = &pj,
                     .rgba = r.rgba,
                     .w = r.w,
                     .h = r.h,
                     .f = r.f,
                     .W2 = fw,
                     .cols = r.cols,
                     .col_cos = r.col_cos,
                     .col_sin = r.col_sin,
                     .cos_t = cos_t,
                     .sin_t = sin_t,
                     .T = r.dpi * r.f / run.lpi,
                     .coverage = plate.coverage.data,
                     .rgb = plate.rgb.data,
                     .dots = &dots,
                     .settings = r.s};
    parallel_for_each(fh, [&](int32_t b, int32_t e) { film_rows(fj, b, e); });
    *dots_out = dots.load();
    release_film_pass(r);
    return !end_if_stopped(r.s, r.result);
}

// Name, plate, palette entry 0, the result's sizes and the warnings.
void hand_over(RasterRun& r, int64_t dots) {
    SeparationResult* result = r.result;
    std::snprintf(r.plate.name, sizeof r.plate.name, "Raster %.0f LPI", std::trunc(r.s->run.lpi + 0.5));
    plate_list_push(result->plates, r.plate);
    grow_push(result->analysis.palette, r.shirt);
    result->film_width = static_cast<int32_t>(r.W2);
    result->film_height = static_cast<int32_t>(r.H2);
    result->scale = r.f;
    result->image_dpi = r.dpi;
    result->film_dpi = r.dpi * r.f;
    char msg[120];
    if (r.f > 1) {
        std::snprintf(msg, sizeof msg, kEnlargedFormat, r.f);
        add_warning(result, msg);
    }
    double share = 100.0 * double(dots) / double(std::max<int64_t>(1, r.W2 * r.H2)) + 0.5;
    std::snprintf(msg, sizeof msg, "Ink coverage %lld%% of the print area: the rest is the shirt.",
                  static_cast<long long>(share));
    add_warning(result, msg);
}

}  // namespace

void run_raster_mode(const EngineSettings* settings, const uint8_t* rgba, int32_t width, int32_t height,
                     SeparationResult* result, ProgressFn progress, void* user) {
    // Film planes freed in the run serve its later ones, within the room the
    // run leaves free: made once that is known, and outliving the run's record.
    std::optional<BlockReuseRun> reuse;
    bool ok;
    {
        RasterRun r{.s = settings,
                    .rgba = rgba,
                    .w = width,
                    .h = height,
                    .result = result,
                    .progress = progress,
                    .user = user};
        int64_t dots = 0;
        ok = check_raster_sizes(r);
        if (ok) reuse.emplace(r.spare);
        ok = ok && test_art_and_shirt(r) && render_raster(r, &dots);
        if (ok) hand_over(r, dots);
    }
    if (ok) {
        report(progress, user, 1.0, "done");
        result->ok = 1;
    }
}
