/*
 * Turns a whole run into one number and compares it with the number stored in its row. A row's
 * artwork and settings go through a fresh run, the result is fed field by field into a running
 * hash, and the parameterised test repeats this at two thread counts. The artworks are built on
 * first use and shared by the rows that name them.
 */
#include "tests/engine/plates/golden_runs.h"

#include <cstdio>
#include <cstring>

#include "engine/core/parallel.h"
#include "tests/engine/plates/raster_test_support.h"
#include "tests/sanitizers.h"
#include "tools/sample_artwork.h"

namespace {

struct Fnv {
    uint64_t h = 14695981039346656037ull;
    void bytes(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) {
            // XOR before multiply is what makes this FNV-1a; swapping the two lines would change
            // every hash. The multiply wraps modulo 2^64.
            h ^= p[i];
            h *= 1099511628211ull;
        }
    }
    void i32(int32_t v) { bytes(&v, sizeof v); }
    // The length goes in first, so "ab" then "c" differs from "a" then "bc". A null pointer hashes
    // like an empty string: length 0 and no bytes read.
    void text(const char* s) {
        size_t n = s ? std::strlen(s) : 0;
        i32(static_cast<int32_t>(n));
        bytes(s, n);
    }
};

GoldenArtwork make_art(int32_t w, int32_t h, std::vector<uint8_t> px) {
    return GoldenArtwork{w, h, std::move(px)};
}

}  // namespace

// The order of the fields is part of the hash: moving, adding or dropping one invalidates the
// stored hashes, even if the output is the same.
uint64_t hash_run_output(const SeparationResult& r) {
    Fnv f;
    f.i32(r.ok);
    f.text(r.error);
    f.i32(r.film_width);
    f.i32(r.film_height);
    f.i32(r.scale);
    f.i32(r.plates.len);
    for (int32_t i = 0; i < r.plates.len; ++i) {
        const Plate& p = r.plates.data[i];
        f.i32(p.k);
        f.i32(p.r);
        f.i32(p.g);
        f.i32(p.b);
        f.text(p.name);
        f.i32(p.coverage.len);
        f.bytes(p.coverage.data, static_cast<size_t>(p.coverage.len));
        f.i32(p.rgb.len);
        f.bytes(p.rgb.data, static_cast<size_t>(p.rgb.len));
    }
    f.i32(r.warning_list.len);
    for (int32_t i = 0; i < r.warning_list.len; ++i) f.text(r.warning_list.data[i]);
    return f.h;
}

uint64_t golden_run_hash(const GoldenRun& row, int32_t threads) {
    const GoldenArtwork& a = row.art();
    RasterRun run;
    init_host_run_settings(&run.settings->run);
    // The start values must come first, as adjust sets only the fields its row changes.
    row.adjust(run.settings->run);
    parallel_set_thread_count(threads);
    uint64_t h = hash_run_output(run.run(a.rgba, a.w, a.h, false));
    // The thread count outlives this call, so it is put back to 0 for whatever runs next.
    parallel_set_thread_count(0);
    return h;
}

// Rows hold this function's address, so the pixels are not made while the tables are set up, and
// the test can recognise the artwork by comparing pointers.
const GoldenArtwork& sample_artwork_1200() {
    static const GoldenArtwork a = make_art(1200, 1200, sample_artwork::make(1200));
    return a;
}
const GoldenArtwork& mixed_200x150() {
    static const GoldenArtwork a = make_art(200, 150, mixed_image(200, 150));
    return a;
}
const GoldenArtwork& mixed_97x211() {
    static const GoldenArtwork a = make_art(97, 211, mixed_image(97, 211));
    return a;
}
const GoldenArtwork& flat_orange_64() {
    static const GoldenArtwork a = make_art(64, 64, flat_image(64, 64, 240, 120, 20, 255));
    return a;
}
const GoldenArtwork& half_transparent_120x90() {
    static const GoldenArtwork a = make_art(120, 90, flat_image(120, 90, 30, 60, 200, 128));
    return a;
}

TEST_P(GoldenRunTest, SameOutputAtOneAndSixteenThreads) {
    const GoldenRun& row = GetParam();
    // TSan needs the thread-count equality, which the small rows show; the
    // large ones are checked in the plain and ASan builds.
    if (kThreadSanitizer && row.art == sample_artwork_1200) GTEST_SKIP() << "large artwork: not under TSan";
    // A mismatch does not stop the loop: the same wrong hash twice means the output changed, two
    // different ones mean it depends on the thread count.
    for (int32_t threads : {1, 16}) {
        uint64_t got = golden_run_hash(row, threads);
        char text[32];
        std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(got));
        EXPECT_EQ(got, row.hash) << row.name << " at " << threads << " threads hashes to " << text;
    }
}
