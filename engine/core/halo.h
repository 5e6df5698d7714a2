// Halo treatment and dark-gap fill: two repairs of the working artwork once
// its line art is known. Both write a new RGBA array (w*h*4) and never
// write the input; the result must not alias it.
//
// treat_halo recolours the line art and the darker blend pixels around it
// (the halo) with the colours of the neighbouring fills, from the outside
// in: the zone is the line-art seed (line-art alpha above 12) dilated by 5
// steps; a first-in first-out walk starts at the pixels just outside the
// zone and visits each zone pixel at most once (halo_pixel_test), either
// copying the whole RGBA of the pixel it was reached from or keeping its
// own colour. A negative threshold is the forceful mode (every reached
// line-art pixel and every pixel more than 12 darker than its source is
// replaced); a threshold of 0 or more is the careful mode (such a pixel,
// and a line-art pixel of alpha below 128, is replaced only when it is a
// darker shade of its source's colour, h >= threshold). Background labels
// (alpha below 25, the background mask, or within CIE76 12 of the shirt
// when composited over it) keep the fill from crossing between background
// and artwork. Luminance here is on the raw 8-bit RGB, alpha ignored, so a
// transparent pixel is judged by the colour stored under it.
//
// fill_dark_gaps gives each light pixel that a 5x5 grey opening removes
// inside a dark area (L < 120, opened < 55, L - opened > 10; luminance
// composited over white) the R, G, B of the first darkest pixel of its 7x7
// window; alpha is kept. Every decision reads the input and its planes only.
//
// Planes, masks and the queue are allocated per call. The dilation, the
// labels, the filters and the gap fill's per-pixel pass run on
// parallel_for; the halo walk runs on the calling thread. The bytes are the
// same at any thread count. An invalid size (see kernels.h) empties result.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"

// line_rgba: the line-art layer's RGBA (only its alpha is read; null gives
// a copy of the image); background: w*h bytes (non-zero = background) or null.
void treat_halo(const uint8_t* rgba, int32_t w, int32_t h, const uint8_t* line_rgba, Rgb shirt,
                double threshold, const uint8_t* background, GrowArray<uint8_t>& result);

void fill_dark_gaps(const uint8_t* rgba, int32_t w, int32_t h, GrowArray<uint8_t>& result);
