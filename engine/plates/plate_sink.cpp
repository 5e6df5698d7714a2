/*
 * Builds a named Plate from a palette index and its coverage bytes and hands it to the result's
 * plate list. Both emit functions start from named_plate, which fills in index, swatch and name;
 * they differ in whether a finished coverage array is taken over or alpha is extracted from an
 * RGBA raster in parallel. The name is assembled piece by piece in a fixed buffer.
 */
#include "engine/plates/plate_sink.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "engine/core/kernels.h"
#include "engine/core/spot_inks.h"

namespace {

constexpr size_t kNameMax = 95;

// Appends as much of `text` as fits in 95 characters.
void append(char* out, const char* text) {
    size_t have = std::strlen(out), add = std::strlen(text);
    if (have >= kNameMax) return;
    // With 90 characters held and 10 to add, 5 are copied; the terminator lands at index 95 at
    // most, hence the 96-byte buffer.
    if (add > kNameMax - have) add = kNameMax - have;
    std::memcpy(out + have, text, add);
    out[have + add] = 0;
}

// Beyond this CIEDE2000 difference a nearest spot ink is only an approximation.
constexpr double kApproxSpotDifference = 6;

}  // namespace

void make_plate_name(const PaletteAnalysis* analysis, int32_t k, char* out) {
    // append finds its position with strlen, so the buffer must be terminated first.
    out[0] = 0;
    if (k == kPlateLineArt) {
        append(out, "Ink Black Lineart");
        return;
    }
    Rgb c{0, 0, 0};
    if (analysis && k >= 0 && k < analysis->palette.len) c = analysis->palette.data[k];
    append(out, "Ink ");
    const char* ink =
        analysis && k >= 0 && k < analysis->ink_names.len ? analysis->ink_names.data[k] : nullptr;
    char buf[48];
    if (ink) {
        append(out, ink);
    } else {
        std::snprintf(buf, sizeof buf, "%d", k);
        append(out, buf);
    }
    // The masks keep two digits per channel: 300 would print as 2C.
    std::snprintf(buf, sizeof buf, " #%02X%02X%02X", c.r & 255, c.g & 255, c.b & 255);
    append(out, buf);
    append(out, " ~");
    if (const char* basic = basic_ink_name(c)) {
        append(out, basic);
        return;
    }
    char spot[40];
    spot[0] = 0;
    const double d = nearest_spot_ink(c, spot, sizeof spot);
    append(out, spot);
    if (d > kApproxSpotDifference) append(out, " (approx.)");
}

namespace {

// A plate of palette entry k with its swatch and name, no coverage yet.
Plate named_plate(const PlateSinkContext* ctx, int32_t k) {
    Plate plate{};
    plate.k = k;
    if (ctx->analysis && k >= 0 && k < ctx->analysis->palette.len) {
        const Rgb c = ctx->analysis->palette.data[k];
        plate.r = c.r, plate.g = c.g, plate.b = c.b;
    }
    make_plate_name(ctx->analysis, k, plate.name);
    return plate;
}

}  // namespace

void emit_plate_coverage(void* context, int32_t k, GrowArray<uint8_t>& coverage) {
    auto* ctx = static_cast<PlateSinkContext*>(context);
    Plate plate = named_plate(ctx, k);
    plate.coverage = coverage;
    // Clearing the caller's array leaves the plate as sole owner of the bytes.
    coverage = GrowArray<uint8_t>{};
    plate_list_push(ctx->result->plates, plate);
}

void emit_plate(void* context, int32_t k, const uint8_t* rgba, int32_t width, int32_t height) {
    auto* ctx = static_cast<PlateSinkContext*>(context);
    Plate plate = named_plate(ctx, k);
    const int64_t n = int64_t(width) * height;
    // A missing or unusable raster still yields a plate, with empty coverage. The 64-bit count
    // matters: 50000 x 50000 exceeds int32_t.
    if (rgba && width > 0 && height > 0 && array_size_ok(n)) {
        grow_reserve(plate.coverage, static_cast<int32_t>(n));
        // Length is set before the bytes exist; the row bands below are disjoint and together
        // write every one.
        plate.coverage.len = static_cast<int32_t>(n);
        uint8_t* cov = plate.coverage.data;
        parallel_for_each(height, [&](int32_t b, int32_t e) {
            const int64_t begin = int64_t(b) * width, end = int64_t(e) * width;
            if constexpr (std::endian::native == std::endian::little) {
                // The fourth byte of each pixel is the top byte of its word.
                for (int64_t i = begin; i < end; ++i) {
                    uint32_t px;
                    // Bytes 10 20 30 FF load as 0xFF302010, so the shift leaves FF; memcpy needs
                    // no alignment.
                    std::memcpy(&px, rgba + i * 4, 4);
                    cov[i] = static_cast<uint8_t>(px >> 24);
                }
            } else {
                for (int64_t i = begin; i < end; ++i) cov[i] = rgba[i * 4 + 3];
            }
        });
    }
    plate_list_push(ctx->result->plates, plate);
}
