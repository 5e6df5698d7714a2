// Separation error report: how well a palette reproduces the artwork, on a
// coarse grid of pixels, measured two ways in CIE76 ΔE against the pixel
// composited over the shirt:
//   solved      the plain ink-weight solve's mix of all entries;
//   classified  the printed mix: the classifier's weights folded onto ink
//               slots through the entry map, trimmed by limit_inks_per_pixel,
//               the shirt showing through what is left.
// Each way is summarised as mean, 95th percentile and percentage above 20.
//
// With a one-tap classifier a point's figures depend on its pixel alone, so
// they are measured once per distinct pixel of the grid (sample_keys.h). The
// measurements run on the parallel-for with a copy of the classifier and of
// the solver per chunk; every figure lands in its own slot, so the figures
// do not depend on the thread count.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/palette/palette_analysis.h"
#include "engine/palette/pixel_classifier.h"

// Grid step of the report: max(6, max(width, height) / 350 rounded half up).
int32_t error_grid_step(int32_t width, int32_t height);

// Fills `out`. `entry_map` holds one slot per palette entry (null: each entry
// is its own slot); entries and list items outside the palette are ignored,
// as is slot 0 in the ink list. The classifier must be set up on the same
// image and palette; it is left set up. An empty image or palette gives all
// zeros.
void separation_error_report(ReconstructionStats* out, const EngineSettings* engine, const uint8_t* image,
                             int32_t width, int32_t height, const Palette& palette, const int32_t* entry_map,
                             PixelClassifier* classifier, const SolverParams& params, const int32_t* ink_list,
                             int32_t ink_count);

// The same with every grid point measured on its own.
void separation_error_report_plain(ReconstructionStats* out, const EngineSettings* engine,
                                   const uint8_t* image, int32_t width, int32_t height,
                                   const Palette& palette, const int32_t* entry_map,
                                   PixelClassifier* classifier, const SolverParams& params,
                                   const int32_t* ink_list, int32_t ink_count);

// Mean, 95th percentile (element floor(0.95·n) of the values sorted
// ascending as floats) and percentage of values strictly above 20. An empty
// list gives three zeros.
void summarize_errors(ErrorSummary* out, const GrowArray<double>& values);
