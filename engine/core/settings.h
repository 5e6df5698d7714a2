// The engine's one settings record and the user settings of a run.
//
// EngineSettings holds every tuning value of the engine with its default,
// the RunSettings of the current run, and the caller's stop flag and
// free-memory figure. A run only reads it (every stage takes a const
// pointer): what the run works out goes into its RunRecord (run_record.h),
// and the presets a stage applies go into that stage's own copy (the record
// is trivially copyable and owns nothing).
//
// Switches (uint8_t) are 1 on, 0 off. "cell" is the screen period in image
// pixels (image DPI / LPI); "F" is the film factor. Colour distances are
// CIE76 unless a comment says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "engine/core/colour.h"

// The user settings of one run, set by the page and copied whole into the
// engine's record when the run starts. The engine does not write them.
struct RunSettings {
    int32_t inks;          // ink count asked for
    double cm;             // print width in centimetres
    uint8_t ub;            // white underbase asked for
    uint8_t lib;           // standard inks
    uint8_t clean;         // clean the artwork
    int32_t bg;            // shirt colour: 0 white, 1 black, any other value automatic
    double angle;          // screen angle in degrees
    uint8_t line;          // black line-art plate
    uint8_t film;          // film output
    uint8_t hires;         // high film resolution
    int32_t eff;           // ink-count mode: 2 automatic, 1 exact
    double lpi;            // screen ruling in lines per inch
    double ubd;            // underbase density
    double ubc;            // underbase choke
    uint8_t raster;        // raster mode (the page's mode 2)
    double knock;          // raster knockout strength, 0 to 100
    uint8_t auto_upscale;  // enlarge low-resolution art
    int32_t mesh;          // screen mesh in threads per centimetre
};

// Bytes of memory the machine can give a run now, or a negative number when
// that is not known. Supplied by the caller (the engine reads no system
// figure itself), so that tests can give any figure.
using FreeMemoryFn = int64_t (*)();

// The ink-weight solver's defaults: the job block and the shirt presets set
// the first three fields, init_solver_params the other three.
constexpr double kSolverRidge = 0.08;
constexpr double kSolverMinWeight = 0.008;
constexpr int32_t kSolverTaps = 9;
constexpr double kSolverDistanceWeight = 0.001;
constexpr int32_t kSolverMaxIterations = 60;
constexpr double kSolverTolerance = 0.001;

struct EngineSettings {
    double preset_achromatic_chroma;   // value that the shirt presets give achromatic_chroma
    double preset_prune_cost_light;    // value that the shirt presets give prune_cost on a light shirt
    double preset_prune_cost_dark;     // value that the shirt presets give prune_cost on a dark shirt
    double classifier_sample_divisor;  // the plate builder's classifier samples the source every cell / this
                                       // pixels
    uint8_t linear_light;  // colours are mixed, solved and compared on linear-light channels (0–255 scale,
                           // instead of sRGB
    double refine_move_limit;  // largest ΔE76 an ink may move in one refinement pass (larger moves are scaled
                               // back); 0 or less: no limit
    int32_t refine_passes;         // number of palette refinement passes; 0 switches the refinement off
    uint8_t rescale_kept_weights;  // after weights below min_ink_weight are dropped, the kept weights are
                                   // scaled back to the old total
    uint8_t per_tap_solve;  // the classifier solves every tap on its own when the tap colours spread by more
                            // than 80
    uint8_t light_substrate_test;  // the classifier flags a light substrate when the shirt's L* exceeds 50
    uint8_t dark_gap_fill;         // the cleaning stage runs fill_dark_gaps
    uint8_t cell_grid_pass;        // the plate builder's per-cell grid post-pass
    uint8_t index_path;            // the plate builder computes per-pixel stacked coverage for the index path
    double edge_mask_dilate;  // the line-art distance map of the per-pixel coverage stops at ceil(this ×
                              // cell) + 2 steps
    int32_t trap_px;  // trap: each ink spreads this many image pixels (× F) under the inks that come later in
                      // the list; 0 switches trapping off
    uint8_t contrast_completion;   // coverage completion by lightness contrast (once the palette is known)
    double completion_total_low;   // lower end of the total-coverage ramp of that completion
    double completion_total_high;  // upper end of that ramp
    double completion_dl_low;      // lower end of its lightness-difference ramp (L* units)
    double completion_dl_high;     // upper end of its lightness-difference ramp
    uint8_t binary_film;  // film plates hold only 0 or 255 per film pixel; also enables the film-factor rule
                          // of and the clean-up steps of the screen path
    double film_px_per_line;          // least number of film pixels per halftone line
    double range_penalty_weight;      // weight of the solver's range penalty
    double range_penalty_limit;       // limit of the solver's range penalty
    uint8_t local_search;             // the clustering driver runs the local search
    int32_t local_search_samples;     // sample budget of the local search
    int32_t local_search_iterations;  // iterations of the local search
    double local_search_gain;         // relative cost gain a move must bring
    double local_search_add_penalty;  // penalty for adding an ink
    int32_t local_search_seeds;       // number of iteration seeds
    uint8_t vivid_buckets;            // very saturated samples get buckets of their own
    double vivid_chroma;              // chroma from which a sample is vivid
    double prune_separation;          // prune separation limit of the palette extraction
    double prune_share;               // prune share limit of the palette extraction
    double target_film_dpi;           // film resolution the film factor aims at
    int32_t max_film_factor;          // largest film factor
    uint8_t remove_isolated_dots;     // the screen path erases isolated dots
    double isolated_dot_window;       // half-width of the test window, × F × cell (at least 2 film pixels)
    double isolated_dot_area;         // largest isolated dot, × (F × cell)² film pixels (at least 4)
    double grey_penalty_weight;       // weight of the solver's penalty on grey inks (mid-lightness neutrals)
    double grey_penalty_limit;        // RGB spread of the target colour above which that penalty applies
    double clean_sigma;      // the clean option's blur σ (it also sets the radius of its max filter)
    double clean_ramp_low;   // start of the clean option's blend ramp
    double clean_ramp_high;  // end of the clean option's blend ramp
    double speck_area;       // specks of fewer than int(this × F²) film pixels are erased from the plates
    uint8_t smooth_solid_edges;    // the screen path smooths the edges of solid ink areas
    int32_t solid_edge_core;       // core erosion of that smoothing, in image pixels (× F when F ≥ 2)
    double near_line_art_radius;   // distance limit near line art and narrow gaps, × cell
    double dominant_ink_weight;    // weight from which a thin or narrow area prints its dominant ink solid
    uint8_t merge_inks;            // the clustering driver merges near-duplicate inks
    int32_t merge_samples;         // sample budget of the merge
    double merge_hue_limit;        // two inks are merge candidates only within this hue difference (degrees)
    double merge_lightness_limit;  // … and within this L* difference
    double merge_delta_limit;      // … and within this ΔE76
    double merge_error_ratio_a;    // affected-mean limit of the merge's solver test (mean error over the
                                   // affected samples)
    double merge_error_ratio_b;    // affected-rise limit of the merge's solver test (automatic ink count: 5)
    double merge_share_limit;      // overall-rise limit of the merge's solver test (automatic ink count: 0.8)
    int32_t merge_max_steps;       // merge candidates examined with the classifier per iteration
    double merge_rise_mean;  // mean-rise limit of the classifier test against the current palette (automatic
                             // ink count: 0.5)
    double merge_rise_p95;   // 95th-percentile-rise limit of that test (automatic ink count: 2)
    double merge_limit_c;    // share-rise limit of that test, in percentage points of errors above 20
                             // (automatic ink count: 0.5)
    double merge_limit_d;    // mean limit of the classifier test against the first palette (automatic ink
                             // count: 1)
    double merge_limit_e;    // 95th-percentile limit of the test against the first palette (automatic ink
                             // count: 4)
    double merge_limit_f;    // affected-mean-rise limit of the classifier test (automatic ink count: 3)
    double merge_limit_g;    // affected-90th-percentile limit of the classifier test (automatic ink count: 8)
    uint8_t later_ink_knockout;  // the screen path cuts each ink out under the inks that come after it in the
                                 // list, except for an overlap band
    int32_t knockout_overlap_px;  // width of that overlap band in image pixels (× F, at least 1 film pixel);
                                  // 0 or less: the ink is cut out wherever a later ink is
    uint8_t order_dark_neutrals;  // the palette stage orders dark near-neutral inks apart
    double dark_neutral_lightness;    // an ink with L* below this …
    double dark_neutral_chroma;       // … and chroma below this is a dark neutral ink
    uint8_t complete_line_art_alpha;  // the line-art stage completes the line-art alpha
    double min_pixel_weight;     // total ink weight below which a pixel gets no ink in the per-pixel coverage
    int32_t max_inks_per_pixel;  // most inks one pixel may use; when a pixel has more positive weights than
                                 // this, only the largest stay, at most 8
    double basic_snap_mix_weight;  // weight of the mix penalty in the render-error cost of the basic-colour
                                   // snapping
    double basic_snap_limit;       // ΔE76 limit of the basic-colour snapping's final replacement
    double skin_boost;             // weight factor of skin-like samples
    double density_exponent;       // exponent of the density equalisation; 0 or less: off
    double split_distance;         // split distance of the palette extraction
    double split_radius;           // split radius of the palette extraction
    double split_share;            // split share of the palette extraction
    double same_ink_limit;  // ΔE76 under which two colours count as the same ink; the stages that use it run
                            // their ink-identity steps only while it is above 0
    double ink_distance_weight;      // weight of the ink-distance term of the tint cost
    uint8_t absorb_line_art;         // on a light shirt the darkest neutral ink takes over the line art
    uint8_t remove_isolated_pixels;  // the index path removes isolated label pixels
    uint8_t snap_colour_edges;       // the per-pixel coverage snaps transition pixels to one side
    uint8_t index_coverage;          // the index path is allowed (with index_path)
    uint8_t overshoot_palette;       // the clustering driver extracts an overshoot palette and reduces it
    int32_t auto_inks_extra;         // inks added to the hue-family count for the automatic ink count
    int32_t auto_inks_min;           // least automatic ink count
    double auto_inks_share;  // least share for the palette stage to add a grey ink; 0 or less: no grey ink
    int32_t overshoot_extra_inks;  // inks the overshoot palette adds (at most 24 in all)
    double reduce_weight;          // weight the clustering driver passes to the palette reduction
    double smooth_radius_mm;       // radius of the range-weighted smoothing in millimetres at the image DPI
    double smooth_sigma;           // colour σ of that smoothing
    uint8_t detect_pixelation;     // the driver runs the pixelation detector
    uint8_t
        hires_index_render;  // the index path renders its film plates with the output-resolution index render
    uint8_t
        hires_partner_flag;  // the index path builds its labels and blend partners, and the output-resolution
                             // index render blends each ink with its lighter or darker partner ink
    double assign_chroma_limit;  // the nearest-ink assignment skips a chromatic ink for a pixel whose chroma
                                 // is below this
    double assign_limit_b;       // chroma below which an ink counts as neutral in the nearest-ink assignment
    double assign_limit_c;       // pixel chroma from which the assignment skips neutral inks
    double assign_lightness_weight;  // weight of the L* difference in the nearest-ink cost
    double label_filter_radius_mm;   // radius of the label mode filter and the majority filter, max(1,
                                     // round(this × DPI / 25.4 / F))
    double partner_residual;  // mean hue-residual limit of the blend-partner search (above it a label gets no
                              // blend)
    double skin_hue_low;      // lower end of the skin hue window (degrees)
    double skin_hue_high;     // upper end of the skin hue window
    double partner_ratio;     // edges-to-misses ratio of the blend-partner search
    double blend_miss_limit;  // ΔE76 between two adjacent pixels of different labels from which their
                              // boundary step counts as a miss
    double hires_snap;  // snap limit of the output-resolution index render (below it none, above 1 − it full)
    double pattern_error_weight;  // weight of the carried error in the dither patterns of the
                                  // output-resolution index render
    uint8_t flat_regions;         // the per-pixel coverage finds flat regions
    double nearest_entry_limit;   // limit of the nearest palette entry per pixel
    double flat_edge_delta;       // colour step that counts as an outline of a flat region
    double flat_outline_share;    // share of the outline that must qualify
    double flat_blend_scale;      // scale of the logistic blend of flat pixels
    double hires_param;  // weight of the distance to the cell colour in the output-resolution index render's
                         // entry cost
    double hue_family_chroma;  // chroma limit of the hue families
    double hue_family_share;   // share limit of the hue families
    double reduce_penalty;     // penalty factor of the palette reduction
    double flat_blend_offset;  // offset of the logistic blend of flat pixels; also a mixing-pair parameter of
                               // the reduction
    double mix_weight;         // weight of the hue term in the mix search, the reduction's pair cost and the
                               // output-resolution index render
    double mix_hue_angle;    // hue test: two colours' (a, b) directions differ when the cosine of their angle
                             // is below the cosine of this many degrees; 0 or less switches the test off
    double mix_chroma_min;   // least chroma of the target colour for the hue test
    double mix_hue_penalty;  // cost added when the hue test finds the directions different
    double mix_pair_weight;  // weight of Δa and Δb in the distance between palette entries used by the mix
                             // search and the reduction's pair cost
    double mix_limit;        // fixed cost added to every three-entry mix in the mix search
    double mix_spread_weight;  // weight of the √(t·(1−t)) spread term of a mix, in the mix search and the
                               // reduction
    double solver_ridge;       // the solver's ridge (set by the shirt presets)
    double solver_min_weight;  // the solver's minimum weight (set by the shirt presets)
    int32_t solver_taps;       // the solver's number of taps (set to 9 by the shirt presets)
    double min_ink_weight;    // ink weights below it are dropped; a pixel whose kept total is below 0.06 gets
                              // no ink
    double fallback_limit_a;  // blend factor of the fallback extraction when a fixed light shirt is set
    double fallback_limit_b;  // blend factor of the fallback extraction otherwise
    double
        achromatic_chroma;  // chroma below which a sample goes to a neutral bucket (set by the shirt presets)
    double dark_lightness;  // L* below which a sample is in the dark class
    double light_lightness;    // L* above which a sample is in the light class
    double seed_share;         // least share of the bucket weight that seeds a cluster
    double prune_cost;         // prune cost limit (set by the shirt presets)
    uint8_t group_regions;     // the palette stage groups the palette entries into inks with group_inks; off:
                               // one group per ink
    double group_delta_close;  // near-shirt and always-same limit of the ink grouping (ΔE76)
    double
        group_delta_limit;  // colour-difference limit of a group (ΔE76), taken together with same_ink_limit
    double group_dark_lightness;       // lightness split of the grouping (L*)
    double group_lightness_tolerance;  // lightness limit of a group (L* difference)
    double group_shade_step;           // least L* step of a tone pair (two shades kept apart)
    double group_shade_hue;            // largest hue difference (degrees) of a tone pair
    double group_shade_ratio;          // least contact ratio of a tone pair
    double group_hue_tolerance;        // hue limit of a group (degrees)
    uint8_t group_close_test;  // near-shirt switch of the grouping: entries within group_delta_close of the
                               // shirt print as shirt
    uint8_t print_area_mask;  // switch: the palette stage builds the three print-area masks with the function
                              // of the same name
    double
        print_area_threshold;  // ΔE76 from the shirt (blurred) above which a pixel belongs to the print area
    int32_t
        print_area_min_speck;  // print-area specks smaller than this many pixels are removed; 0 or less: none
    int32_t print_area_close;  // first radius of the three print-area masks; the second radius is this plus
                               // ceil(cell)
    int32_t print_area_open;   // third radius of the print-area masks
    double min_dot;            // smallest printable dot (coverage share)
    double dot_gain;           // dot-gain compensation
    RunSettings run;           // the user settings of this run
    // What the caller lets the run know while it runs; both stay null (as a
    // zero-filled record has them) unless the caller sets them.
    const std::atomic<uint8_t>* stop;  // non-zero asks the run to end: see run_stopped
    FreeMemoryFn free_memory;          // the memory the machine can give the run now
};

// A stage that applies presets works on a copy of the record by value.
static_assert(std::is_trivially_copyable_v<EngineSettings>);

// True when the caller has asked the run to stop. The engine asks between
// its stages and between the steps of its long ones; a stopped run ends at
// once as cancelled, with no plates.
inline bool run_stopped(const EngineSettings* s) {
    return s->stop && s->stop->load(std::memory_order_relaxed) != 0;
}

// Writes every default into a zero-filled record (all fields but run) and
// returns the same pointer. Allocates nothing.
EngineSettings* init_engine_settings(EngineSettings* s);

// Writes the job thread's block (solver_ridge .. dot_gain) with its defaults; init_engine_settings calls
// it too, so a record holds every default either way.
void init_job_block(EngineSettings* s);

// A dark neutral ink: L* below dark_neutral_lightness and chroma below
// dark_neutral_chroma.
bool dark_neutral(const EngineSettings* s, const ColorRecord& r);

// A new record with every default (init_engine_settings on a zero-filled
// record; run is all zero). Paired with free_engine_settings; never null.
EngineSettings* make_engine_settings();

// Frees the record (allocated with calloc).
void free_engine_settings(EngineSettings* s);

// The run settings block's own start values: inks 9, cm 30, ub 1, lib 0,
// clean 1, bg 0, angle 22.5, line 1, film 0, hires 1, eff 1, lpi 45, ubd 1,
// ubc -1, raster 0, knock 50, auto_upscale 1, mesh 77.
void init_run_settings(RunSettings* s);

// The host's values at process start, as the page first sees them: the start
// values with inks 12 and eff 2 (automatic ink count). The host, the tools,
// the benchmarks and the tests all start from these.
void init_host_run_settings(RunSettings* s);
