// Raster mode: one halftoned full-colour layer for direct-to-film and
// direct-to-garment printing, with shirt-like colours knocked out. A run
// whose layer the free memory cannot hold is refused once its film size is
// known; a stopped run ends as cancelled within a film row.
#pragma once

#include "engine/plates/separation.h"

// The settings are only read.
void run_raster_mode(const EngineSettings* settings, const uint8_t* rgba, int32_t width, int32_t height,
                     SeparationResult* result, ProgressFn progress, void* user);
