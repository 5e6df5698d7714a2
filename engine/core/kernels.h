// Low-level raster kernels on float planes and byte masks.
//
// Planes are w*h 32-bit floats and masks w*h bytes, row-major, top row
// first. Every kernel takes w, h >= 1 with w*h at most INT32_MAX (the size
// of a GrowArray); any other size makes it return without touching its
// buffers. Offsets inside the planes are computed in 64 bits.
//
// - blur_121: [1 2 1]/4 along rows, then along columns, edges clamped.
// - max_filter_square: grey-level maximum over the (2r+1)^2 window, clipped
//   to the image (van Herk/Gil-Werman on rows, a direct running maximum on
//   columns). r <= 0 copies.
// - max_filter_disk: maximum over the disk dx^2 + dy^2 <= r^2 clipped to the
//   image. r <= 0 copies.
// - binary_disk_morph: 0/1 dilation (dilate = 1) or erosion (dilate = 0) of
//   the mask (set where non-zero) by the same disk; positions outside the
//   image are not looked at, so the border does not erode. A negative radius
//   fills 0 (dilate) or 1 (erode).
//
// Aliasing: blur_121 and the square filters (maximum, minimum, closing)
// allow dst == src (the scratch plane must differ from both);
// max_filter_disk and binary_disk_morph need dst distinct from src. A radius larger than the image behaves as
// the window clipped to the image (every pixel sees the whole row/column/image).
//
// The first four run their row passes on parallel_for; each output row has
// one writer and the result is the same bytes at any thread count.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/core/parallel.h"
#include "engine/core/raster_size.h"

// Whether the processor runs AVX instructions (the kernels' wider forms,
// which give the same bytes as their plain ones).
bool cpu_has_avx();

void blur_121(const float* src, int32_t w, int32_t h, float* scratch, float* dst);
void max_filter_square(const float* src, int32_t w, int32_t h, int32_t r, float* scratch, float* dst);
// Grey-level minimum over the same window: the maximum filter of -src,
// negated back (negation is exact, so this is the true minimum).
void min_filter_square(const float* src, int32_t w, int32_t h, int32_t r, float* scratch, float* dst);
// Grey-level closing with a (2r+1)^2 window: the minimum of the maxima.
void closing_square(const float* src, int32_t w, int32_t h, int32_t r, float* scratch, float* dst);
void max_filter_disk(const float* src, int32_t w, int32_t h, int32_t r, float* dst);
void binary_disk_morph(const uint8_t* src, int32_t w, int32_t h, int32_t r, uint8_t dilate, uint8_t* dst);

// Half-width of the disk of radius r at row offset dy: the largest k >= 0
// with dy^2 + k^2 <= r^2 (k(0) = r, k(+-r) = 0; -1 when |dy| > r).
int32_t disk_half_width(int32_t r, int32_t dy);

// Runs f(i) for every pixel index i of a w x h raster, its rows split over
// parallel_for. f must write only pixel i's own outputs.
template <typename F>
void parallel_pixels(int32_t w, int32_t h, F&& f) {
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        for (int64_t i = int64_t(b) * w, end = int64_t(e) * w; i < end; ++i) f(i);
    });
}

// Copies (or zeroes) a w x h raster of T by rows on parallel_for, so the
// first touch of freshly allocated memory is spread over the workers.
template <typename T>
void parallel_copy(T* dst, const T* src, int32_t w, int32_t h) {
    parallel_for_each(h, [&](int32_t b, int32_t e) {
        const size_t off = static_cast<size_t>(int64_t(b) * w), len = static_cast<size_t>(int64_t(e - b) * w);
        if (src)
            std::memcpy(dst + off, src + off, len * sizeof(T));
        else
            std::memset(static_cast<void*>(dst + off), 0, len * sizeof(T));
    });
}
