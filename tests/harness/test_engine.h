// A stand-in separation engine for the page tests: a fixed, quick and
// deterministic ink separation whose plates, colours and coverage are known.
//
// Ink runs (run.raster == 0) give a film of F = 2 film pixels per job pixel
// (F = 1 when the film would pass 64 Mpx) and, in this order:
//   plate 0  k 1  (220, 40, 40)   left half of the film   (x < W2 / 2)
//   plate 1  k 2  (40, 160, 60)   top half of the film    (y < H2 / 2)
//   plate 2  k 3  (30, 60, 200)   a disc at the centre, radius min(W2, H2) / 4
//   plate 3  k -2 (0, 0, 0)       "Ink Black Lineart", a frame of width
//                                 max(1, min(W2, H2) / 16); only with run.line
// Coverage is 255 inside each shape and 0 outside; the shirt (palette entry
// 0) is black for bg 1 and white otherwise; dE is 1.25. Raster runs and
// empty jobs go to the real engine, so raster mode is the real one.
#pragma once

#include <cstdint>

#include "engine/core/settings.h"
#include "engine/plates/separation.h"

void test_separation(const EngineSettings* settings, const uint8_t* rgba, int32_t width, int32_t height,
                     SeparationResult* result, ProgressFn progress, void* user);
