#include "engine/plates/separation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    r->plates.len = 0;
    r->ok = 0;
    r->error[0] = 0;
    set_error(r, kRunCancelled);
    return true;
}

bool film_size_fits(SeparationResult* r, int64_t film_w, int64_t film_h) {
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

void plate_list_reserve(PlateList& list, int32_t n) { grow_reserve(list, n); }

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
    r->analysis.solver_params = SolverParams{0.04, 0.08, 9, 0.001, 60, 0.001};
    r->analysis.light_shirt = 1;
}

SeparationResult* make_separation_result() {
    auto* r = static_cast<SeparationResult*>(checked_calloc(1, sizeof(SeparationResult)));
    seed_separation_result(r);
    return r;
}

void free_separation_result(SeparationResult* r) {
    if (!r) return;
    free_palette_analysis(&r->analysis);
    grow_free(r->warning_list);
    for (int32_t i = 0; i < r->plates.len; ++i) plate_free(r->plates.data[i]);
    grow_free(r->plates);
    std::free(r);
}
