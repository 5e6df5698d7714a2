// Plate hand-over and naming: the plate builder's callback that turns each
// emitted RGBA raster into a named Plate of the result, and the plate names.
//
// A name is "Ink " + the standard-ink name (or the palette index) + " #" +
// RRGGBB + " ~" + "Black"/"White" or the nearest spot ink, with " (approx.)"
// when that ink is more than 6 CIEDE2000 away; the line-art plate is "Ink
// Black Lineart". Names are cut at 95 characters.
#pragma once

#include <cstdint>

#include "engine/palette/palette_analysis.h"
#include "engine/plates/separation.h"

struct PlateSinkContext {
    SeparationResult* result;
    PaletteAnalysis* analysis;
};

// A PlateCallback: swatch from palette entry k, name, coverage = the
// raster's alpha bytes; pushed onto the result's plate list.
void emit_plate(void* context, int32_t k, const uint8_t* rgba, int32_t width, int32_t height);

// What emit_plate does for a raster whose alpha is `coverage` (colour where
// the byte is not 0), without the raster: the plate takes the array over
// and `coverage` is left empty. For paths that hold each plate as its
// coverage bytes and see that their callback is emit_plate.
void emit_plate_coverage(void* context, int32_t k, GrowArray<uint8_t>& coverage);

// The plate name for palette index k (kPlateLineArt for the line-art plate)
// into out (96 bytes of room).
void make_plate_name(const PaletteAnalysis* analysis, int32_t k, char* out);
