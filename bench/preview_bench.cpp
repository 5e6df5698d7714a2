// The main page's preview and ink edits on a generated 64-megapixel film
// (8000 x 8000, F 2, a 4000 x 4000 job) with 12 plates of overlapping
// shapes and halftone-like coverage, through the router as the page calls
// them, at 1 and 8 threads:
//   view warm      a 1400 x 1000 view with both caches current, panned each
//                  time: whole film (pyramid) and zoomed in (direct)
//   view cold      the same after a change of visibility (map + pyramid) or
//                  of the fabric (pyramid)
//   edits          colour, move, delete, undo and merge answers
//   status         the status document of the done job
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/parallel.h"
#include "host/host_state.h"
#include "host/page_router.h"
#include "host/plate_coverage.h"

namespace {

constexpr int32_t kFilm = 8000;
constexpr int32_t kPlates = 12;

// Plate i: a disc and a band of its own, the disc's inside a dot pattern
// (coverage 0..255 over 16-pixel cells), so every plate covers about a
// fifth of the film and overlaps its neighbours.
void fill_plate(Plate& p, int32_t i) {
    p.coverage = byte_array_zeroed(kFilm * kFilm);
    int32_t cx = 1000 + (i * 1700) % 6000, cy = 1500 + (i * 2300) % 5000, r = 1400 + 90 * i;
    int32_t band0 = (i * 613) % 7000, band1 = band0 + 500;
    for (int32_t y = 0; y < kFilm; ++y) {
        uint8_t* row = p.coverage.data + int64_t(y) * kFilm;
        for (int32_t x = 0; x < kFilm; ++x) {
            int64_t dx = x - cx, dy = y - cy;
            bool disc = dx * dx + dy * dy < int64_t(r) * r;
            bool band = y >= band0 && y < band1;
            if (disc) row[x] = static_cast<uint8_t>(((x & 15) * 16 + (y & 15) * 11 + i * 37) & 255);
            if (band) row[x] = 255;
        }
    }
}

struct Film {
    Film() {
        // Edits write log lines: they go to a fresh temporary folder, never
        // to the user's own.
        static char folder[] = "/tmp/inkra-bench-XXXXXX";
        if (mkdtemp(folder)) setenv("APPDATA", folder, 1);
        SeparationResult* r = make_separation_result();
        r->film_width = r->film_height = kFilm;
        r->scale = 2;
        r->ok = 1;
        grow_push(r->analysis.palette, Rgb{255, 255, 255});
        for (int32_t i = 0; i < kPlates; ++i) {
            Plate p{};
            p.k = i + 1;
            p.r = (i * 71) % 256, p.g = (i * 113 + 40) % 256, p.b = (i * 29 + 90) % 256;
            std::snprintf(p.name, sizeof p.name, "Ink %d #%02X%02X%02X ~PMS Bench", i + 1, p.r, p.g, p.b);
            fill_plate(p, i);
            plate_list_push(r->plates, p);
        }
        std::lock_guard<std::mutex> lock(job_lock);
        HostState& h = host();
        h.result = r;
        h.job_w = h.job_h = kFilm / 2;
        count_plate_coverage(r, h.plate_cover);
        h.state.store(kJobDone);
    }
};

void ensure_film() { static Film film; }

void route(const std::string& path) {
    ApiResponse out{};
    route_page_request(host(), &out, path.c_str());
    benchmark::DoNotOptimize(out.body);
}

std::string view_path(double vx, double vw, int32_t mask, int32_t fr) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "view?vx=%.1f&vy=%.1f&vw=%.1f&vh=%.1f&ow=1400&oh=1000&mask=%d&fr=%d&fg=250&fb=245", vx,
                  vx * 0.5, vw, vw * 1000 / 1400, mask, fr);
    return buf;
}

void setup(benchmark::State& state) {
    ensure_film();
    parallel_set_thread_count(static_cast<int32_t>(state.range(0)));
    state.counters["threads"] = parallel_thread_count();
}

void BM_ViewWarm(benchmark::State& state) {
    setup(state);
    double vw = state.range(1) ? 700 : 4000;  // zoomed in (direct, s 1) or the whole film (pyramid, s 5.7)
    route(view_path(0, vw, 0x7FFFFFFF, 255));
    int32_t k = 0;
    for (auto _ : state) route(view_path(++k % 50, vw, 0x7FFFFFFF, 255));
}

void BM_ViewCold(benchmark::State& state) {
    setup(state);
    bool visibility = state.range(1) != 0;
    int32_t k = 0;
    for (auto _ : state) {
        ++k;
        route(view_path(0, 4000, visibility ? (k & 1 ? 0x7FF : 0xFFF) : 0xFFF,
                        visibility ? 255 : 200 + (k & 1)));
    }
}

// Times the edit alone; the undo that returns the film to its start is
// timed by BM_Undo.
void run_edit(benchmark::State& state, const char* path) {
    for (auto _ : state) {
        route(path);
        state.PauseTiming();
        route("edit?op=undo");
        state.ResumeTiming();
    }
}

void BM_EditColour(benchmark::State& state) {
    setup(state);
    run_edit(state, "edit?op=color&i=3&r=200&g=30&b=90");
}
void BM_EditMove(benchmark::State& state) {
    setup(state);
    run_edit(state, "edit?op=moveto&i=11&j=0");
}
void BM_EditDelete(benchmark::State& state) {
    setup(state);
    run_edit(state, "edit?op=delete&i=5");
}
void BM_EditMerge(benchmark::State& state) {
    setup(state);
    run_edit(state, state.range(1) ? "edit?op=merge&i=2&j=7" : "edit?op=merge&i=0&j=1");
}

void BM_Undo(benchmark::State& state) {
    setup(state);
    const char* edits[] = {"edit?op=moveto&i=11&j=0", "edit?op=delete&i=5", "edit?op=merge&i=0&j=1"};
    const char* path = edits[state.range(1)];
    for (auto _ : state) {
        state.PauseTiming();
        route(path);
        state.ResumeTiming();
        route("edit?op=undo");
    }
}

void BM_Status(benchmark::State& state) {
    setup(state);
    for (auto _ : state) route("status");
}

void args(benchmark::internal::Benchmark* b, const char* second, std::initializer_list<int64_t> values) {
    for (int64_t t : {1, 8})
        for (int64_t v : values) b->Args({t, v});
    b->ArgNames({"threads", second})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_ViewWarm)->Apply([](auto* b) { args(b, "zoomed", {0, 1}); });
BENCHMARK(BM_ViewCold)->Apply([](auto* b) { args(b, "visibility", {0, 1}); });
BENCHMARK(BM_EditColour)->Apply([](auto* b) { args(b, "_", {0}); });
BENCHMARK(BM_EditMove)->Apply([](auto* b) { args(b, "_", {0}); });
BENCHMARK(BM_EditDelete)->Apply([](auto* b) { args(b, "_", {0}); });
BENCHMARK(BM_EditMerge)->Apply([](auto* b) { args(b, "pair", {0, 1}); });
BENCHMARK(BM_Undo)->Apply([](auto* b) { args(b, "of", {0, 1, 2}); });
BENCHMARK(BM_Status)->Apply([](auto* b) { args(b, "_", {0}); });
