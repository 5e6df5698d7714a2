// Mask filters built on the raster kernels: dilation by steps, opening,
// component clean-ups, geodesic region growing and the background flood.
//
// Masks are w*h bytes, row-major, and each operation reads them its own way:
// - dilate_mask: set = non-zero; it ORs the bytes themselves, so a 0/255
//   mask stays 0/255 and a 0/1 mask stays 0/1. Steps alternate a 3x3 square
//   (even steps) and a plus (odd steps). dst may be src. On parallel_for.
// - dilate_square: set = non-zero; result 0/1, 1 where a set pixel lies in
//   the (2r+1)^2 window clipped to the image (r <= 0: the pixel itself).
//   Exactly the 0/1 float maximum filter of max_filter_square, read back as
//   > 0. Running counts along rows, then down columns, on parallel_for; dst
//   must not be src.
// - open_mask: set = non-zero; result 0/1 (erosion by n steps, then
//   dilation by n steps). Outside the image counts as set, so the border
//   does not erode the mask.
// - remove_small_specks: set = byte >= 128; clears, in place, every
//   4-connected component that has fewer than n pixels. Bytes below 128
//   are never touched and never join a component.
// - remove_short_components: set = byte >= 128; clears, in place, every
//   4-connected component whose bounding box is shorter than n pixels on
//   its longer side. Other bytes are untouched.
// - remove_faint_components: set = byte >= 30; clears, in place, every
//   4-connected component whose largest byte is at most 234.
//   The three component clean-ups label by runs on parallel_for
//   (component_runs.h): the same bytes at any thread count.
// - grow_region: set = non-zero; the seed keeps its own bytes and each pixel
//   it gains (4-neighbour steps into non-zero allowed pixels) is 1.
// - flood_background: result 0/1; what the flood reaches is found as the
//   candidate components touching the border, by runs on parallel_for.
// Results in a GrowArray replace its contents; its length becomes w*h (0
// for an invalid size). Sizes as in kernels.h: an invalid size touches no
// caller buffer.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"

void dilate_mask(const uint8_t* src, int32_t w, int32_t h, int32_t n, uint8_t* dst);
void dilate_square(const uint8_t* src, int32_t w, int32_t h, int32_t r, uint8_t* dst);
void open_mask(const uint8_t* src, int32_t w, int32_t h, int32_t n, GrowArray<uint8_t>& result);
void remove_small_specks(uint8_t* mask, int32_t w, int32_t h, int32_t n);
void remove_short_components(uint8_t* mask, int32_t w, int32_t h, int32_t n);
void remove_faint_components(uint8_t* mask, int32_t w, int32_t h);
// At least one step is made; growth stops after n steps or at the first
// step that adds nothing.
void grow_region(const uint8_t* seed, const uint8_t* allowed, int32_t w, int32_t h, int32_t n,
                 GrowArray<uint8_t>& result);
// Background reached from the image border through 4-neighbour candidates
// (alpha < 25, or each of R, G, B within 17 of the shirt's; never where the
// line-art alpha is >= 128), dilated by 3 steps, then cleared where the
// line-art alpha is above 199. line_rgba may be null.
void flood_background(const uint8_t* rgba, int32_t w, int32_t h, const uint8_t* line_rgba, Rgb shirt,
                      GrowArray<uint8_t>& result);
