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
// clear_small_components runs on parallel_for: the plate is cut into bands
// of rows; each band walks the components that lie inside it, and the ones
// that cross a band edge are walked again, whole, afterwards (only as far as
// max_size + 1 pixels). All clearing happens after every decision, so it
// gives the same bytes as clear_small_components_serial, the plain
// raster-order walk, at any thread count and band height.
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

// The banded walk with a chosen band height (tests pick small bands so that
// many components cross band edges).
void clear_small_components_banded(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                                   void* ctx, int32_t band_rows);

// The plain form: raster order, one stack, each component cleared as soon
// as it is found.
void clear_small_components_serial(uint8_t* plate, int32_t w, int32_t h, int64_t max_size, ComponentTest test,
                                   void* ctx);
