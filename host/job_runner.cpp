#include "host/job_runner.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/settings.h"
#include "host/host_state.h"
#include "host/job_folder.h"
#include "host/plate_coverage.h"
#include "host/platform/log.h"
#include "host/platform/portable_io.h"
#include "host/text_fields.h"

namespace {

constexpr uint64_t kJobStack = 0x4000000;  // 64 MiB, reserved

double now_seconds() {
    PioTimeval tv;
    pio_gettimeofday(&tv, nullptr);
    return tv.seconds + tv.microseconds * 1e-6;
}

// Releases the held job when no run is in progress.
void release_job() {
    HostState& h = host();
    h.job_held = 0;
    grow_free(h.job_pixels);
    grow_free(h.preview);
    clear_result();
    h.state.store(kJobIdle, std::memory_order_release);
}

void job_thread(void* arg) {
    (void)arg;
    HostState& h = host();
    double start = now_seconds();
    auto* settings = static_cast<EngineSettings*>(checked_calloc(1, sizeof(EngineSettings)));
    init_engine_settings(settings);
    init_job_block(settings);
    settings->run = h.settings;
    RunSettings run = h.settings;  // the engine may change its own copy
    auto* result = static_cast<SeparationResult*>(checked_calloc(1, sizeof(SeparationResult)));
    seed_separation_result(result);
    SeparationFn engine = h.engine ? h.engine : run_separation;
    engine(settings, h.job_pixels.data, h.job_w, h.job_h, result, on_progress, nullptr);
    free_engine_settings(settings);
    // The status document's coverage figures, counted outside the lock.
    GrowArray<int64_t> cover{};
    // The highlight-white order comes first (hw changes only while no run is
    // in progress), so the figures follow the final plate order.
    if (result->ok && h.hw == 1) reorder_highlight_white(result->plates);
    if (result->ok) count_plate_coverage(result, cover);

    std::lock_guard<std::mutex> lock(job_lock);
    if (h.cancel.load(std::memory_order_acquire)) {
        grow_free(cover);
        free_separation_result(result);
        h.cancel.store(0, std::memory_order_relaxed);
        release_job();
    } else if (result->ok) {
        clear_result();
        h.result = result;
        h.plate_cover = cover;
        h.result_run = run;
        h.seconds = now_seconds() - start;
        h.state.store(kJobDone, std::memory_order_release);
    } else {
        size_t n = strnlen(result->error, sizeof result->error - 1);
        std::memcpy(h.error, result->error, n);
        h.error[n] = 0;
        free_separation_result(result);
        h.state.store(kJobError, std::memory_order_release);
    }
}

}  // namespace

void start_job() {
    HostState& h = host();
    if (h.state.load(std::memory_order_acquire) == kJobRunning || !h.job_held) return;
    h.progress.store(0, std::memory_order_relaxed);
    h.stage.store("starting", std::memory_order_relaxed);
    h.state.store(kJobRunning, std::memory_order_release);
    PioThreadAttr attr;
    pio_thread_attr_init(&attr);
    pio_thread_attr_set_stack(&attr, kJobStack);
    PioThread thread;
    int32_t rc = pio_thread_create(&thread, &attr, job_thread, nullptr);
    noop_ok(&attr);
    if (rc != 0) {
        std::strcpy(h.error, "Could not start processing");
        h.state.store(kJobError, std::memory_order_release);
        return;
    }
    pio_thread_detach(thread);
}

void on_progress(void* user, double fraction, const char* stage) {
    (void)user;
    HostState& h = host();
    h.progress.store(fraction, std::memory_order_relaxed);
    h.stage.store(stage, std::memory_order_relaxed);
}

void clear_result() {
    HostState& h = host();
    clear_undo_stack(&h.undo);
    grow_free(h.undo);
    if (h.result) {
        free_separation_result(h.result);
        h.result = nullptr;
    }
    grow_free(h.plate_cover);
    ++h.plates_generation;
    grow_free(h.layer_map);
    h.layer_map_valid = 0;
    h.pyramid.level_count = 0;
}

void cancel_job() {
    HostState& h = host();
    if (!h.job_held) return;
    // The bridge needs its answer even when the file cannot be written: the
    // job is given up either way, and the failure is logged.
    if (!write_cancel_result()) log_line("jawaban batal gagal ditulis", h.job_dir);
    if (h.state.load(std::memory_order_acquire) == kJobRunning) {
        h.cancel.store(1, std::memory_order_release);
        h.job_held = 0;
    } else {
        release_job();
    }
}

int handle_page_message(const char* text) {
    HostState& h = host();
    if (!text) return 0;
    if (has_prefix(text, "cancel")) {
        cancel_job();
        return 1;
    }
    if (has_prefix(text, "log?")) {
        log_line("ui:", text + 4);
        return 0;
    }
    if (has_prefix(text, "apply")) {
        if (h.state.load(std::memory_order_acquire) != kJobDone || !h.job_held) return 0;
        if (!write_apply_result()) {
            // Nothing was handed over: the job stays held with its result so
            // that the user can apply again or cancel.
            log_line("hasil gagal ditulis, job tetap dipegang:", h.job_dir);
            return 0;
        }
        release_job();
        return 1;
    }
    return 0;
}

void reorder_highlight_white(PlateList& plates) {
    int32_t n = plates.len;
    int32_t found = -1;
    for (int32_t i = n - 1; i >= 0; --i) {
        const Plate& p = plates.data[i];
        if (p.k < 0) continue;
        int32_t lo = p.r < p.g ? (p.r < p.b ? p.r : p.b) : (p.g < p.b ? p.g : p.b);
        int32_t hi = p.r > p.g ? (p.r > p.b ? p.r : p.b) : (p.g > p.b ? p.g : p.b);
        if (lo >= 225 && hi - lo <= 20) {
            found = i;
            break;
        }
    }
    if (found < 0) return;
    int32_t target = plates.data[n - 1].k == kPlateLineArt ? n - 2 : n - 1;
    if (found >= target) return;
    for (int32_t i = found; i < target; ++i) {
        Plate t = plates.data[i];
        plates.data[i] = plates.data[i + 1];
        plates.data[i + 1] = t;
    }
    char* name = plates.data[target].name;
    size_t len = strnlen(name, 95);
    static const char kSuffix[] = " (highlight)";
    size_t add = sizeof kSuffix - 1;
    if (len + add > 95) add = 95 - len;
    std::memcpy(name + len, kSuffix, add);
    name[len + add] = 0;
}
