#include "engine/plates/run_memory.h"

#include <algorithm>
#include <cstdio>

#include "engine/core/big_blocks.h"
#include "engine/palette/palette_cluster.h"

namespace {

// Screen path: the pipeline's images and masks, the palette analysis and
// the plate builder's film planes besides the plates. Measured peaks: 23 to
// 36 bytes per working pixel beside the plates at film factor 1, 24 to 34
// per working pixel at 2 and 3.
constexpr int64_t kScreenPerPixel = 36;
constexpr int64_t kScreenPerFilmPixel = 1;
// Its two grids of the screen's cells, a float per cell and ink each: the
// thresholds fill the whole grid, the coverage only the cells that meet the
// image (the others stay untouched zero pages).
constexpr int64_t kScreenPerCellInk = 5;
// Index path (black line art): the per-pixel coverage, the labels and the
// film render. Measured: 49 to 67 bytes per working pixel beside the plates
// at film factor 1, 20 to 47 at 2 and 3.
constexpr int64_t kIndexPerPixel = 66;
constexpr int64_t kIndexPerFilmPixel = 1;
// Raster mode: its layer's coverage and RGB bytes.
constexpr int64_t kRasterPerFilmPixel = 4;
// Tables, the raster colour cache (2^24 entries at most), the workers'
// stacks and the allocator's own slack.
constexpr int64_t kFixedBytes = int64_t(96) << 20;

// "12.3 GB" or "456 MB".
void format_bytes(char* out, size_t size, int64_t bytes) {
    const double gb = double(bytes) / double(int64_t(1) << 30);
    if (gb >= 1)
        std::snprintf(out, size, "%.1f GB", gb);
    else
        std::snprintf(out, size, "%lld MB", static_cast<long long>(bytes >> 20));
}

}  // namespace

int64_t separation_peak_bytes(const EngineSettings* s, int64_t n, int64_t N, int64_t cells) {
    const RunSettings& run = s->run;
    // The palette stage makes at most the asked count (capped), plus a grey
    // ink with the automatic count; the line-art plate comes last.
    const int64_t inks = std::clamp(run.inks, 1, kMaxClusterInks) + (run.eff == 2 ? 1 : 0);
    const int64_t plates = inks + (run.line == 1 ? 1 : 0);
    const bool index = run.line == 1 && s->index_path == 1 && s->index_coverage == 1 && s->same_ink_limit > 0;
    const int64_t own =
        index ? kIndexPerPixel * n + kIndexPerFilmPixel * N
              : kScreenPerPixel * n + kScreenPerFilmPixel * N + kScreenPerCellInk * cells * inks;
    return own + plates * N + kFixedBytes;
}

int64_t raster_peak_bytes(int64_t N) { return kRasterPerFilmPixel * N + kFixedBytes; }

bool run_memory_fits(const EngineSettings* s, SeparationResult* r, int64_t peak, int64_t w, int64_t h,
                     size_t* spare) {
    if (spare) *spare = kReuseBytesMax;
    const int64_t free_bytes = s->free_memory ? s->free_memory() : -1;
    if (free_bytes < 0) return true;
    if (peak <= free_bytes) {
        if (spare) *spare = static_cast<size_t>(std::min<int64_t>(free_bytes - peak, kReuseBytesMax));
        return true;
    }
    if (spare) *spare = 0;
    char need[32], have[32], msg[200];
    format_bytes(need, sizeof need, peak);
    format_bytes(have, sizeof have, free_bytes);
    std::snprintf(
        msg, sizeof msg,
        "The artwork of %lld x %lld pixels needs about %s of memory for this run and %s is free: use "
        "a smaller print width or a smaller image.",
        static_cast<long long>(w), static_cast<long long>(h), need, have);
    set_error(r, msg);
    return false;
}
