// The main page's preview: a rectangle of the current result as it would
// print on the fabric, drawn into an RGBA image of the size the page asks
// for (view?vx=..&vy=..&vw=..&vh=..&ow=..&oh=..&mask=..&fr=..&fg=..&fb=..).
//
// Each film pixel shows the last visible plate (plate-list order) with
// coverage 128 or more there, or the fabric; each output pixel averages n x n
// samples (n <= 4) in 16-bit linear light. Up to 4 film pixels per output
// pixel the samples are film pixels; beyond, pixels of a pyramid of 4x, 8x,
// 16x, ... reductions. Two caches live between requests:
//   layer map  plate index per film pixel (0xFF fabric); depends on the
//              mask and the plate generation (count, order, coverage)
//   pyramid    depends on the layer map's inputs and the colours on show
//              (the plate swatches and the fabric), compared exactly
// so pans and zooms rebuild neither. All pixel arithmetic is integer on
// 16-bit linear values; rows are shared out on the parallel-for, and the
// bytes do not depend on the thread count. UI thread, job_lock held.
#pragma once

#include <cstdint>

#include "host/host_state.h"
#include "host/page_router.h"

// Answers ow * oh * 4 bytes of RGBA8 in h.view_out ("application/octet-
// stream"): zeros (transparent) unless a result is served (served_result).
void render_view(HostState& h, ApiResponse* out, const char* path);

// The process-wide conversion tables: to_linear[v] = 257 * L(v) rounded
// (L the sRGB curve on 0..255), to_srgb[k] = E(255 * k / 4095) rounded (E
// its inverse). Built on first use.
const uint16_t* view_to_linear();
const uint8_t* view_to_srgb();
