// The plain form of the connected components, kept as the tests' reference
// for the run labeller (component_runs.h): a stack walk over the
// 4-connected components of a byte mask.
//
// A pixel belongs to a component when its byte is at least `min_value`.
// Components are found in row-major order of their first pixel and filled
// through the caller's stack (w*h int32 entries: each pixel is pushed at most
// once, since it is marked visited when pushed). For each component the
// first `record_cap` pixels taken off the stack are recorded in `pixels`
// (reused for every component), and its size, bounding box and largest byte
// are tracked; then `done(stats, pixels)` is called, which may clear bytes of
// that component (never of another one: they are not connected to it).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "engine/core/byte_words.h"
#include "engine/core/components.h"
#include "engine/core/grow_array.h"
#include "engine/core/kernels.h"

struct ComponentStats {
    int64_t size;
    int32_t min_x, max_x, min_y, max_y;
    uint8_t max_value;
};

template <typename Done>
void walk_components(uint8_t* mask, int32_t w, int32_t h, uint8_t min_value, int32_t* stack,
                     int64_t record_cap, Done&& done) {
    const int64_t count = int64_t(w) * h;
    uint8_t* visited = static_cast<uint8_t*>(checked_malloc(static_cast<size_t>(count)));
    parallel_copy<uint8_t>(visited, nullptr, w, h);
    GrowArray<int32_t> pixels{};
    for (int64_t start = 0; start < count; ++start) {
        // Zero bytes never belong to a component (min_value >= 1): most of a
        // mask is skipped eight bytes at a time.
        if (min_value > 0 && (start & 7) == 0 && start + 8 <= count && byte_word::load(mask + start) == 0) {
            start += 7;
            continue;
        }
        if (visited[start] || mask[start] < min_value) continue;
        ComponentStats st{.size = 0, .min_x = w, .max_x = -1, .min_y = h, .max_y = -1, .max_value = 0};
        pixels.len = 0;
        int64_t top = 0;
        stack[top++] = static_cast<int32_t>(start);
        visited[start] = 1;
        while (top > 0) {
            const int32_t i = stack[--top];
            int32_t x, y;
            pixel_xy(i, w, x, y);
            if (st.size < record_cap) grow_push(pixels, i);
            ++st.size;
            if (x < st.min_x) st.min_x = x;
            if (x > st.max_x) st.max_x = x;
            if (y < st.min_y) st.min_y = y;
            if (y > st.max_y) st.max_y = y;
            if (mask[i] > st.max_value) st.max_value = mask[i];
            int32_t nb[4];
            neighbours4(i, x, y, w, h, nb);
            for (int32_t j : nb) {
                if (j < 0 || visited[j] || mask[j] < min_value) continue;
                visited[j] = 1;
                stack[top++] = j;
            }
        }
        done(static_cast<const ComponentStats&>(st), static_cast<const GrowArray<int32_t>&>(pixels));
    }
    grow_free(pixels);
    std::free(visited);
}
