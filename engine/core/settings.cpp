/*
 * Supplies default values for the two settings records and manages the heap life of the engine
 * one. Creating an engine record chains three steps: zeroed storage, the main table, then the job
 * block, which can also be reset alone. Run settings work in layers instead, a base set first and
 * the host's few differences written over it. No state is kept between calls; each function works
 * on the record it is handed, so a caller applies its own changes after the defaults, or they are
 * overwritten.
 */
#include "engine/core/settings.h"

#include <cstdlib>

#include "engine/core/grow_array.h"

// Defaults in the order of the record: the settings table, one line per
// field, long by design.
EngineSettings* init_engine_settings(EngineSettings* s) {
    // The record is not cleared first, so a field named neither here nor in init_job_block keeps
    // whatever the storage held.
    s->preset_achromatic_chroma = 16;
    s->preset_prune_cost_light = 0.7;
    s->preset_prune_cost_dark = 0.3;
    s->classifier_sample_divisor = 4;
    s->linear_light = 1;
    s->refine_move_limit = 12;
    s->refine_passes = 6;
    s->rescale_kept_weights = 1;
    s->per_tap_solve = 1;
    s->light_substrate_test = 1;
    s->dark_gap_fill = 1;
    s->cell_grid_pass = 1;
    s->index_path = 1;
    s->edge_mask_dilate = 1.5;
    s->trap_px = 2;
    s->contrast_completion = 1;
    s->completion_total_low = 0.78;
    s->completion_total_high = 0.92;
    s->completion_dl_low = 25;
    s->completion_dl_high = 45;
    s->binary_film = 1;
    s->film_px_per_line = 7;
    s->range_penalty_weight = 0.06;
    s->range_penalty_limit = 110;
    s->local_search = 1;
    s->local_search_samples = 6000;
    s->local_search_iterations = 4;
    s->local_search_gain = 0.04;
    s->local_search_add_penalty = 0.05;
    s->local_search_seeds = 5;
    s->vivid_buckets = 1;
    s->vivid_chroma = 50;
    s->prune_separation = 6;
    s->prune_share = 0.02;
    s->target_film_dpi = 600;
    s->max_film_factor = 3;
    s->remove_isolated_dots = 1;
    s->isolated_dot_window = 1.45;
    s->isolated_dot_area = 0.5;
    s->grey_penalty_weight = 0.04;
    s->grey_penalty_limit = 30;
    s->clean_sigma = 3;
    s->clean_ramp_low = 4;
    s->clean_ramp_high = 14;
    s->speck_area = 3;
    s->smooth_solid_edges = 1;
    s->solid_edge_core = 2;
    s->near_line_art_radius = 0.5;
    s->dominant_ink_weight = 0.15;
    s->merge_inks = 1;
    s->merge_samples = 12000;
    s->merge_hue_limit = 35;
    s->merge_lightness_limit = 25;
    s->merge_delta_limit = 45;
    s->merge_error_ratio_a = 8;
    s->merge_error_ratio_b = 4;
    s->merge_share_limit = 0.3;
    s->merge_max_steps = 12;
    s->merge_rise_mean = 0.15;
    s->merge_rise_p95 = 0.6;
    s->merge_limit_c = 0.1;
    s->merge_limit_d = 0.3;
    s->merge_limit_e = 1.5;
    s->merge_limit_f = 0.5;
    s->merge_limit_g = 1.5;
    s->later_ink_knockout = 1;
    s->knockout_overlap_px = 1;
    s->order_dark_neutrals = 1;
    // This limit and the chroma limit below are what dark_neutral compares a colour with;
    // dark_lightness in the job block is a separate field that it does not read.
    s->dark_neutral_lightness = 25;
    s->dark_neutral_chroma = 12;
    s->complete_line_art_alpha = 1;
    s->min_pixel_weight = 0.04;
    s->max_inks_per_pixel = 3;
    s->basic_snap_mix_weight = 8;
    s->basic_snap_limit = 6;
    s->skin_boost = 3;
    s->density_exponent = 0.5;
    s->split_distance = 9;
    s->split_radius = 12;
    s->split_share = 0.004;
    s->same_ink_limit = 8;
    s->ink_distance_weight = 0.3;
    s->absorb_line_art = 1;
    s->remove_isolated_pixels = 1;
    s->snap_colour_edges = 1;
    s->index_coverage = 1;
    s->overshoot_palette = 1;
    s->auto_inks_extra = 2;
    s->auto_inks_min = 3;
    s->auto_inks_share = 0.03;
    s->overshoot_extra_inks = 6;
    s->reduce_weight = 0.1;
    s->smooth_radius_mm = 4;
    s->smooth_sigma = 6;
    s->detect_pixelation = 1;
    s->hires_index_render = 1;
    s->hires_partner_flag = 1;
    s->assign_chroma_limit = 6;
    s->assign_limit_b = 10;
    s->assign_limit_c = 10;
    s->assign_lightness_weight = 0.35;
    s->label_filter_radius_mm = 0.3;
    s->partner_residual = 4;
    s->skin_hue_low = 20;
    s->skin_hue_high = 66;
    s->partner_ratio = 0.6;
    s->blend_miss_limit = 10;
    s->hires_snap = 0.06;
    s->pattern_error_weight = 1;
    s->flat_regions = 1;
    s->nearest_entry_limit = 4;
    s->flat_edge_delta = 10;
    s->flat_outline_share = 0.6;
    s->flat_blend_scale = 1.5;
    s->hires_param = 0.25;
    s->hue_family_chroma = 15;
    s->hue_family_share = 0.0015;
    s->reduce_penalty = 0.15;
    s->flat_blend_offset = 2;
    s->mix_weight = 0.6;
    s->mix_hue_angle = 48;
    s->mix_chroma_min = 6;
    s->mix_hue_penalty = 25;
    s->mix_pair_weight = 3;
    s->mix_limit = 1.5;
    s->mix_spread_weight = 0.1;
    // Runs last, so its values win over anything assigned to the same fields earlier in this
    // function.
    init_job_block(s);
    return s;
}

// Resets just the fields listed here and leaves the rest of the record alone, so it can be called
// again on a record already in use; changes made to these fields before the call are lost.
void init_job_block(EngineSettings* s) {
    // The three solver defaults come from named constants, so a change to a constant reaches every
    // record filled afterwards.
    s->solver_ridge = kSolverRidge;
    s->solver_min_weight = kSolverMinWeight;
    s->solver_taps = kSolverTaps;
    // Held apart from min_pixel_weight, which starts at the same 0.04: changing one does not move
    // the other.
    s->min_ink_weight = 0.04;
    s->fallback_limit_a = 0.1;
    s->fallback_limit_b = 0.25;
    s->achromatic_chroma = 10;
    s->dark_lightness = 35;
    s->light_lightness = 68;
    s->seed_share = 0.004;
    s->prune_cost = 0.15;
    s->group_regions = 1;
    s->group_delta_close = 5;
    s->group_delta_limit = 22;
    s->group_dark_lightness = 42;
    s->group_lightness_tolerance = 12;
    s->group_shade_step = 8;
    s->group_shade_hue = 40;
    s->group_shade_ratio = 0.12;
    s->group_hue_tolerance = 45;
    s->group_close_test = 1;
    s->print_area_mask = 1;
    s->print_area_threshold = 3;
    s->print_area_min_speck = 400;
    s->print_area_close = 2;
    s->print_area_open = 0;
    s->min_dot = 0.06;
    s->dot_gain = 0.1;
}

// Both tests are strict and both must hold. With the default limits 25 and 12, L 24.9 with chroma
// 11.9 passes, while L 25 or chroma 12 fails; a NaN in either value gives false.
bool dark_neutral(const EngineSettings* s, const ColorRecord& r) {
    return r.L < s->dark_neutral_lightness && r.chroma < s->dark_neutral_chroma;
}

// The zeroed allocation gives fields without a default a value of 0. The caller owns the record
// and returns it through free_engine_settings.
EngineSettings* make_engine_settings() {
    return init_engine_settings(static_cast<EngineSettings*>(checked_calloc(1, sizeof(EngineSettings))));
}

// Value-initialises the whole record before the assignments, so earlier contents are discarded and
// fields not listed start from their empty state.
void init_run_settings(RunSettings* s) {
    *s = RunSettings{};
    s->inks = 9;
    s->cm = 30.0;
    s->ub = 1;
    s->lib = 0;
    s->clean = 1;
    // start_run_record copies this into shirt_choice; later findings go to that copy, leaving the
    // setting as given.
    s->bg = 0;
    s->angle = 22.5;
    s->line = 1;
    s->film = 0;
    s->hires = 1;
    s->eff = 1;
    s->lpi = 45.0;
    s->ubd = 1.0;
    s->ubc = -1.0;
    s->raster = 0;
    s->knock = 50.0;
    s->auto_upscale = 1;
    s->mesh = 77;
}

// The base call has to come first because it resets the whole record: inks goes from 9 to 12 and
// eff from 1 to 2, and the other fields keep the base defaults.
void init_host_run_settings(RunSettings* s) {
    init_run_settings(s);
    s->inks = 12;
    s->eff = 2;
}

// Pairs with the C allocation in make_engine_settings, so a record on the stack or from new must
// not be passed; null is accepted and does nothing.
void free_engine_settings(EngineSettings* s) { std::free(s); }
