// Clearing small 8-connected components of a binary film plate.
//
// A pixel is inked when its byte is 128 or more. Every component of at
// most `max_size` pixels is offered to `test` (its size and bounding box);
// when the test says so, its pixels are set to 0. Larger components are
// never offered and stay. The test must depend only on the component and on
// data that the walk does not change (the plate as it was before the call,
// through the caller's own copy or integral image), so the result does not
// depend on the order in which components are found.
//
// clear_small_components labels the plate by runs of inked pixels: each
// band of rows finds its runs and joins touching runs of neighbouring rows
// (union-find) on parallel_for, the band edges are joined after, and every
// component's size and box are summed on its root. All decisions are made
// on the unchanged plate and the clearing comes last, so it gives the same
// bytes as clear_small_components_serial, the plain raster-order flood
// fill, at any thread count and band height.
#pragma once

#include <cstdint>

struct FilmComponent {
    int64_t size;
    int32_t min_x, max_x, min_y, max_y;
};

// True: clear the component.
using ComponentTest = bool (*)(void* ctx, const FilmComponent& c);

void clear_small_components(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                            void* ctx);

// The same with a chosen band height (tests pick small bands so that many
// components cross band edges).
void clear_small_components_banded(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                                   void* ctx, int32_t band_rows);

// The plain form: raster order, one stack, each component cleared as soon
// as it is found.
void clear_small_components_serial(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                                   void* ctx);
