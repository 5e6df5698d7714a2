// Carrying image-resolution data to film resolution (F film pixels per image
// pixel along each axis): the alpha channel of an RGBA image, the whole
// line-art layer, and the film test of a 0/1 image mask with its two uses.
//
// Film sample position of film column x (rows alike): (x + 0.5) / F - 0.5
// image pixels, so film pixel centres fall evenly inside their image pixel.
// The film mask test holds where the bilinear mix of the mask's four
// neighbouring bytes is at least 0.5 (on a 0/1 mask: at least half of the
// weight lies on set pixels). Every pass runs over film rows on
// parallel_for, one writer per row; the bytes do not depend on the thread
// count.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/line_art.h"
#include "engine/plates/plate_builder.h"

// out := W2 x H2 bytes (W2 = F W, H2 = F H, F >= 1), the bilinear alpha
// rounded half up. False, leaving `out` empty, when a size is not positive
// or the film does not fit.
bool upscale_alpha(const uint8_t* rgba, int32_t W, int32_t H, int32_t F, GrowArray<uint8_t>& out);

// The film-size layer: alpha from upscale_alpha, RGB of the image pixel
// (x div F, y div F) wherever that alpha is not 0, zero elsewhere; present
// is set. False, leaving `out` empty with present 0, when the film does not
// fit in 4 bytes per pixel.
bool upscale_line_art(const LineArtLayer& layer, int32_t W, int32_t H, int32_t F, LineArtLayer& out);

// The film mask test at film pixel (x, y) of a W x H 0/1 mask.
bool film_mask_test(const uint8_t* mask, int32_t W, int32_t H, int32_t F, int32_t x, int32_t y);

// Items: film rows. Where the film test of the input's gap_fill mask holds,
// the film index map gets 255 (no ink) and the mark array 1.
struct UpsampleMaskCtx {
    int32_t F, W, H, W2;
    const PlateBuildInput* input;
    uint8_t* index_map;  // W2 x H2
    uint8_t* mark;       // W2 x H2
};
void upsample_mask_worker(void* ctx, int32_t begin, int32_t end);

// Items: film rows. Where the film test of the input's gap_fill mask holds,
// every ink plate gets 0.
struct MaskClearCtx {
    int32_t F, H, W2, W;
    const PlateBuildInput* input;
    int32_t ink_count;
    uint8_t* const* plates;  // ink_count plates of W2 x H2 bytes
};
void mask_clear_worker(void* ctx, int32_t begin, int32_t end);
