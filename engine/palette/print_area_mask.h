// Print-area mask: the pixels that will receive ink, those whose colour
// composited over the shirt differs visibly (CIE76 above
// print_area_threshold, after a [1 2 1] blur) from the bare shirt, cleaned
// of specks smaller than print_area_min_speck pixels, then grown (radius
// >= 0, square maximum filter) or shrunk (radius < 0, disk erosion) once per
// radius.
//
// With keep_core on, specks that the clean-up would remove survive where
// they lie within 3 dilation steps of a core area (blurred difference above
// 30, at least 12 pixels).
//
// Output items are w·h bytes of 0/1, one per radius in order. The
// difference plane and the filters run on the parallel-for; the result is
// the same bytes at any thread count.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"
#include "engine/core/settings.h"

using MaskList = GrowArray<GrowArray<uint8_t>>;

// Frees every item of the list and the list itself.
void free_mask_list(MaskList* list);

// Frees and empties `out` first, then appends one mask per radius. An empty
// or oversized image gives empty items, one per radius.
void print_area_mask(const EngineSettings* engine, const uint8_t* rgba, int32_t width, int32_t height,
                     Rgb shirt, const int32_t* radii, int32_t radius_count, MaskList* out, uint8_t keep_core);
