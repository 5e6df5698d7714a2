/*
 * Finds the pixels whose colour stands out from the shirt and derives one 0/1 mask per radius from
 * them. A colour difference plane is blurred, thresholded and cleared of specks, with an optional
 * step that brings back fine detail beside strongly different areas. The working mask holds 0 or
 * 255 until it is turned into unit, the 0/1 form the radius filters read. Every radius starts from
 * that same unit mask, so growths and shrinkings do not build on one another.
 */
#include "engine/palette/print_area_mask.h"

#include <algorithm>
#include <cstring>

#include "engine/core/kernels.h"
#include "engine/core/mask_filters.h"
#include "engine/core/parallel.h"
#include "engine/palette/ink_solver.h"

namespace {

constexpr double kCoreDifference = 30.0;  // ΔE76 of a strongly different area
constexpr int32_t kCoreMinSpeck = 12;
constexpr int32_t kCoreGrowSteps = 3;

// 255 where the plane is above the threshold, else 0; rows on parallel_for.
void threshold_mask(const float* plane, int32_t w, int32_t h, double threshold, uint8_t* mask) {
    parallel_pixels(w, h, [&](int64_t i) { mask[i] = plane[i] > threshold ? 255 : 0; });
}

}  // namespace

void free_mask_list(MaskList* list) {
    // The items go first, since freeing the list gives up the only handles to them.
    for (int32_t i = 0; i < list->len; ++i) grow_free(list->data[i]);
    grow_free(*list);
}

void print_area_mask(const EngineSettings* e, const uint8_t* rgba, int32_t w, int32_t h, Rgb shirt,
                     const int32_t* radii, int32_t radius_count, MaskList* out, uint8_t keep_core) {
    free_mask_list(out);
    if (!radii || radius_count < 0) radius_count = 0;
    const int64_t count = rgba ? raster_pixel_count(w, h) : 0;
    if (count < 1) {
        for (int32_t i = 0; i < radius_count; ++i) grow_push(*out, GrowArray<uint8_t>{});
        return;
    }
    const int32_t n = static_cast<int32_t>(count);

    // Difference plane: CIE76 from the shirt of each pixel composited over it.
    const ColorRecord shirt_rec = make_color_record(shirt);
    GrowArray<float> diff = grow_zeroed<float>(n);
    GrowArray<float> blurred = grow_zeroed<float>(n);
    GrowArray<float> scratch = grow_zeroed<float>(n);
    parallel_for_each(h, [&](int32_t begin, int32_t end) {
        // Artwork is mostly runs of one colour: a pixel equal to the one
        // before it reuses its difference (the same bytes give the same value).
        uint32_t last = 0;
        float last_diff = 0.0f;
        // A flag marks the start of each chunk because any 32-bit value, 0 included, can be a real
        // pixel.
        bool have_last = false;
        for (int64_t i = static_cast<int64_t>(begin) * w; i < static_cast<int64_t>(end) * w; ++i) {
            uint32_t key;
            // memcpy reads the four bytes without an alignment demand; the key is only tested for
            // equality, so byte order does not matter.
            std::memcpy(&key, rgba + 4 * i, 4);
            if (!have_last || key != last) {
                double px[3];
                composite_over_shirt(rgba + 4 * i, shirt, px);
                last_diff = static_cast<float>(delta_e76(srgb_to_lab(px[0], px[1], px[2]), shirt_rec));
                last = key;
                have_last = true;
            }
            diff.data[i] = last_diff;
        }
    });
    blur_121(diff.data, w, h, scratch.data, blurred.data);

    GrowArray<uint8_t> mask = byte_array_zeroed(n);
    threshold_mask(blurred.data, w, h, e->print_area_threshold, mask.data);
    const int32_t min_speck = e->print_area_min_speck;
    if (min_speck > 0) {
        if (!keep_core) {
            remove_small_specks(mask.data, w, h, min_speck);
        } else {
            // Kept from before the clean-up, as it is the only record of which removed pixels had
            // passed the print threshold.
            GrowArray<uint8_t> before = byte_array_copy(mask);
            remove_small_specks(mask.data, w, h, min_speck);
            GrowArray<uint8_t> core = byte_array_zeroed(n);
            threshold_mask(blurred.data, w, h, kCoreDifference, core.data);
            remove_small_specks(core.data, w, h, kCoreMinSpeck);
            parallel_pixels(w, h, [&](int64_t i) { core.data[i] = core.data[i] ? 1 : 0; });
            dilate_mask(core.data, w, h, kCoreGrowSteps, core.data);
            parallel_pixels(w, h, [&](int64_t i) {
                // The grown core also covers bare shirt around it; testing before as well restores
                // only pixels that had passed the threshold.
                if (core.data[i] && before.data[i]) mask.data[i] = 255;
            });
            grow_free(core);
            grow_free(before);
        }
    }

    // A radius past w + h reaches every pixel already; larger ones only cost time.
    const int32_t reach = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(w) + h, INT32_MAX));
    GrowArray<uint8_t> unit = byte_array_zeroed(n);
    parallel_pixels(w, h, [&](int64_t i) { unit.data[i] = mask.data[i] ? 1 : 0; });
    for (int32_t k = 0; k < radius_count; ++k) {
        const int32_t r = radii[k];
        GrowArray<uint8_t> item = byte_array_zeroed(n);
        if (r == 0) {
            // The square of radius 0 is the pixel itself.
            parallel_copy(item.data, unit.data, w, h);
        } else if (r > 0) {
            dilate_square(unit.data, w, h, std::min(r, reach), item.data);
        } else {
            // Compared before negating, because the lowest int32_t has no positive counterpart.
            // With reach 500, r = −20 gives 20 and r = −900 gives 500.
            const int32_t radius = r < -reach ? reach : -r;
            binary_disk_morph(unit.data, w, h, radius, 0, item.data);
        }
        // The list takes over the item, which is why it is not freed with the working arrays
        // below.
        grow_push(*out, item);
    }
    grow_free(unit);
    grow_free(mask);
    grow_free(scratch);
    grow_free(blurred);
    grow_free(diff);
}
