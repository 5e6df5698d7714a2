// Line-art extraction on dark shirts: the operations run around
// detect_line_art when the shirt is dark.
//
// - coarse_color_mask: the motif's area, judged on 4x4 blocks (block means
//   that are neither black nor dark red), opened, cleared of small and
//   minor regions, closed, hole-filled, dilated and upsampled bilinearly.
//   Result 0/1, w*h.
// - extract_line_art: line-art coverage 0..255 from dark, non-red strokes
//   that lie deep below the grey-level closing of the brightest channel.
// - refine_line_art: the layer's alpha becomes the larger of itself and the
//   extracted plane, 0 in red-dominated areas, cleared of small and short
//   pieces; values below 6 are written as 0. R, G, B are left alone.
// - line_art_alpha: a 0/255 plane of near-black neutral strokes on the dark
//   side of a local edge of at least 12.
// - merge_line_art_alpha: raises the layer's alpha to a plane (never lowers).
//
// Images are straight-alpha RGBA (4*w*h bytes). The area mask is w*h bytes,
// 0 outside, or null for "everything inside". Result arrays are resized to
// w*h and fully rewritten; an invalid size (see kernels.h) leaves them
// empty. Transparent pixels are read as their stored RGB where a step reads
// straight colour (block means, brightest channel, red test), so what
// lies under alpha 0 counts; luminance steps composite over white.
//
// Every plane and mask is allocated per call. Blurs, maximum filters,
// dilations and the per-pixel loops run on parallel_for (each pixel written
// by one body); the component clean-ups and region passes run on the
// calling thread. The bytes are the same at any thread count.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/line_art.h"

// params: only coarse_closing_steps and coarse_dilation_steps are read.
void coarse_color_mask(const LineArtParams& params, const uint8_t* rgba, int32_t w, int32_t h,
                       GrowArray<uint8_t>& result);

// The last step of coarse_color_mask: the block grid d (bw x bh, set =
// non-zero) to w x h pixels, bilinearly (block centres at 4b + 1.5), set
// where the mix is at least 0.5. bw and bh must be ceil(w/4) and ceil(h/4).
void upsample_block_mask(const uint8_t* d, int32_t bw, int32_t bh, int32_t w, int32_t h, uint8_t* out);

void extract_line_art(const uint8_t* rgba, int32_t w, int32_t h, const uint8_t* area_mask,
                      GrowArray<uint8_t>& result);

// An empty extracted plane (length 0) changes nothing; a plane of zeros
// still clears red areas and small pieces. Nothing changes either when the
// layer or the plane does not match w x h.
void refine_line_art(LineArtLayer& layer, const GrowArray<uint8_t>& extracted, const uint8_t* rgba, int32_t w,
                     int32_t h);

void line_art_alpha(const uint8_t* rgba, int32_t w, int32_t h, const uint8_t* area_mask,
                    GrowArray<uint8_t>& result);

// An empty plane, or one whose length is not the layer's pixel count,
// changes nothing.
void merge_line_art_alpha(LineArtLayer& layer, const GrowArray<uint8_t>& plane);
