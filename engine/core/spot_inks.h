// The named spot-ink library: the embedded table "spot-inks.txt" of
// name:RRGGBB records separated by "|", looked up by CIEDE2000, and the two
// plain ink names "Black" and "White".
//
// The parsed table is built on the first nearest_spot_ink of the process,
// once and thread-safely (the job thread's plate naming and the UI thread's
// colour edits may both be first), and never freed.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"

// CIEDE2000 colour difference with kL = kC = kH = 1.
double delta_e2000(const Lab& x, const Lab& y);

// The CIEDE2000 difference from `c` to the nearest table entry (positive
// infinity for an empty table). When `out` is not null and n > 0, writes
// "PMS " and the entry's name, at most n - 1 characters, NUL-terminated.
double nearest_spot_ink(Rgb c, char* out, int32_t n);

// "Black" (L* < 16, chroma < 8), "White" (L* > 95, chroma < 5) or null.
const char* basic_ink_name(Rgb c);

// One parsed row of the table.
struct SpotInkRow {
    char name[24];
    double L, a, b;
};

// Parses records in the table's format, appending to `rows` (used for the
// embedded table; exposed for tests of the record format).
void parse_spot_ink_table(const char* text, int64_t len, GrowArray<SpotInkRow>& rows);

// The process-wide parsed table (built on first call).
const GrowArray<SpotInkRow>& spot_ink_table();
