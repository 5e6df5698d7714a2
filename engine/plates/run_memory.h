// The memory a run needs at its peak, worked out from its sizes before any
// heavy work, and the refusal of a run that the machine cannot hold.
//
// The figures are bytes beyond the artwork the caller holds: per working
// pixel (n, the image after enlargement), per film pixel (N = F^2 n), per
// plate (one coverage byte per film pixel) and, on the screen path, per
// cell of the screen grid and ink (the grid spans the rotated image's
// bounding box, which for a thin image is far larger than the image). They
// are upper bounds of peaks measured on generated artworks (flat art, a
// photograph-like ramp with noise, thin strips; light and dark shirts; film
// factors 1 to 3), with a margin. The plates are counted at the most the
// palette stage can make for the run's ink count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/settings.h"
#include "engine/plates/separation.h"

// Peak of a separation run of n working and N film pixels whose screen
// grid has `cells` cells, on the path(s) its settings take.
int64_t separation_peak_bytes(const EngineSettings* s, int64_t n, int64_t N, int64_t cells);

// Peak of a raster-mode run with N film pixels.
int64_t raster_peak_bytes(int64_t N);

// True when the caller gives no free-memory figure, or the peak fits in
// it. Otherwise false, with the error "The artwork of W x H pixels needs
// about ... of memory for this run and ... is free: use a smaller print
// width or a smaller image." (w x h: the artwork as given). `spare`, when
// given, gets the free memory the run leaves beyond its peak (kReuseBytesMax
// when no figure is known), the most the run's freed blocks may keep
// (big_blocks.h).
bool run_memory_fits(const EngineSettings* s, SeparationResult* r, int64_t peak, int64_t w, int64_t h,
                     size_t* spare = nullptr);
