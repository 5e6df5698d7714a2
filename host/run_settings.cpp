/*
 * Fills the settings of a run from its query text and answers which keys such a text may use. Each
 * value is looked up separately through query_number, so the order of the keys does not matter and
 * a missing or unreadable number leaves its field as it was. The key table serves the name test
 * and the printed list, while the parser spells its keys out itself, so a new key has to go into
 * both.
 */
#include "host/run_settings.h"

#include <cstring>

#include "host/text_fields.h"

namespace {

// Cut toward zero; values outside int32 saturate instead of overflowing.
int32_t to_int(double v) {
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

void flag(const char* text, const char* key, uint8_t* field) {
    double v;
    // Anything but zero sets the flag: -1 and 0.5 both store 1.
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
    // The range is checked before the cut, so 200.5 is refused rather than taken as 200.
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
    // Unlike ubd, a negative value is kept apart as -1.0, not raised to a lower limit; 65 gives
    // 0.65.
    if (query_number(text, "ubc", &v)) s->ubc = v < 0 ? -1.0 : v > 100 ? 1.0 : v / 100;
    flag(text, "hw", hw);
}

const RunKey kRunKeys[] = {{"bg", false},    {"cm", false},   {"inks", false},  {"lpi", false},
                           {"angle", false}, {"mode", false}, {"knock", false}, {"mesh", false},
                           {"eff", false},   {"lib", false},  {"ub", false},    {"line", false},
                           {"clean", false}, {"film", false}, {"hires", false}, {"tiff", true},
                           {"ubd", false},   {"ubc", false},  {"hw", true}};
const int32_t kRunKeyCount = static_cast<int32_t>(sizeof kRunKeys / sizeof kRunKeys[0]);

bool is_run_key(const char* name, bool with_host_keys) {
    if (!name) return false;
    for (const RunKey& k : kRunKeys)
        if ((with_host_keys || !k.host_only) && std::strcmp(name, k.name) == 0) return true;
    return false;
}

void append_run_key_list(GrowArray<uint8_t>& out, bool with_host_keys) {
    bool first = true;
    for (const RunKey& k : kRunKeys) {
        // Skipped keys leave first alone, so no stray space appears where one is left out.
        if (k.host_only && !with_host_keys) continue;
        if (!first) append_text(out, " ");
        append_text(out, k.name);
        first = false;
    }
}
