// The host's one process-wide job state and the lock that guards it.
//
// Threads: the UI thread (page requests and messages, the hub tick, window
// close) and at most one job thread. state, progress, stage and cancel are
// atomic; the job thread writes progress and stage at any time and publishes
// result, seconds and error before it stores the final state (release). The
// UI thread writes settings, the flags and the job pixels only while the
// state is not running, and reads result data only through served_result
// (the done state, or the error state of a failed re-run). job_lock
// is held by the job thread for its end-of-run block and by the UI thread for
// the whole of each request, message, tick or close.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/core/grow_array.h"
#include "engine/core/settings.h"
#include "engine/plates/separation.h"
#include "host/undo_stack.h"

enum JobState : int32_t { kJobIdle = 0, kJobRunning = 1, kJobDone = 2, kJobError = 3 };

// One level of the preview renderer's pyramid: linear-light R, G, B on a
// 0..65535 scale, width * height * 3 values.
struct ViewLevel {
    int32_t width;
    int32_t height;
    GrowArray<uint16_t> rgb;
};

// What a pyramid was built from, compared whole: the visibility mask, the
// plate count, the film size, the plate generation (coverage and order) and
// the linear colours on show (entries 0..31 the plates, unused ones 0, 32
// the fabric).
struct ViewKey {
    uint32_t mask;
    int32_t plates;
    int32_t film_width, film_height;
    uint64_t generation;
    uint16_t colours[33][3];
};

struct ViewCache {
    ViewLevel levels[14];
    int32_t level_count;  // 0: empty, nothing to compare
    ViewKey key;
};

// The engine entry the job thread calls (run_separation unless replaced).
using SeparationFn = void (*)(const EngineSettings* settings, const uint8_t* rgba, int32_t width,
                              int32_t height, SeparationResult* result, ProgressFn progress, void* user);

struct HostState {
    RunSettings settings;  // the next or current run's user settings
    uint8_t tiff;          // only echoed by info
    uint8_t hw;            // highlight-white reordering of a finished run

    uint8_t job_held;  // a job is claimed and not yet answered
    int32_t job_w, job_h;
    char job_name[200];
    char job_id[65];                // the request's "id", echoed in every answer to it; "" when it had none
    GrowArray<uint8_t> job_pixels;  // job_w * job_h * 4 bytes, straight-alpha RGBA8
    GrowArray<uint8_t> preview;     // preview_w * preview_h * 4 bytes
    int32_t preview_w, preview_h;
    double acm;  // the job's print width rounded to 0.1 cm, or 0

    std::atomic<int32_t> state;  // JobState
    std::atomic<double> progress;
    std::atomic<const char*> stage;  // static text or null; never owned
    std::atomic<uint8_t> cancel;
    char error[200];
    SeparationResult* result;  // owned; read only through served_result
    double seconds;            // run time of the current result
    RunSettings result_run;    // the settings the current result was made with

    UndoStack undo;
    GrowArray<int64_t> plate_cover;  // per plate: film pixels with coverage >= 128
    uint64_t plates_generation;      // changes with every change of plate count, order or coverage

    // Preview renderer caches. The layer map (plate index per film pixel,
    // 0xFF the fabric) is current while valid and its mask and generation
    // match the request and the plate list.
    GrowArray<uint8_t> layer_map;
    uint8_t layer_map_valid;
    uint32_t layer_map_mask;
    uint64_t layer_map_generation;
    GrowArray<uint8_t> map_blocks;   // per plate and block of film pixels: any coverage >= 128
    uint64_t map_blocks_generation;  // the plate generation map_blocks was noted for
    ViewCache pyramid;
    GrowArray<uint8_t> view_out;
    int64_t layer_map_builds, pyramid_builds;  // counts of rebuilds, for tests

    GrowArray<uint8_t> json;  // reused by the JSON document writers

    char base_dir[600];  // desktop folder + "/ZELVANE"; empty: no job folder
    char job_dir[700];
    char film_dir[700];      // "" until the folder is made, or when it is unfit
    uint8_t folders_ready;   // the base and job folders are made and checked
    int64_t last_heartbeat;  // Unix seconds, 64-bit so that 2038 does not wrap it

    SeparationFn engine;       // null: run_separation
    FreeMemoryFn free_memory;  // the memory a run may take; null: pio_free_memory
};

// The process's one state. Only the platform's entry points (page_host.cpp:
// page requests, messages, the tick, window close) reach for it; everything
// else takes the state it works on as a parameter.
HostState& host();
extern std::mutex job_lock;

// The result that the page shows and that view?, edit? and apply act on:
// the current result in the done state and, after a failed re-run, in the
// error state (the last good result, kept with its undo history until a new
// good run, a cancel or the release replaces it). Null in every other state,
// so never while a run is in progress. On the UI thread, job_lock held.
SeparationResult* served_result(const HostState& h);

// Frees the undo stack, the current result and the preview caches (the
// layer map and the pyramid are marked invalid).
void clear_result(HostState& h);

// Frees everything the state owns and returns it to its start (all zero,
// the run settings at the host's start values, init_host_run_settings).
// Only while no job thread runs on it.
void host_state_reset(HostState& h);
