/*
 * Looks after a separation result from its zeroed allocation to its release, and holds the checks
 * that decide whether a film and its screen can be made. The checks report by returning false and
 * appending their reason to the result's error text, while warnings are kept apart and capped.
 * Plates own their coverage and rgb buffers, so code that moves a Plate empties the source's
 * arrays, leaving one owner for each buffer. A stopped run releases its plates but leaves the
 * result itself for free_separation_result.
 */
#include "engine/plates/separation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/parallel.h"

// The list entry points at text stored inside the result, so the result must stay at its address
// while the list is in use. A fifth warning is dropped, a null text is stored as an empty one, and
// longer texts are cut to 255 bytes.
void add_warning(SeparationResult* r, const char* text) {
    if (r->warning_count >= 4) return;
    char* slot = r->warning_text[r->warning_count];
    size_t n = text ? std::strlen(text) : 0;
    if (n > 255) n = 255;
    if (n) std::memcpy(slot, text, n);
    slot[n] = 0;
    grow_push(r->warning_list, static_cast<const char*>(slot));
    r->warning_count++;
}

// Appends to what is already there: with 190 bytes held, a 20-byte text is cut to 9, which leaves
// room for the terminator at index 199.
void set_error(SeparationResult* r, const char* text) {
    if (!text) return;
    size_t have = std::strlen(r->error);
    size_t add = std::strlen(text);
    if (have + add > 199) add = have >= 199 ? 0 : 199 - have;
    std::memcpy(r->error + have, text, add);
    r->error[have + add] = 0;
}

bool end_if_stopped(const EngineSettings* s, SeparationResult* r) {
    if (!run_stopped(s)) return false;
    for (int32_t i = 0; i < r->plates.len; ++i) plate_free(r->plates.data[i]);
    // The buffers are already freed, so a zero length keeps free_separation_result from walking
    // these plates again; the list's own storage stays allocated until then.
    r->plates.len = 0;
    r->ok = 0;
    // set_error appends, so earlier text has to go for the cancel message to stand alone.
    r->error[0] = 0;
    set_error(r, kRunCancelled);
    return true;
}

bool film_size_fits(SeparationResult* r, int64_t film_w, int64_t film_h) {
    // Dividing the limit instead of multiplying the sides gives the same answer for positive sizes
    // and cannot overflow.
    if (film_w > 0 && film_h > 0 && film_w <= kMaxFilmPixels / film_h) return true;
    char msg[200];
    std::snprintf(
        msg, sizeof msg,
        "The film of %lld x %lld pixels is too large (at most %lld pixels): use a smaller print width.",
        static_cast<long long>(film_w), static_cast<long long>(film_h),
        static_cast<long long>(kMaxFilmPixels));
    set_error(r, msg);
    return false;
}

bool screen_fits_film(SeparationResult* r, double film_dpi, double lpi, int64_t film_w, int64_t film_h) {
    const double cell = film_dpi / lpi, longer = double(film_w > film_h ? film_w : film_h);
    // Written as a negated comparison so that NaN fails too; 300 DPI at 50 LPI gives a cell of 6
    // pixels and passes.
    if (!(cell >= 1) || !std::isfinite(cell)) {
        set_error(r, kCellBelowFilmPixel);
        return false;
    }
    if (!(cell <= longer)) {
        set_error(r,
                  "Print width is too small for this LPI: the film would hold less than one halftone cell.");
        return false;
    }
    // The print's longer side, longer / film_dpi inches, is a millimetre or more.
    if (!(longer * 25.4 >= film_dpi)) {
        set_error(r, "Print width is too small: the print would be less than a millimetre long.");
        return false;
    }
    return true;
}

// The area of one halftone cell in film pixels, rounded up: 720 DPI at 55 LPI gives 13.09 squared,
// about 171.4, so 172. Unusable input gives 1.
int64_t least_screen_pixels(double film_dpi, double lpi) {
    const double cell = film_dpi / lpi;
    if (!(film_dpi > 0) || !(lpi > 0) || !std::isfinite(cell)) return 1;
    const double area = std::ceil(cell * cell);
    // Past any film (kMaxFilmPixels): no plate holds a cell that large.
    if (!(area < double(kMaxFilmPixels))) return kMaxFilmPixels + 1;
    return area < 1 ? 1 : static_cast<int64_t>(area);
}

namespace {

constexpr int32_t kSieveChunk = 1 << 14;  // film pixels per parallel item

// Inked pixels of cov[0..n), exact below `least`; once the chunks counted so
// far reach it, the rest are skipped (any result at or above `least` then).
int64_t count_inked_up_to(const uint8_t* cov, int64_t n, int64_t least) {
    if (!cov || n <= 0) return 0;
    const int32_t chunks = static_cast<int32_t>((n + kSieveChunk - 1) / kSieveChunk);
    std::atomic<int64_t> total{0};
    parallel_for_each(chunks, [&](int32_t b, int32_t e) {
        for (int32_t c = b; c < e; ++c) {
            // A chunk is skipped only once the total has reached `least`, so a result below it has
            // counted every chunk.
            if (total.load(std::memory_order_relaxed) >= least) return;
            const int64_t lo = int64_t(c) * kSieveChunk, hi = std::min<int64_t>(lo + kSieveChunk, n);
            int64_t sum = 0;
            // The shift yields 1 for bytes of 128 and above, otherwise 0.
            for (int64_t p = lo; p < hi; ++p) sum += cov[p] >> 7;
            total.fetch_add(sum, std::memory_order_relaxed);
        }
    });
    return total.load();
}

}  // namespace

// Compacts the list in place, keeping the order of the survivors. Plates whose k is kPlateRaster
// stay without being counted; removed_ink tells whether a dropped plate had any ink.
PlateSieve drop_unprintable_plates(SeparationResult* r, int64_t least) {
    PlateSieve sieve{.removed = 0, .removed_ink = 0};
    if (!r) return sieve;
    const int64_t film =
        r->film_width > 0 && r->film_height > 0 ? int64_t(r->film_width) * r->film_height : 0;
    PlateList& list = r->plates;
    int32_t kept = 0;
    for (int32_t i = 0; i < list.len; ++i) {
        Plate& p = list.data[i];
        if (p.k != kPlateRaster) {
            const int64_t inked =
                count_inked_up_to(p.coverage.data, std::min<int64_t>(p.coverage.len, film), least);
            if (inked < least) {
                sieve.removed++;
                sieve.removed_ink |= inked > 0;
                plate_free(p);
                continue;
            }
        }
        if (kept != i) {
            // The struct copy shares the buffers, so the old slot is emptied to leave a single
            // owner.
            list.data[kept] = p;
            p.coverage = GrowArray<uint8_t>{};
            p.rgb = GrowArray<uint8_t>{};
        }
        kept++;
    }
    list.len = kept;
    return sieve;
}

void plate_list_reserve(PlateList& list, int32_t n) { grow_reserve(list, n); }

// Takes over the caller's buffers, leaving `plate` with empty arrays.
void plate_list_push(PlateList& list, Plate& plate) {
    plate_list_reserve(list, list.len + 1);
    list.data[list.len++] = plate;
    plate.coverage = GrowArray<uint8_t>{};
    plate.rgb = GrowArray<uint8_t>{};
}

void plate_free(Plate& plate) {
    grow_free(plate.coverage);
    grow_free(plate.rgb);
}

void seed_separation_result(SeparationResult* r) {
    r->scale = 1;
    // A result that no analysis has filled yet. Its min_weight is 0.04 (the
    // default min_ink_weight), not kSolverMinWeight: the host has always
    // shown that figure before the first analysis, and it is kept.
    r->analysis.solver_params = SolverParams{.min_weight = 0.04,
                                             .ridge = kSolverRidge,
                                             .taps = kSolverTaps,
                                             .distance_weight = kSolverDistanceWeight,
                                             .max_iterations = kSolverMaxIterations,
                                             .tolerance = kSolverTolerance};
    r->analysis.light_shirt = 1;
}

SeparationResult* make_separation_result() {
    // Zeroed memory stands for empty lists and texts, so seeding sets only what must not start at
    // zero.
    auto* r = static_cast<SeparationResult*>(checked_calloc(1, sizeof(SeparationResult)));
    seed_separation_result(r);
    return r;
}

void free_separation_result(SeparationResult* r) {
    if (!r) return;
    free_palette_analysis(&r->analysis);
    // Only the pointer array is freed, as the texts live inside the result.
    grow_free(r->warning_list);
    for (int32_t i = 0; i < r->plates.len; ++i) plate_free(r->plates.data[i]);
    grow_free(r->plates);
    std::free(r);
}
