// Image filters of the plate builder, each one pass over a whole image run
// as a parallel_for body over the range its comment names (rows or
// columns), with its arguments in a context record. The caller owns every
// buffer, picks radii and tables and orders the passes. Sizes are int32
// with w, h >= 1; offsets are computed in 64 bits. Every body writes only
// its own rows (or columns) of its destination and reads only buffers that
// nothing writes during the pass.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"

// Range-weighted smoothing along rows (horizontal 1) or columns (0), one
// item per image row. A neighbour within +-r counts when it is inside the
// image and its alpha in `alpha_rgba` is above 249; its weight is
// table[|dR| + |dG| + |dB|] (766 entries, source colours). The destination
// RGB is the weighted mean rounded half up, or the source colour when no
// neighbour counts or r < 0. Source and destination must differ.
struct SmoothPassCtx {
    const uint8_t* src;  // source pixels, `bpp` bytes each (3 or 4), R G B first
    int32_t bpp;
    int32_t w, h;
    int32_t r;
    int32_t horizontal;
    const uint8_t* alpha_rgba;  // RGBA image whose alpha gates the neighbours
    const float* table;         // 766 weights
    uint8_t* dst;               // RGB, 3 bytes per pixel
};
void smooth_pass_rgba(void* ctx, int32_t begin, int32_t end);
// The same pass on a 3-byte source (`bpp` is not read).
void smooth_pass_rgb(void* ctx, int32_t begin, int32_t end);

// Radius from which smooth_image_pass counts the colours of each window.
constexpr int32_t kCountedRadius = 64;

// The whole pass on parallel_for, the same bytes as the bodies above. Below
// kCountedRadius it runs them over the rows. From it, each window's opaque
// colours are counted as it slides along its line, and a window of few
// colours is worked out from its counts, in time that does not grow with r;
// lines are cut into stretches, so a thin image runs on every processor.
void smooth_image_pass(const SmoothPassCtx& c);

// Box mean of a byte plane, in place, along rows then columns, on the
// calling thread: out = (sum + r) div (2r + 1) over x - r .. x + r with the
// edge values repeated. `scratch` holds w * h bytes. r < 1 leaves the plane.
void box_blur_u8(uint8_t* plane, int32_t w, int32_t h, int32_t r, uint8_t* scratch);

// Square dilation with a (2r + 1) window clipped to the image, through
// running sums: dilate_rows_worker (items: rows) counts the set (non-zero)
// mask pixels within +-r along each row into row_sums (saturating at
// 65535); dilate_cols_worker (items: columns) sets dst to 1 where a
// non-zero row sum lies within +-r along the column, else 0. r < 0 reads
// as 0, which copies the mask as 0/1.
struct SquareDilateCtx {
    const uint8_t* mask;
    int32_t w, h;
    int32_t r;
    uint16_t* row_sums;  // w * h
    uint8_t* dst;        // 0/1 mask
};
void dilate_rows_worker(void* ctx, int32_t begin, int32_t end);
void dilate_cols_worker(void* ctx, int32_t begin, int32_t end);

// Edge snapping, items: rows. For each pixel at least two pixels inside the
// border, of the eight opposite pairs on the ring of its 5 x 5 window the
// pair with the largest squared RGB distance (the earlier on ties) is
// taken; when it exceeds 1599 and the pixel lies near the segment between
// the two ends (da + db <= 1.15 D, min(da, db) >= 0.2 D), the destination
// pixel takes the colour of the nearer end (A on a tie). Reads only `src`.
struct SnapEdgesCtx {
    const uint8_t* src;  // RGB, a frozen copy
    int32_t w, h;
    uint8_t* dst;  // RGB
};
void snap_edges_worker(void* ctx, int32_t begin, int32_t end);

// Zero-padded box mean of a float plane, sum / (2r + 1) over i - r .. i + r
// with a running sum in double: box_blur_rows_f32 (items: rows) and
// box_blur_cols_f32 (items: columns).
struct BoxBlurF32Ctx {
    const float* src;
    int32_t w, h;
    int32_t r;
    float* dst;
};
void box_blur_rows_f32(void* ctx, int32_t begin, int32_t end);
void box_blur_cols_f32(void* ctx, int32_t begin, int32_t end);

// Binary majority filter, items: rows. dst = 1 where strictly more than
// half of the (2r + 1) square window, clipped to the image, is set.
struct MajorityCtx {
    const int32_t* integral;  // (w + 1) x (h + 1), stride w + 1
    int32_t w, h;
    int32_t r;
    uint8_t* dst;  // 0/1
};
void majority_mask_worker(void* ctx, int32_t begin, int32_t end);

// The integral image of a mask (non-zero counts 1): (w + 1) x (h + 1)
// 32-bit sums, first row and column 0. False, with `out` empty, when the
// size does not fit. Row and column sums run on parallel_for.
bool build_integral_image(const uint8_t* mask, int32_t w, int32_t h, GrowArray<int32_t>& out);
