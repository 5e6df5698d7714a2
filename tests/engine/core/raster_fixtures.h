// Small generated planes and masks for the raster tests, and a helper that
// runs a kernel at one thread and at every thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/parallel.h"

namespace fixtures {

// Deterministic generator (64-bit LCG, high bits): fixtures never use
// unseeded random data.
struct Lcg {
    uint64_t s;
    explicit Lcg(uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * float(next() % 100000) / 100000.0f; }
};

inline std::vector<float> random_plane(int32_t w, int32_t h, uint64_t seed, float lo = 0, float hi = 255) {
    Lcg g(seed);
    std::vector<float> p(size_t(w) * h);
    for (float& v : p) v = g.uniform(lo, hi);
    return p;
}

// A mask with bytes `on` at about `percent` of the pixels, 0 elsewhere.
inline std::vector<uint8_t> random_mask(int32_t w, int32_t h, uint64_t seed, int percent, uint8_t on = 1) {
    Lcg g(seed);
    std::vector<uint8_t> m(size_t(w) * h);
    for (uint8_t& v : m) v = (g.next() % 100) < uint32_t(percent) ? on : 0;
    return m;
}

// A mask from rows of text: '#' is `on`, anything else 0.
inline std::vector<uint8_t> mask_from_text(const std::vector<const char*>& rows, uint8_t on = 255) {
    std::vector<uint8_t> m;
    for (const char* r : rows)
        for (const char* c = r; *c; ++c) m.push_back(*c == '#' ? on : 0);
    return m;
}

// Runs f() at one thread and at all threads (16, the cap); returns both
// results. f must return a vector of trivially copyable values.
template <typename F>
auto at_one_and_all_threads(F&& f) {
    parallel_set_thread_count(1);
    auto one = f();
    parallel_set_thread_count(16);
    auto all = f();
    parallel_set_thread_count(0);
    return std::make_pair(one, all);
}

template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace fixtures
