// separate IN.png OUTDIR [key=value ...]
//
// Runs one separation the way the job thread does: engine defaults, the
// host's start values of the run settings with the given run? keys applied,
// a seeded result, run_separation with a progress callback. Writes every
// plate as a PNG (ink plates: coverage as grey; the raster layer: RGBA with
// the coverage as alpha) and OUTDIR/result.json. Exits 0 on success, 1 when
// the run or a file fails, 2 on bad arguments.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/settings.h"
#include "engine/plates/separation.h"
#include "tools/png_io.h"

namespace {

// The host's run settings at process start.
RunSettings host_start_settings() {
    RunSettings r{};
    r.inks = 12, r.cm = 30.0, r.ub = 1, r.lib = 0, r.clean = 1, r.bg = 0, r.angle = 22.5, r.line = 1;
    r.film = 0, r.hires = 1, r.eff = 2, r.lpi = 45.0, r.ubd = 1.0, r.ubc = -1.0, r.raster = 0;
    r.knock = 50.0, r.auto_upscale = 1, r.mesh = 77;
    return r;
}

// ---- Stand-in for the host's run settings parser: replace this block by a
// call to parse_run_settings once the host provides it. ----

// The number after "key=" where the key begins the text or follows '?' or
// '&' (the first such place counts): optional '-', digits, then '.' and
// fraction digits. False when no number follows.
bool query_number_local(const std::string& text, const char* key, double& out) {
    size_t klen = std::strlen(key);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        if (at > 0 && text[at - 1] != '?' && text[at - 1] != '&') continue;
        if (at + klen >= text.size() || text[at + klen] != '=') continue;
        size_t i = at + klen + 1;
        bool neg = i < text.size() && text[i] == '-';
        if (neg) ++i;
        double v = 0;
        bool any = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            v = v * 10 + (text[i++] - '0'), any = true;
        if (i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9') {
            double w = 0.1;
            for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
                v += (text[i] - '0') * w, w *= 0.1;
            any = true;
        }
        if (!any) return false;
        out = neg ? -v : v;
        return true;
    }
    return false;
}

// Applies the run? keys to the block with the host's rules; the host-only
// flags tiff and hw have no effect here.
void apply_run_query(RunSettings& r, const std::string& q) {
    double v;
    auto flag = [](double x) -> uint8_t { return x != 0 ? 1 : 0; };
    if (query_number_local(q, "bg", v)) r.bg = int32_t(v);
    if (query_number_local(q, "cm", v)) r.cm = v;
    if (query_number_local(q, "inks", v)) r.inks = int32_t(v);
    if (query_number_local(q, "lpi", v)) r.lpi = v;
    if (query_number_local(q, "angle", v)) r.angle = v >= 40 ? 45.0 : 22.5;
    if (query_number_local(q, "mode", v)) r.raster = v == 2 ? 1 : 0;
    if (query_number_local(q, "knock", v) && v >= 0 && v <= 100) r.knock = v;
    if (query_number_local(q, "mesh", v) && v >= 20 && v <= 200) r.mesh = int32_t(v);
    if (query_number_local(q, "eff", v)) r.eff = int32_t(v);
    if (query_number_local(q, "lib", v)) r.lib = flag(v);
    if (query_number_local(q, "ub", v)) r.ub = flag(v);
    if (query_number_local(q, "line", v)) r.line = flag(v);
    if (query_number_local(q, "clean", v)) r.clean = flag(v);
    if (query_number_local(q, "film", v)) r.film = flag(v);
    if (query_number_local(q, "hires", v)) r.hires = flag(v);
    if (query_number_local(q, "ubd", v)) r.ubd = v < 30 ? 0.3 : (v > 100 ? 1.0 : v / 100);
    if (query_number_local(q, "ubc", v)) r.ubc = v < 0 ? -1.0 : (v > 100 ? 1.0 : v / 100);
}

// ---- end of the stand-in ----

const char* const kKnownKeys[] = {"bg",    "cm",   "inks", "lpi", "angle", "mode",  "knock",
                                  "mesh",  "eff",  "lib",  "ub",  "line",  "clean", "film",
                                  "hires", "tiff", "ubd",  "ubc", "hw"};

bool known_key(const std::string& k) {
    for (const char* name : kKnownKeys)
        if (k == name) return true;
    return false;
}

void print_progress(void*, double fraction, const char* stage) {
    std::printf("progress %3.0f%% %s\n", fraction * 100, stage);
    std::fflush(stdout);
}

std::string json_string(const char* s) {
    std::string o = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            o += '\\';
            o += char(*p);
        } else if (*p < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", *p);
            o += buf;
        } else {
            o += char(*p);
        }
    }
    return o + "\"";
}

// A file name from the plate's position and name: letters, digits and '-'.
std::string plate_file_name(int32_t index, const char* name) {
    char head[16];
    std::snprintf(head, sizeof head, "%02d-", index + 1);
    std::string f = head;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep)
            f += c;
        else if (f.back() != '-')
            f += '-';
    }
    while (f.back() == '-') f.pop_back();
    return f + ".png";
}

bool write_plate(const std::string& path, const Plate& p, int32_t w, int32_t h) {
    int64_t n = int64_t(w) * h;
    if (p.coverage.len != n) return false;
    if (p.k != kPlateRaster) return write_png(path, p.coverage.data, w, h, 1);
    if (p.rgb.len != 3 * n) return false;
    std::vector<uint8_t> rgba(size_t(n) * 4);
    for (int64_t i = 0; i < n; ++i) {
        rgba[i * 4] = p.rgb.data[i * 3];
        rgba[i * 4 + 1] = p.rgb.data[i * 3 + 1];
        rgba[i * 4 + 2] = p.rgb.data[i * 3 + 2];
        rgba[i * 4 + 3] = p.coverage.data[i];
    }
    return write_png(path, rgba.data(), w, h, 4);
}

bool write_result_json(const std::string& path, const SeparationResult& r, double seconds,
                       const std::vector<std::string>& files) {
    std::string j = "{\"ok\":";
    j += r.ok ? "true" : "false";
    j += ",\"error\":" + json_string(r.error);
    char buf[256];
    double factor = r.image_dpi > 0 ? r.film_dpi / r.image_dpi : 0;
    std::snprintf(
        buf, sizeof buf,
        ",\"film_width\":%d,\"film_height\":%d,\"scale\":%d,\"film_factor\":%.0f,\"image_dpi\":%.3f,"
        "\"film_dpi\":%.3f,\"seconds\":%.4f",
        r.film_width, r.film_height, r.scale, factor, r.image_dpi, r.film_dpi, seconds);
    j += buf;
    j += ",\"warnings\":[";
    for (int32_t i = 0; i < r.warning_list.len; ++i)
        j += (i ? "," : "") + json_string(r.warning_list.data[i]);
    j += "],\"plates\":[";
    for (int32_t i = 0; i < r.plates.len; ++i) {
        const Plate& p = r.plates.data[i];
        std::snprintf(buf, sizeof buf, "{\"k\":%d,\"swatch\":[%d,%d,%d],\"name\":", p.k, p.r, p.g, p.b);
        j += (i ? "," : "") + std::string(buf) + json_string(p.name);
        j += ",\"file\":" + json_string(i < int32_t(files.size()) ? files[i].c_str() : "") + "}";
    }
    j += "]}\n";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(j.data(), 1, j.size(), f) == j.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: separate IN.png OUTDIR [key=value ...]\n");
        return 2;
    }
    std::string query = "run?";
    for (int i = 3; i < argc; ++i) {
        std::string kv = argv[i];
        size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0 || !known_key(kv.substr(0, eq))) {
            std::fprintf(stderr,
                         "separate: unknown setting '%s' (keys: bg cm inks lpi angle mode knock mesh eff lib "
                         "ub line clean film hires tiff ubd ubc hw)\n",
                         argv[i]);
            return 2;
        }
        double probe;
        if (!query_number_local(kv, kv.substr(0, eq).c_str(), probe))
            std::fprintf(stderr, "separate: '%s' has no number; the setting keeps its value\n", argv[i]);
        query += (i > 3 ? "&" : "") + kv;
    }

    std::vector<uint8_t> rgba;
    int32_t w = 0, h = 0;
    std::string err;
    if (!read_png_rgba(argv[1], rgba, w, h, err)) {
        std::fprintf(stderr, "separate: %s\n", err.c_str());
        return 1;
    }
    std::string out = argv[2];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "separate: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }

    RunSettings run = host_start_settings();
    apply_run_query(run, query);
    auto* settings = static_cast<EngineSettings*>(std::calloc(1, sizeof(EngineSettings)));
    auto* result = static_cast<SeparationResult*>(std::calloc(1, sizeof(SeparationResult)));
    if (!settings || !result) {
        std::fprintf(stderr, "separate: out of memory\n");
        return 1;
    }
    init_engine_settings(settings);
    settings->run = run;
    seed_separation_result(result);

    auto start = std::chrono::steady_clock::now();
    run_separation(settings, rgba.data(), w, h, result, print_progress, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    free_engine_settings(settings);

    int status = 0;
    std::vector<std::string> files;
    if (result->ok) {
        for (int32_t i = 0; i < result->plates.len; ++i) {
            const Plate& p = result->plates.data[i];
            files.push_back(plate_file_name(i, p.name));
            if (!write_plate(out + "/" + files.back(), p, result->film_width, result->film_height)) {
                std::fprintf(stderr, "separate: cannot write %s/%s\n", out.c_str(), files.back().c_str());
                status = 1;
            }
        }
    }
    if (!write_result_json(out + "/result.json", *result, seconds, files)) {
        std::fprintf(stderr, "separate: cannot write %s/result.json\n", out.c_str());
        status = 1;
    }
    for (int32_t i = 0; i < result->warning_list.len; ++i)
        std::printf("warning: %s\n", result->warning_list.data[i]);
    if (!result->ok) {
        std::fprintf(stderr, "separate: %s\n", result->error);
        status = 1;
    } else {
        std::printf("%d plate(s), film %d x %d at %.1f DPI, %.3f s\n", result->plates.len, result->film_width,
                    result->film_height, result->film_dpi, seconds);
    }
    free_separation_result(result);
    return status;
}
