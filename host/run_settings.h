// The user settings of a run as the page sends them: a query of key=value
// fields (run?bg=0&cm=30&...), each parsed with query_number.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/core/settings.h"

// The start values (init_run_settings, init_host_run_settings) live with the
// record in engine/core/settings.h.

// Writes every field whose key the text carries, by the page's rules (angle
// snaps to 22.5 or 45, mode 2 is raster, knock 0..100 and mesh 20..200 or
// unchanged, ubd/ubc percents become fractions, flags are "not zero"). hw and
// tiff receive the two host flags of the same keys; either may be null, and
// its key is then ignored. A null or empty text changes nothing.
void parse_run_settings(RunSettings* s, uint8_t* hw, uint8_t* tiff, const char* text);

// The keys of the page's run request, in the page's order. The host-only
// keys (tiff, hw) set the host's two flags rather than a run setting.
struct RunKey {
    const char* name;
    bool host_only;
};
extern const RunKey kRunKeys[];
extern const int32_t kRunKeyCount;

// True when name is one of the keys (the host-only ones only when asked).
bool is_run_key(const char* name, bool with_host_keys);

// Appends the keys separated by single spaces ("bg cm inks ..."), the
// host-only ones only when asked; no terminator.
void append_run_key_list(GrowArray<uint8_t>& out, bool with_host_keys);
