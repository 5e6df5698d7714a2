#include "host/page_router.h"

#include <cstring>

#include "host/file_io.h"
#include "host/host_state.h"
#include "host/ink_editor.h"
#include "host/job_folder.h"
#include "host/job_runner.h"
#include "host/plate_coverage.h"
#include "host/platform/portable_io.h"
#include "host/preview_renderer.h"
#include "host/run_settings.h"
#include "host/text_fields.h"
#include "resources/embedded.h"

namespace {

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kJson[] = "application/json";
constexpr char kOctets[] = "application/octet-stream";
constexpr char kText[] = "text/plain";

void answer_bytes(ApiResponse* out, const char* type, const void* body, uint64_t length) {
    out->content_type = type;
    out->body = static_cast<const uint8_t*>(body);
    out->length = length;
}

// A name with no embedded resource gives an empty HTML answer, not the "?" of an unknown path.
void answer_resource(ApiResponse* out, const char* name) {
    const EmbeddedResource* r = embedded_resource(name);
    answer_bytes(out, kHtml, r ? r->data : nullptr, r ? r->len : 0);
}

// Call this after the last append: growing the buffer may move its data, and the length is taken
// here.
void answer_json(HostState& h, ApiResponse* out) {
    GrowArray<uint8_t>& j = h.json;
    answer_bytes(out, kJson, j.data, static_cast<uint64_t>(j.len));
}

// Appends ,"key": (or "key": for the first member of an object).
void key(GrowArray<uint8_t>& j, const char* name, bool first = false) {
    if (!first) append_text(j, ",");
    append_text(j, "\"");
    append_text(j, name);
    append_text(j, "\":");
}

void member_int(GrowArray<uint8_t>& j, const char* name, int32_t v, bool first = false) {
    key(j, name, first);
    append_decimal(j, v);
}

// A comma is written first each time, so this cannot add the first member of an object.
void member_fixed(GrowArray<uint8_t>& j, const char* name, double v, int32_t d) {
    key(j, name);
    append_fixed(j, v, d);
}

void append_rgb(GrowArray<uint8_t>& j, int32_t r, int32_t g, int32_t b) {
    append_text(j, "[");
    append_decimal(j, r);
    append_text(j, ",");
    append_decimal(j, g);
    append_text(j, ",");
    append_decimal(j, b);
    append_text(j, "]");
}

// Rounds to the nearest whole percent for values from 0 up: 0.29 * 100 is just under 29 in binary
// and would be cut to 28 without the added half. Negative values are cut toward zero, so callers
// handle them first.
int32_t percent(double v) { return static_cast<int32_t>(v * 100 + 0.5); }

// cover: film pixels with coverage 128 or more, one figure per plate.
void write_result(GrowArray<uint8_t>& j, const SeparationResult* r, const GrowArray<int64_t>& cover,
                  int32_t undo) {
    key(j, "result");
    append_text(j, "{");
    member_int(j, "W2", r->film_width, true);
    member_int(j, "H2", r->film_height);
    member_int(j, "F", r->scale);
    member_fixed(j, "filmDpi", r->film_dpi, 1);
    member_fixed(j, "dE", r->analysis.stats.classified.mean, 2);
    key(j, "substrate");
    // The first palette entry stands for the substrate; an empty palette is reported as white.
    const Palette& pal = r->analysis.palette;
    if (pal.len > 0)
        append_rgb(j, pal.data[0].r, pal.data[0].g, pal.data[0].b);
    else
        append_rgb(j, 255, 255, 255);
    key(j, "layers");
    append_text(j, "[");
    // One factor is widened before multiplying, since the product of two 32-bit sides can
    // overflow. A film of 1,000,000 pixels with 250,000 covered gives 25 percent; an empty film
    // divides by 1 instead of 0.
    int64_t n = static_cast<int64_t>(r->film_width) * r->film_height;
    for (int32_t i = 0; i < r->plates.len; ++i) {
        const Plate& p = r->plates.data[i];
        if (i) append_text(j, ",");
        append_text(j, "{");
        key(j, "name", true);
        append_json_string(j, p.name);
        member_int(j, "k", p.k);
        key(j, "rgb");
        append_rgb(j, p.r, p.g, p.b);
        member_fixed(j, "cov",
                     100.0 * static_cast<double>(cover.data[i]) / static_cast<double>(n > 0 ? n : 1), 1);
        append_text(j, "}");
    }
    append_text(j, "]");
    member_int(j, "undo", undo);
    key(j, "warn");
    append_text(j, "[");
    for (int32_t i = 0; i < r->warning_list.len; ++i) {
        if (i) append_text(j, ",");
        append_json_string(j, r->warning_list.data[i]);
    }
    append_text(j, "]}");
}

}  // namespace

void write_info_json(HostState& h, ApiResponse* out) {
    GrowArray<uint8_t>& j = h.json;
    const RunSettings& s = h.settings;
    j.len = 0;
    append_text(j, "{");
    member_int(j, "w", h.job_w, true);
    member_int(j, "h", h.job_h);
    member_int(j, "ow", h.preview_w);
    member_int(j, "oh", h.preview_h);
    key(j, "name");
    append_json_string(j, h.job_name);
    member_fixed(j, "acm", h.acm, 1);
    key(j, "settings");
    append_text(j, "{");
    member_int(j, "bg", s.bg, true);
    member_fixed(j, "cm", s.cm, 1);
    member_int(j, "inks", s.inks);
    member_fixed(j, "lpi", s.lpi, 0);
    member_fixed(j, "angle", s.angle, 1);
    member_int(j, "mode", s.raster ? 2 : 0);
    member_fixed(j, "knock", s.knock, 0);
    member_int(j, "mesh", s.mesh);
    member_int(j, "eff", s.eff);
    member_int(j, "lib", s.lib ? 1 : 0);
    member_int(j, "ub", s.ub ? 1 : 0);
    member_int(j, "line", s.line ? 1 : 0);
    member_int(j, "clean", s.clean ? 1 : 0);
    member_int(j, "film", s.film ? 1 : 0);
    member_int(j, "hires", s.hires ? 1 : 0);
    member_int(j, "tiff", h.tiff ? 1 : 0);
    member_int(j, "ubd", percent(s.ubd));
    // Any negative ubc is sent as exactly -1; through percent, -1 would come out as -99.
    member_int(j, "ubc", s.ubc < 0 ? -1 : percent(s.ubc));
    member_int(j, "hw", h.hw ? 1 : 0);
    append_text(j, "}");
    key(j, "filmDir");
    append_json_string(j, h.film_dir);
    append_text(j, "}");
    answer_json(h, out);
}

void write_status_json(HostState& h, ApiResponse* out) {
    GrowArray<uint8_t>& j = h.json;
    int32_t state = h.state.load(std::memory_order_acquire);
    j.len = 0;
    append_text(j, "{");
    key(j, "state", true);
    append_text(j, state == kJobRunning ? "\"running\""
                   : state == kJobDone  ? "\"done\""
                   : state == kJobError ? "\"error\""
                                        : "\"idle\"");
    member_fixed(j, "progress", h.progress.load(std::memory_order_relaxed), 3);
    key(j, "stage");
    append_json_string(j, h.stage.load(std::memory_order_relaxed));
    if (state == kJobError) {
        key(j, "error");
        append_json_string(j, h.error);
    }
    // After a failed re-run the error comes with the last good result,
    // which the page keeps showing and may still edit and apply.
    if ((state == kJobDone || state == kJobError) && h.result) {
        member_fixed(j, "seconds", h.seconds, 1);
        ensure_plate_cover(h);
        write_result(j, h.result, h.plate_cover, h.undo.len);
    }
    append_text(j, "}");
    answer_json(h, out);
}

void write_setup_json(HostState& h, ApiResponse* out) {
    GrowArray<uint8_t>& j = h.json;
    char path[kJobPathCapacity];
    int64_t stamp = job_path(path, h.base_dir, ".connected") ? read_stamp(path) : 0;
    int64_t ago = stamp >= 1 ? pio_time64() - stamp : -1;
    if (ago > INT32_MAX) ago = INT32_MAX;
    if (ago < INT32_MIN) ago = INT32_MIN;
    j.len = 0;
    append_text(j, "{");
    key(j, "connected", true);
    append_text(j, stamp > 0 ? "true" : "false");
    member_int(j, "ago", static_cast<int32_t>(ago));
    append_text(j, "}");
    answer_json(h, out);
}

void route_page_request(HostState& h, ApiResponse* out, const char* path) {
    if (!path) path = "";
    if (!path[0] || has_prefix(path, "index.html")) {
        answer_resource(out, "index.html");
    } else if (has_prefix(path, "start.html")) {
        answer_resource(out, "start.html");
    } else if (has_prefix(path, "edit")) {
        apply_edit(h, path);
        write_status_json(h, out);
    } else if (has_prefix(path, "info")) {
        write_info_json(h, out);
    } else if (has_prefix(path, "original")) {
        answer_bytes(out, kOctets, h.preview.data, static_cast<uint64_t>(h.preview.len));
    } else if (has_prefix(path, "status")) {
        write_status_json(h, out);
    } else if (has_prefix(path, "setup")) {
        write_setup_json(h, out);
    } else if (has_prefix(path, "view")) {
        render_view(h, out, path);
    } else if (has_prefix(path, "run")) {
        if (h.state.load(std::memory_order_acquire) != kJobRunning) {
            parse_run_settings(&h.settings, &h.hw, &h.tiff, path);
            start_job(h);
        }
        answer_bytes(out, kText, "ok", 2);
    } else {
        answer_bytes(out, kText, "?", 1);
    }
}
