// Line-art clean-up and the clean option: two finishing filters of the
// artwork preparation.
//
// clean_line_art_edges rewrites every alpha of a present LineArtLayer (R, G,
// B untouched): 0 outside the zone (alpha >= 128 dilated by r steps); inside
// it the alpha follows the artwork's luminance (over white) between the
// local minimum and maximum over a disk of radius max(4r, r + 1), both
// blurred: 255 from 0.2 of the local contrast below their midpoint, 0 from
// the midpoint up, blended with the old 0/1 mask where the contrast is
// below 50 (the old mask alone below 30); bright, colourful pixels (raw RGB
// spread, alpha ignored) get 0. A layer whose present flag is not 1, or
// whose size is not w x h, is left alone.
//
// clean_artwork flattens noise in areas of low luminance gradient: each of
// R, G, B of an inner pixel moves towards its Gaussian blur (sigma
// clean_sigma) by the weight 1 - smoothstep(ramp clean_ramp_low..high of
// the gradient of the raw luminance blurred with sigma 1); with the widen
// flag the gradient is first spread by a square maximum filter of radius
// ceil(2 clean_sigma), so pixels near an edge are left alone too. Alpha
// and the one-pixel border never change; an image of fewer than three rows
// or columns comes back as an exact copy. The blur reads the RGB stored
// under transparent pixels as it is (straight colour, not weighted by
// alpha). result (w*h*4) must not alias the image.
//
// Planes are allocated per call. Filters and per-pixel loops run on
// parallel_for, each pixel written by one body; the bytes are the same at
// any thread count.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/line_art.h"
#include "engine/core/settings.h"

void clean_line_art_edges(LineArtLayer& layer, const uint8_t* rgba, int32_t w, int32_t h, int32_t r);

// An invalid size (see kernels.h) empties result.
void clean_artwork(const EngineSettings& settings, const uint8_t* rgba, int32_t w, int32_t h,
                   GrowArray<uint8_t>& result, uint8_t widen);

// Both forms from one set of blurs, byte for byte what clean_artwork gives
// with the widen flag 0 (plain) and 1 (widened), in about half the time of
// two calls. Neither result may alias the image.
void clean_artwork_pair(const EngineSettings& settings, const uint8_t* rgba, int32_t w, int32_t h,
                        GrowArray<uint8_t>& plain, GrowArray<uint8_t>& widened);
