#include "engine/plates/raster_mode.h"

void run_raster_mode(EngineSettings* settings, const uint8_t* rgba, int32_t width, int32_t height,
                     SeparationResult* result, ProgressFn progress, void* user) {
    (void)settings, (void)rgba, (void)width, (void)height, (void)progress, (void)user;
    set_error(result, "Raster mode is not available yet.");
}
