// Golden whole runs: a hash of everything a run hands over (film size and
// scale, every plate's index, swatch, name, coverage and colour bytes, the
// warnings and the error), checked at 1 and 16 threads, so that any change
// of output is seen.
//
// A row is one line: a name, an artwork, the settings on top of the host's
// start values, and the expected hash. To add a row, write it with hash 0,
// run the test, and copy the hash the failure prints (after checking that
// the new output is the one wanted). A suite of its own in another file of
// the same folder uses INKRA_GOLDEN_RUNS(Name, table).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/plates/separation.h"

struct GoldenArtwork {
    int32_t w, h;
    std::vector<uint8_t> rgba;  // w * h * 4 bytes, straight-alpha RGBA8
};

struct GoldenRun {
    const char* name;               // test name: letters, digits and '_'
    const GoldenArtwork& (*art)();  // the artwork (made once, kept)
    void (*adjust)(RunSettings&);   // applied to init_host_run_settings
    uint64_t hash;                  // hash_run_output of the expected result
};

// FNV-1a (64-bit) over the result's output in a fixed order.
uint64_t hash_run_output(const SeparationResult& r);

// Runs the row at `threads` threads and returns the hash (0 on a failed
// run is not special: the error text is hashed too).
uint64_t golden_run_hash(const GoldenRun& row, int32_t threads);

// Shared artworks: the sample artwork as tests/fixtures/sample-artwork.png
// holds it (1200 x 1200), and the generated fixtures of raster_test_support.h.
const GoldenArtwork& sample_artwork_1200();
const GoldenArtwork& mixed_200x150();
const GoldenArtwork& mixed_97x211();
const GoldenArtwork& flat_orange_64();
const GoldenArtwork& half_transparent_120x90();

// Test output names the row, not its bytes.
inline void PrintTo(const GoldenRun& r, std::ostream* os) { *os << r.name; }

class GoldenRunTest : public ::testing::TestWithParam<GoldenRun> {};

inline std::string golden_run_name(const ::testing::TestParamInfo<GoldenRun>& i) { return i.param.name; }

#define INKRA_GOLDEN_RUNS(prefix, table) \
    INSTANTIATE_TEST_SUITE_P(prefix, GoldenRunTest, ::testing::ValuesIn(table), golden_run_name)
