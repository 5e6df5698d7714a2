// The job's preview: the job pixels downscaled by nearest neighbour so that
// the long side is at most kPreviewSide (never enlarged).
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "host/host_state.h"

// Longest side of the preview.
constexpr int32_t kPreviewSide = 1600;

// Nearest-neighbour copy of a w x h RGBA8 image (src holds src_len bytes)
// with the long side cut to max_side, each side at least 1: pixel (x, y)
// of the copy is source pixel (x * w / pw, y * h / ph). A size below 1 or a
// source shorter than w * h * 4 frees out and gives 0 x 0.
void downscale_nearest_rgba(const uint8_t* src, int64_t src_len, int32_t w, int32_t h, int32_t max_side,
                            GrowArray<uint8_t>& out, int32_t* out_w, int32_t* out_h);

// Builds h.preview (preview_w x preview_h) from the job pixels.
void make_preview(HostState& h);
