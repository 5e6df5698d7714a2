#include "host/host_state.h"

#include <cstdlib>
#include <cstring>

namespace {
HostState g_host;
}

std::mutex job_lock;

HostState& host() { return g_host; }

SeparationResult* served_result(const HostState& h) {
    const int32_t state = h.state.load(std::memory_order_acquire);
    return state == kJobDone || state == kJobError ? h.result : nullptr;
}

void clear_result(HostState& h) {
    clear_undo_stack(&h.undo);
    grow_free(h.undo);
    if (h.result) {
        free_separation_result(h.result);
        h.result = nullptr;
    }
    grow_free(h.plate_cover);
    // The new generation number makes a map noted for the old plate list fail its comparison.
    ++h.plates_generation;
    grow_free(h.layer_map);
    grow_free(h.map_blocks);
    h.layer_map_valid = 0;
    h.pyramid.level_count = 0;
}

void host_state_reset(HostState& h) {
    clear_result(h);
    grow_free(h.undo);
    grow_free(h.job_pixels);
    grow_free(h.preview);
    grow_free(h.json);
    grow_free(h.view_out);
    for (ViewLevel& l : h.pyramid.levels) grow_free(l.rgb);
    init_host_run_settings(&h.settings);
    h.tiff = h.hw = 0;
    h.job_held = 0;
    h.job_w = h.job_h = 0;
    h.job_name[0] = 0;
    h.job_id[0] = 0;
    h.preview_w = h.preview_h = 0;
    h.acm = 0;
    h.state.store(kJobIdle);
    h.progress.store(0);
    h.stage.store(nullptr);
    h.cancel.store(0);
    h.error[0] = 0;
    h.result = nullptr;
    h.seconds = 0;
    h.layer_map_valid = 0;
    h.pyramid.level_count = 0;
    h.layer_map_builds = h.pyramid_builds = 0;
    h.base_dir[0] = h.job_dir[0] = h.film_dir[0] = 0;
    h.folders_ready = 0;
    h.last_heartbeat = 0;
    h.engine = nullptr;
    h.free_memory = nullptr;
}
