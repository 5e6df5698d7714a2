/*
 * Resets the result, then sends the run to raster mode when that setting is exactly 1, otherwise
 * to the separation pipeline.
 */
#include "engine/plates/raster_mode.h"
#include "engine/plates/separation.h"
#include "engine/plates/separation_pipeline.h"

void run_separation(const EngineSettings* settings, const uint8_t* rgba, int32_t width, int32_t height,
                    SeparationResult* result, ProgressFn progress, void* user) {
    if (!result) return;
    // Cleared before the other early returns, so a reused result keeps no earlier success or
    // message.
    result->ok = 0;
    result->error[0] = 0;
    if (!settings) {
        set_error(result, "No engine settings were given.");
        return;
    }
    if (end_if_stopped(settings, result)) return;
    if (settings->run.raster == 1) {
        run_raster_mode(settings, rgba, width, height, result, progress, user);
        return;
    }
    run_separation_pipeline(settings, rgba, width, height, result, progress, user);
}
