// The user settings of a run as the page sends them: a query of key=value
// fields (run?bg=0&cm=30&...), each parsed with query_number.
#pragma once

#include <cstdint>

#include "engine/core/settings.h"

// The block's own start values: inks 9, cm 30, ub 1, lib 0, clean 1, bg 0,
// angle 22.5, line 1, film 0, hires 1, eff 1, lpi 45, ubd 1, ubc -1,
// raster 0, knock 50, auto_upscale 1, mesh 77. (The host then sets inks 12
// and eff 2 when it prepares its job folder.)
void init_run_settings(RunSettings* s);

// The host's values at process start: the start values with inks 12 and
// eff 2 (automatic), as the page first sees them.
void init_host_run_settings(RunSettings* s);

// Writes every field whose key the text carries, by the page's rules (angle
// snaps to 22.5 or 45, mode 2 is raster, knock 0..100 and mesh 20..200 or
// unchanged, ubd/ubc percents become fractions, flags are "not zero"). hw and
// tiff receive the two host flags of the same keys; either may be null, and
// its key is then ignored. A null or empty text changes nothing.
void parse_run_settings(RunSettings* s, uint8_t* hw, uint8_t* tiff, const char* text);
