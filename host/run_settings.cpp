#include "host/run_settings.h"

#include "host/text_fields.h"

void init_run_settings(RunSettings* s) {
    *s = RunSettings{};
    s->inks = 9;
    s->cm = 30.0;
    s->ub = 1;
    s->lib = 0;
    s->clean = 1;
    s->bg = 0;
    s->angle = 22.5;
    s->line = 1;
    s->film = 0;
    s->hires = 1;
    s->eff = 1;
    s->lpi = 45.0;
    s->ubd = 1.0;
    s->ubc = -1.0;
    s->raster = 0;
    s->knock = 50.0;
    s->auto_upscale = 1;
    s->mesh = 77;
}

void init_host_run_settings(RunSettings* s) {
    init_run_settings(s);
    s->inks = 12;
    s->eff = 2;
}

namespace {

// Cut toward zero; values outside int32 saturate instead of overflowing.
int32_t to_int(double v) {
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

void flag(const char* text, const char* key, uint8_t* field) {
    double v;
    if (field && query_number(text, key, &v)) *field = v != 0 ? 1 : 0;
}

}  // namespace

void parse_run_settings(RunSettings* s, uint8_t* hw, uint8_t* tiff, const char* text) {
    if (!text || !text[0]) return;
    double v;
    if (query_number(text, "bg", &v)) s->bg = to_int(v);
    if (query_number(text, "cm", &v)) s->cm = v;
    if (query_number(text, "inks", &v)) s->inks = to_int(v);
    if (query_number(text, "lpi", &v)) s->lpi = v;
    if (query_number(text, "angle", &v)) s->angle = v >= 40 ? 45.0 : 22.5;
    if (query_number(text, "mode", &v)) s->raster = v == 2 ? 1 : 0;
    if (query_number(text, "knock", &v) && v >= 0 && v <= 100) s->knock = v;
    if (query_number(text, "mesh", &v) && v >= 20 && v <= 200) s->mesh = to_int(v);
    if (query_number(text, "eff", &v)) s->eff = to_int(v);
    flag(text, "lib", &s->lib);
    flag(text, "ub", &s->ub);
    flag(text, "line", &s->line);
    flag(text, "clean", &s->clean);
    flag(text, "film", &s->film);
    flag(text, "hires", &s->hires);
    flag(text, "tiff", tiff);
    if (query_number(text, "ubd", &v)) s->ubd = v < 30 ? 0.3 : v > 100 ? 1.0 : v / 100;
    if (query_number(text, "ubc", &v)) s->ubc = v < 0 ? -1.0 : v > 100 ? 1.0 : v / 100;
    flag(text, "hw", hw);
}
