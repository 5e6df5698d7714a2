/*
 * Shrinks an RGBA image by picking one source pixel for each output pixel, and applies this to the
 * job's pixels to fill the preview held in HostState.
 */
#include "host/preview_image.h"

#include <cstring>

void downscale_nearest_rgba(const uint8_t* src, int64_t src_len, int32_t width, int32_t height,
                            int32_t max_side, GrowArray<uint8_t>& out, int32_t* out_w, int32_t* out_h) {
    int64_t w = width, hh = height;
    if (w < 1 || hh < 1 || src_len < w * hh * 4) {
        grow_free(out);
        *out_w = *out_h = 0;
        return;
    }
    int64_t pw = w, ph = hh;
    int64_t m = w > hh ? w : hh;
    if (m > max_side) {
        // With max_side 1600, 3200 x 1000 becomes 1600 x 500; 4000 x 1 would give height 0, hence
        // the floor of 1.
        pw = w * max_side / m;
        ph = hh * max_side / m;
        if (pw < 1) pw = 1;
        if (ph < 1) ph = 1;
    }
    grow_resize(out, static_cast<int32_t>(pw * ph * 4));
    for (int64_t y = 0; y < ph; ++y) {
        // As y is at most ph - 1, sy stays below hh.
        int64_t sy = y * hh / ph;
        for (int64_t x = 0; x < pw; ++x) {
            int64_t sx = x * w / pw;
            std::memcpy(out.data + (y * pw + x) * 4, src + (sy * w + sx) * 4, 4);
        }
    }
    *out_w = static_cast<int32_t>(pw);
    *out_h = static_cast<int32_t>(ph);
}

void make_preview(HostState& h) {
    downscale_nearest_rgba(h.job_pixels.data, h.job_pixels.len, h.job_w, h.job_h, kPreviewSide, h.preview,
                           &h.preview_w, &h.preview_h);
}
