// The status document's coverage figures: per plate the number of film
// pixels whose coverage is 128 or more. They are counted once when a result
// is published (on the job thread, before its end-of-run block) and kept in
// step with the plate list by the ink editor, so a status poll never walks
// the film.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/plates/separation.h"
#include "host/host_state.h"

// Film pixels of cov[0..n) at 128 or more; runs on the parallel-for and
// gives the same count at any thread count.
int64_t count_covered(const uint8_t* cov, int64_t n);

// counts becomes one figure per plate of r, in plate-list order; a plate's
// bytes past W2 * H2 do not count, missing ones count as 0.
void count_plate_coverage(const SeparationResult* r, GrowArray<int64_t>& counts);

// Recounts h.plate_cover when it does not hold one figure per plate of the
// current result (a result set without the job runner, as in tests).
void ensure_plate_cover(HostState& h);

// Film pixels of the current result (W2 * H2), 0 for an empty or oversize
// film (more than fits a GrowArray).
int64_t film_pixels(const SeparationResult* r);
