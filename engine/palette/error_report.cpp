#include "engine/palette/error_report.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/palette/ink_solver.h"
#include "engine/palette/sample_keys.h"
#include "engine/palette/small_work.h"

namespace {

// The grid step grows with the image, so that a report measures about
// kGridPoints x kGridPoints points whatever the size, and never samples
// closer than every kMinGridStep pixels.
constexpr double kGridPoints = 350.0;
constexpr int32_t kMinGridStep = 6;
// Errors above this CIE76 count in the share of large errors.
constexpr double kLargeError = 20.0;
// Timing estimates for the parallel-for (they decide only whether a loop
// is worth the threads): about 5 ns for a grid point's key, 20 us for both
// figures of a point (a solve and a classification).
constexpr int64_t kKeyNs = 5;
constexpr int64_t kPointNs = 20000;

// Owns nothing. Workers write only to `solved` and `classified`, each at the indices of its own
// chunk; the classifier and solver here serve as prototypes to clone.
struct ReportContext {
    const EngineSettings* engine;
    const uint8_t* image;
    int32_t width, height;
    int32_t n;  // palette entries
    Rgb shirt;
    const double* colours;   // 3n, in the solver's space
    const int32_t* slot_of;  // n: ink slot of each entry, −1 when outside the palette
    const int32_t* inks;     // valid ink slots of the list
    int32_t ink_count;
    int32_t step, cols;
    const PixelClassifier* classifier;
    const InkSolver* solver;
    const int32_t* first;  // first grid point of each distinct figure
    double* solved;        // one ΔE per distinct figure
    double* classified;
};

// ΔE76 between the target's Lab and a mix given in the solver's space.
double mix_error(const ReportContext& c, const Lab& target, const double mix[3]) {
    // The Lab conversion expects sRGB-encoded values, so a linear-light mix is encoded first, on a
    // copy that leaves the caller's array alone.
    double rgb[3] = {mix[0], mix[1], mix[2]};
    if (c.engine->linear_light)
        for (double& v : rgb) v = linear255_to_srgb(v);
    return delta_e76(target, srgb_to_lab(rgb[0], rgb[1], rgb[2]));
}

// Figures [begin, end): each measured at its first grid point.
void report_points(const ReportContext& c, int32_t begin, int32_t end) {
    PixelClassifier classifier{};
    classifier_clone(&classifier, *c.classifier);
    InkSolver solver{};
    solver_clone(&solver, *c.solver);
    const int32_t n = c.n;
    const int32_t cn = classifier.n < n ? classifier.n : n;
    std::vector<float> slots(static_cast<size_t>(n));
    for (int32_t at = begin; at < end; ++at) {
        const int32_t point = c.first[at];
        const int32_t x = point % c.cols * c.step, y = point / c.cols * c.step;
        double px[3];
        composite_over_shirt(clamped_pixel(c.image, c.width, c.height, x, y), c.shirt, px);
        const Lab target = srgb_to_lab(px[0], px[1], px[2]);

        // Plain solve: the weighted mix of every entry, shirt included.
        const float* u = solve_at(&solver, x, y);
        double mix[3] = {0.0, 0.0, 0.0};
        for (int32_t e = 0; e < n; ++e)
            for (int32_t k = 0; k < 3; ++k) mix[k] += u[e] * c.colours[3 * e + k];
        c.solved[at] = mix_error(c, target, mix);

        // Printed mix: classifier weights on ink slots, trimmed; the shirt
        // takes whatever the listed inks leave.
        const float* f = classify_pixel(&classifier, x, y);
        std::fill(slots.begin(), slots.end(), 0.0f);
        for (int32_t e = 0; e < cn; ++e)
            if (c.slot_of[e] >= 0) slots[c.slot_of[e]] += f[e];
        limit_inks_per_pixel(c.engine, c.classifier->lightness, slots.data(), c.inks, c.ink_count);
        double total = 0.0;
        mix[0] = mix[1] = mix[2] = 0.0;
        for (int32_t g = 0; g < c.ink_count; ++g) {
            const int32_t s = c.inks[g];
            total += slots[s];
            for (int32_t k = 0; k < 3; ++k) mix[k] += slots[s] * c.colours[3 * s + k];
        }
        const double bare = total < 1.0 ? 1.0 - total : 0.0;
        for (int32_t k = 0; k < 3; ++k) mix[k] += bare * c.colours[k];
        c.classified[at] = mix_error(c, target, mix);
    }
    solver_release(&solver);
    classifier_release(&classifier);
}

}  // namespace

int32_t error_grid_step(int32_t width, int32_t height) {
    const int32_t longer = width > height ? width : height;
    const int32_t v = static_cast<int32_t>(round_half_up(longer / kGridPoints));
    return v > kMinGridStep ? v : kMinGridStep;
}

void summarize_errors(ErrorSummary* out, const GrowArray<double>& values) {
    *out = ErrorSummary{.mean = 0.0, .p95 = 0.0, .percent_over_20 = 0.0};
    const int32_t n = values.len;
    if (n < 1) return;
    double sum = 0.0;
    int32_t over = 0;
    std::vector<float> sorted(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        sum += values.data[i];
        if (values.data[i] > kLargeError) ++over;
        sorted[i] = static_cast<float>(values.data[i]);
    }
    // The element an ascending sort puts at floor(0.95 n), without the sort.
    const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(0.95 * n);
    std::nth_element(sorted.begin(), at, sorted.end());
    out->mean = sum / n;
    out->p95 = *at;
    out->percent_over_20 = 100.0 * over / n;
}

namespace {

void error_report(ReconstructionStats* out, const EngineSettings* engine, const uint8_t* image, int32_t width,
                  int32_t height, const Palette& palette, const int32_t* entry_map,
                  PixelClassifier* classifier, const SolverParams& params, const int32_t* ink_list,
                  int32_t ink_count, bool share) {
    *out = ReconstructionStats{};
    const int32_t n = palette.len;
    if (!image || width < 1 || height < 1 || n < 1 || n > kMaxSolverEntries) return;

    ReportContext c{};
    c.engine = engine;
    c.image = image;
    c.width = width;
    c.height = height;
    c.n = n;
    c.shirt = palette.data[0];

    std::vector<double> colours(static_cast<size_t>(3 * n));
    for (int32_t e = 0; e < n; ++e) {
        const int32_t rgb[3] = {palette.data[e].r, palette.data[e].g, palette.data[e].b};
        for (int32_t k = 0; k < 3; ++k)
            colours[3 * e + k] = engine->linear_light ? srgb_to_linear255(rgb[k]) : rgb[k];
    }
    c.colours = colours.data();
    std::vector<int32_t> slot_of(static_cast<size_t>(n));
    for (int32_t e = 0; e < n; ++e) {
        const int32_t s = entry_map ? entry_map[e] : e;
        slot_of[e] = (s >= 0 && s < n) ? s : -1;
    }
    c.slot_of = slot_of.data();
    std::vector<int32_t> inks;
    for (int32_t g = 0; g < ink_count && ink_list; ++g)
        if (ink_list[g] >= 1 && ink_list[g] < n) inks.push_back(ink_list[g]);
    c.inks = inks.data();
    c.ink_count = static_cast<int32_t>(inks.size());

    InkSolver solver{};
    solver_init(&solver, engine, image, width, height, palette, 0.0, params);
    c.solver = &solver;
    c.classifier = classifier;
    c.step = error_grid_step(width, height);
    c.cols = (width - 1) / c.step + 1;
    const int32_t rows = (height - 1) / c.step + 1;
    const int32_t points = c.cols * rows;  // at most about 350 × 350: the step grows with the size

    // With one tap both figures of a point depend on its pixel alone: they
    // are measured once per distinct pixel.
    GrowArray<uint32_t> keys = grow_zeroed<uint32_t>(points);
    parallel_for_each_sized(kKeyNs * points, rows, [&](int32_t begin, int32_t end) {
        for (int32_t j = begin; j < end; ++j)
            for (int32_t i = 0; i < c.cols; ++i)
                keys.data[j * c.cols + i] =
                    rgba_key(clamped_pixel(image, width, height, i * c.step, j * c.step));
    });
    KeyIndex index{};
    index_keys(keys.data, points, share && classifier->tap_count == 1 && solver.taps.len == 1, &index);
    grow_free(keys);
    const int32_t distinct = index.first.len;
    GrowArray<double> solved = grow_zeroed<double>(distinct);
    GrowArray<double> classified = grow_zeroed<double>(distinct);
    c.first = index.first.data;
    c.solved = solved.data;
    c.classified = classified.data;
    parallel_for_each_sized(kPointNs * distinct, distinct,
                            [&c](int32_t begin, int32_t end) { report_points(c, begin, end); });
    GrowArray<double> values = grow_zeroed<double>(points);
    for (const auto& [figures, summary] :
         {std::pair{&solved, &out->solved}, std::pair{&classified, &out->classified}}) {
        for (int32_t p = 0; p < points; ++p) values.data[p] = figures->data[index.of.data[p]];
        summarize_errors(summary, values);
    }
    grow_free(values);
    grow_free(solved);
    grow_free(classified);
    free_key_index(&index);
    solver_release(&solver);
}

}  // namespace

// Sharing is allowed here, not forced: with more than one tap each point is still measured
// separately.
void separation_error_report(ReconstructionStats* out, const EngineSettings* engine, const uint8_t* image,
                             int32_t width, int32_t height, const Palette& palette, const int32_t* entry_map,
                             PixelClassifier* classifier, const SolverParams& params, const int32_t* ink_list,
                             int32_t ink_count) {
    error_report(out, engine, image, width, height, palette, entry_map, classifier, params, ink_list,
                 ink_count, true);
}

// Passing false overrides the tap test, so the work grows with the number of grid points even when
// many pixels are equal.
void separation_error_report_plain(ReconstructionStats* out, const EngineSettings* engine,
                                   const uint8_t* image, int32_t width, int32_t height,
                                   const Palette& palette, const int32_t* entry_map,
                                   PixelClassifier* classifier, const SolverParams& params,
                                   const int32_t* ink_list, int32_t ink_count) {
    error_report(out, engine, image, width, height, palette, entry_map, classifier, params, ink_list,
                 ink_count, false);
}
