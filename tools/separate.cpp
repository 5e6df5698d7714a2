// separate IN.png OUTDIR [key=value ...]
//
// Runs one separation the way the job thread does: engine defaults, the
// host's start values of the run settings with the given run? keys applied
// by the host's own parser, a seeded result, run_separation with a progress
// callback, and the highlight-white reordering when hw=1. Writes every
// plate as a PNG, the plates in parallel (binary ink plates as 1-bit grey,
// white = ink; the soft line-art plate as 8-bit grey; the raster layer as
// RGBA with the coverage as alpha) and OUTDIR/result.json, whose "seconds"
// is the engine's time; the write time is printed beside it. Exits 0 on success, 1 when
// the run or a file fails, 2 on bad arguments.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/settings.h"
#include "engine/plates/separation.h"
#include "host/job_runner.h"
#include "host/platform/free_memory.h"
#include "host/run_settings.h"
#include "host/text_fields.h"
#include "tools/json_number.h"
#include "tools/png_io.h"

namespace {

// The run? keys with the host's own (tiff, hw) separated by spaces.
std::string key_list() {
    GrowArray<uint8_t> t{};
    append_run_key_list(t, true);
    std::string s(reinterpret_cast<const char*>(t.data), static_cast<size_t>(t.len));
    grow_free(t);
    return s;
}

void print_progress(void*, double fraction, const char* stage) {
    std::printf("progress %3.0f%% %s\n", fraction * 100, stage);
    std::fflush(stdout);
}

std::string json_string(const char* s) {
    GrowArray<uint8_t> t{};
    append_json_string(t, s);
    std::string o(reinterpret_cast<const char*>(t.data), static_cast<size_t>(t.len));
    grow_free(t);
    return o;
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
    if (p.k != kPlateRaster) {
        bool binary = true;
        for (int64_t i = 0; i < n && binary; ++i)
            binary = p.coverage.data[i] == 0 || p.coverage.data[i] == 255;
        return write_png_grey(path, p.coverage.data, w, h, binary ? 1 : 8);
    }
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
    char buf[1024];  // room for two %.3f numbers of any finite size
    double factor = r.image_dpi > 0 ? r.film_dpi / r.image_dpi : 0;
    std::snprintf(
        buf, sizeof buf,
        ",\"film_width\":%d,\"film_height\":%d,\"scale\":%d,\"film_factor\":%.0f,\"image_dpi\":%.3f,"
        "\"film_dpi\":%.3f,\"seconds\":%.4f",
        r.film_width, r.film_height, r.scale, json_finite(factor), json_finite(r.image_dpi),
        json_finite(r.film_dpi), json_finite(seconds));
    j += buf;
    j += ",\"warnings\":[";
    for (int32_t i = 0; i < r.warning_list.len; ++i) {
        if (i) j += ",";
        j += json_string(r.warning_list.data[i]);
    }
    j += "],\"plates\":[";
    for (int32_t i = 0; i < r.plates.len; ++i) {
        const Plate& p = r.plates.data[i];
        std::snprintf(buf, sizeof buf, "{\"k\":%d,\"swatch\":[%d,%d,%d],\"name\":", p.k, p.r, p.g, p.b);
        if (i) j += ",";
        j += buf;
        j += json_string(p.name);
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
        if (eq == std::string::npos || eq == 0 || !is_run_key(kv.substr(0, eq).c_str(), true)) {
            std::fprintf(stderr, "separate: unknown setting '%s' (keys: %s)\n", argv[i], key_list().c_str());
            return 2;
        }
        double probe;
        if (!query_number(kv.c_str(), kv.substr(0, eq).c_str(), &probe))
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

    RunSettings run{};
    init_host_run_settings(&run);
    uint8_t hw = 0, tiff = 0;
    parse_run_settings(&run, &hw, &tiff, query.c_str());
    EngineSettings* settings = make_engine_settings();
    SeparationResult* result = make_separation_result();
    settings->run = run;
    settings->free_memory = pio_free_memory;  // as the job thread: a run the machine cannot hold is refused

    auto start = std::chrono::steady_clock::now();
    run_separation(settings, rgba.data(), w, h, result, print_progress, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    free_engine_settings(settings);

    int status = 0;
    std::vector<std::string> files;
    if (result->ok && hw) reorder_highlight_white(result->plates);  // as the job thread does
    const auto write_start = std::chrono::steady_clock::now();
    if (result->ok) {
        for (int32_t i = 0; i < result->plates.len; ++i)
            files.push_back(plate_file_name(i, result->plates.data[i].name));
        // One thread per plate, at most one per processor at a time.
        const int32_t n = result->plates.len;
        std::vector<uint8_t> written(size_t(n), 0);
        std::atomic<int32_t> next{0};
        auto worker = [&]() {
            for (int32_t i; (i = next.fetch_add(1)) < n;)
                written[size_t(i)] = write_plate(out + "/" + files[size_t(i)], result->plates.data[i],
                                                 result->film_width, result->film_height);
        };
        const int32_t threads =
            std::max(1, std::min<int32_t>(n, static_cast<int32_t>(std::thread::hardware_concurrency())));
        std::vector<std::thread> pool;
        for (int32_t t = 0; t < threads; ++t) pool.emplace_back(worker);
        for (std::thread& t : pool) t.join();
        for (int32_t i = 0; i < n; ++i)
            if (!written[size_t(i)]) {
                std::fprintf(stderr, "separate: cannot write %s/%s\n", out.c_str(), files[size_t(i)].c_str());
                status = 1;
            }
    }
    const double write_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - write_start).count();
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
        std::printf("%d plate(s), film %d x %d at %.1f DPI, %.3f s, written in %.3f s\n", result->plates.len,
                    result->film_width, result->film_height, result->film_dpi, seconds, write_seconds);
    }
    free_separation_result(result);
    return status;
}
