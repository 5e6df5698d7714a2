#include "host/job_runner.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/settings.h"
#include "host/host_state.h"
#include "host/job_folder.h"
#include "host/plate_coverage.h"
#include "host/platform/free_memory.h"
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
void release_job(HostState& h) {
    h.job_held = 0;
    grow_free(h.job_pixels);
    grow_free(h.preview);
    clear_result(h);
    h.state.store(kJobIdle, std::memory_order_release);
}

void job_thread(void* arg) {
    HostState& h = *static_cast<HostState*>(arg);
    double start = now_seconds();
    EngineSettings* settings = make_engine_settings();
    init_job_block(settings);
    settings->run = h.settings;
    // A cancel reaches the engine through the cancel request, which it reads
    // between its stages: the run then ends soon instead of running on.
    settings->stop = &h.cancel;
    settings->free_memory = h.free_memory ? h.free_memory : pio_free_memory;
    RunSettings run = h.settings;  // the settings this result is made with
    SeparationResult* result = make_separation_result();
    SeparationFn engine = h.engine ? h.engine : run_separation;
    engine(settings, h.job_pixels.data, h.job_w, h.job_h, result, on_progress, &h);
    free_engine_settings(settings);
    // The highlight-white order first (hw changes only while no run is in
    // progress), then the status document's coverage figures in that final
    // order, both outside the lock.
    if (result->ok && h.hw == 1) reorder_highlight_white(result->plates);
    GrowArray<int64_t> cover{};
    if (result->ok) count_plate_coverage(result, cover);

    std::lock_guard<std::mutex> lock(job_lock);
    if (h.cancel.load(std::memory_order_acquire)) {
        grow_free(cover);
        free_separation_result(result);
        h.cancel.store(0, std::memory_order_relaxed);
        release_job(h);
    } else if (result->ok) {
        clear_result(h);
        h.result = result;
        h.plate_cover = cover;
        h.result_run = run;
        h.seconds = now_seconds() - start;
        h.state.store(kJobDone, std::memory_order_release);
    } else {
        // The last good result, if any, stays: the page keeps showing it and
        // may still edit and apply it while the error is on show.
        size_t n = strnlen(result->error, sizeof result->error - 1);
        std::memcpy(h.error, result->error, n);
        h.error[n] = 0;
        free_separation_result(result);
        h.state.store(kJobError, std::memory_order_release);
    }
}

}  // namespace

void start_job(HostState& h) {
    if (h.state.load(std::memory_order_acquire) == kJobRunning || !h.job_held) return;
    h.progress.store(0, std::memory_order_relaxed);
    // A ruling below one line per inch is no screen at all: the run fails
    // before it starts (0 and below get the engine's own message).
    if (h.settings.lpi > 0 && h.settings.lpi < 1) {
        h.stage.store(nullptr, std::memory_order_relaxed);
        std::strcpy(h.error, "LPI must be at least 1.");
        h.state.store(kJobError, std::memory_order_release);
        return;
    }
    h.stage.store("starting", std::memory_order_relaxed);
    h.state.store(kJobRunning, std::memory_order_release);
    PioThreadAttr attr;
    pio_thread_attr_init(&attr);
    pio_thread_attr_set_stack(&attr, kJobStack);
    PioThread thread;
    int32_t rc = pio_thread_create(&thread, &attr, job_thread, &h);
    noop_ok(&attr);
    if (rc != 0) {
        std::strcpy(h.error, "Could not start processing");
        h.state.store(kJobError, std::memory_order_release);
        return;
    }
    pio_thread_detach(thread);
}

void on_progress(void* user, double fraction, const char* stage) {
    HostState& h = *static_cast<HostState*>(user);
    h.progress.store(fraction, std::memory_order_relaxed);
    h.stage.store(stage, std::memory_order_relaxed);
}

void cancel_job(HostState& h) {
    if (!h.job_held) return;
    // The bridge needs its answer even when the file cannot be written: the
    // job is given up either way, and the failure is logged.
    if (!write_cancel_result(h)) log_line("jawaban batal gagal ditulis", h.job_dir);
    if (h.state.load(std::memory_order_acquire) == kJobRunning) {
        h.cancel.store(1, std::memory_order_release);
        h.job_held = 0;
    } else {
        release_job(h);
    }
}

int handle_page_message(HostState& h, const char* text) {
    if (!text) return 0;
    if (has_prefix(text, "cancel")) {
        cancel_job(h);
        return 1;
    }
    if (has_prefix(text, "log?")) {
        log_line("ui:", text + 4);
        return 0;
    }
    if (has_prefix(text, "apply")) {
        if (!served_result(h) || !h.job_held) return 0;
        if (!write_apply_result(h)) {
            // Nothing was handed over: the job stays held with its result so
            // that the user can apply again or cancel.
            log_line("hasil gagal ditulis, job tetap dipegang:", h.job_dir);
            return 0;
        }
        release_job(h);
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
