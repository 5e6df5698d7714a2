// palette IN.png [key=value ...]: runs the palette stage on a PNG and prints
// the palette analysis as one JSON document on standard output.
//
// The keys are those of the page's run request (inks, cm, bg, eff, lib,
// lpi, ...), read by the host's run-settings parser; the start values are
// the host's (12 inks, automatic ink count). The image DPI is set as the
// separation driver sets it: width / (cm / 2.54).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/run_record.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_analysis.h"
#include "engine/palette/palette_stage.h"
#include "host/run_settings.h"
#include "host/text_fields.h"
#include "tools/json_number.h"
#include "tools/png_io.h"

namespace {

// A null pointer becomes the JSON word null, without quotes. Other text is escaped into a
// temporary buffer first and written by its length, so no terminator is needed; the buffer is
// freed here.
void print_string(const char* s) {
    if (!s) {
        std::fputs("null", stdout);
        return;
    }
    GrowArray<uint8_t> t{};
    append_json_string(t, s);
    std::fwrite(t.data, 1, static_cast<size_t>(t.len), stdout);
    grow_free(t);
}

// The run? keys without the host's own (tiff, hw), separated by spaces.
std::string key_list() {
    GrowArray<uint8_t> t{};
    // The same false goes to is_run_key in main, so the list in the error message is asked for
    // with the flag the check uses.
    append_run_key_list(t, false);
    std::string s(reinterpret_cast<const char*>(t.data), static_cast<size_t>(t.len));
    grow_free(t);
    return s;
}

void print_rgb(Rgb c) { std::printf("[%d,%d,%d]", c.r, c.g, c.b); }

// Writes a bare "key":{...} member; the caller supplies the enclosing braces and the comma between
// two summaries.
void print_summary(const char* key, const ErrorSummary& e) {
    std::printf("\"%s\":{\"mean\":%.4f,\"p95\":%.4f,\"percent_over_20\":%.4f}", key, json_finite(e.mean),
                json_finite(e.p95), json_finite(e.percent_over_20));
}

// The comma goes before each element but the first, so an empty array prints as [] and 3, 5 as
// [3,5].
void print_ints(const GrowArray<int32_t>& a) {
    std::fputc('[', stdout);
    for (int32_t i = 0; i < a.len; ++i) std::printf("%s%d", i ? "," : "", a.data[i]);
    std::fputc(']', stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: palette IN.png [key=value ...]\n");
        return 2;
    }
    std::vector<uint8_t> rgba;
    int32_t w = 0, h = 0;
    std::string err;
    if (!read_png_rgba(argv[1], rgba, w, h, err)) {
        std::fprintf(stderr, "palette: %s\n", err.c_str());
        return 1;
    }
    EngineSettings* s = make_engine_settings();
    // The start values must be in place before the parser runs, so that they stand for keys the
    // command line leaves out.
    init_host_run_settings(&s->run);
    std::string query;
    for (int i = 2; i < argc; ++i) {
        const std::string kv = argv[i];
        const size_t eq = kv.find('=');
        // The key is what stands before the first '='. "cm" and "=30" are refused, while "cm="
        // passes, as only the key is checked here.
        if (eq == std::string::npos || eq == 0 || !is_run_key(kv.substr(0, eq).c_str(), false)) {
            std::fprintf(stderr, "palette: unknown setting '%s' (keys: %s)\n", argv[i], key_list().c_str());
            free_engine_settings(s);
            return 2;
        }
        // The arguments are joined into one query string: inks=6 cm=30 becomes "inks=6&cm=30".
        if (!query.empty()) query += '&';
        query += kv;
    }
    parse_run_settings(&s->run, nullptr, nullptr, query.c_str());
    // A width so small that the resolution is not finite (a denormal) is
    // refused like 0.
    const double image_dpi = s->run.cm > 0 ? w / (s->run.cm / 2.54) : 0;
    // Written as a negation so that a NaN width is refused too: its image_dpi was set to 0, which
    // the second test lets through. As an example, 3000 pixels over 25.4 cm give 300 dpi.
    if (!(s->run.cm > 0) || !std::isfinite(image_dpi)) {
        std::fprintf(stderr, "palette: the print width cm must be above 0\n");
        free_engine_settings(s);
        return 2;
    }

    PaletteAnalysis a{};
    PaletteStageTiming timing{};
    // The clock also covers making and freeing the run record, so time_ms can exceed the sum of
    // steps_ms. Reading the PNG is not in it.
    const auto t0 = std::chrono::steady_clock::now();
    RunRecord rec = start_run_record(s->run, image_dpi);
    analyze_palette(s, &rec, rgba.data(), w, h, &a, {.timing = &timing});
    free_run_record(&rec);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    std::printf("{\"width\":%d,\"height\":%d,\"image_dpi\":%.3f,\"requested_inks\":%d,\"eff\":%d,", w, h,
                json_finite(image_dpi), s->run.inks, s->run.eff);
    std::fputs("\"shirt\":", stdout);
    // Palette entry 0 is the shirt and the inks start at 1; an empty palette prints a black shirt
    // and no inks.
    print_rgb(a.palette.len > 0 ? a.palette.data[0] : Rgb{0, 0, 0});
    std::printf(",\"light_shirt\":%d,\"inks\":[", a.light_shirt);
    for (int32_t k = 1; k < a.palette.len; ++k) {
        const Rgb c = a.palette.data[k];
        std::printf("%s{\"index\":%d,\"rgb\":", k > 1 ? "," : "", k);
        print_rgb(c);
        std::printf(",\"hex\":\"#%02x%02x%02x\",\"name\":", c.r, c.g, c.b);
        // Names, records and coverage share the palette's index k but may be shorter; a missing
        // entry prints as null or 0 instead of being read past the end.
        print_string(k < a.ink_names.len ? a.ink_names.data[k] : nullptr);
        std::printf(",\"L\":%.2f,\"coverage\":%.5f}",
                    json_finite(k < a.records.len ? a.records.data[k].L : 0.0),
                    json_finite(k < a.group_coverage.len ? a.group_coverage.data[k] : 0.0));
    }
    std::fputs("],\"entry_map\":", stdout);
    print_ints(a.entry_map);
    std::fputs(",\"groups\":[", stdout);
    for (int32_t g = 0; g < a.groups.len; ++g) {
        std::printf("%s{\"id\":%d,\"items\":", g ? "," : "", a.groups.data[g].id);
        print_ints(a.groups.data[g].items);
        std::fputc('}', stdout);
    }
    std::fputs("],\"plate_order\":", stdout);
    print_ints(a.ink_list);
    std::printf(",\"masks_present\":%d,\"stats\":{", a.masks_present);
    print_summary("solved", a.stats.solved);
    std::fputc(',', stdout);
    print_summary("classified", a.stats.classified);
    std::printf("},\"time_ms\":%.1f,\"steps_ms\":{", json_finite(ms));
    // The order must follow the indices of timing.seconds. A name too few would leave a null
    // pointer for the %s below; one too many does not compile.
    static const char* const kStepNames[kPaletteStepCount] = {
        "cluster", "auto_count", "names", "masks", "coverage", "groups", "error_report"};
    for (int i = 0; i < kPaletteStepCount; ++i)
        std::printf("%s\"%s\":%.1f", i ? "," : "", kStepNames[i], json_finite(1000 * timing.seconds[i]));
    std::fputs("}}\n", stdout);

    // Freed only now, because the printing above reads the analysis arrays and the settings
    // directly.
    free_palette_analysis(&a);
    free_engine_settings(s);
    return 0;
}
