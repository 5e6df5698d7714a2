// Raster mode: one halftoned full-colour layer for direct-to-film and
// direct-to-garment printing, with shirt-like colours knocked out.
#pragma once

#include "engine/plates/separation.h"

void run_raster_mode(EngineSettings* settings, const uint8_t* rgba, int32_t width, int32_t height,
                     SeparationResult* result, ProgressFn progress, void* user);
