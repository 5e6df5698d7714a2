// Line-art detection: the dark, nearly neutral strokes of an artwork
// (outlines, hatching, lettering) as a black RGBA layer whose alpha is the
// line-art coverage.
//
// The artwork is straight-alpha RGBA (w*h*4 bytes). Luminance is taken with
// every channel composited over white; strokes are found by an edge test
// (grey-level closing depth of the lightly blurred luminance, two passes),
// helped by a dark-valley test near bright areas, cleaned of specks and
// short pieces, grown geodesically into the weak edge mask and turned into
// a soft alpha. The optional area mask (w*h bytes, 0 = outside the
// printable area) keeps everything outside it at alpha 0.
//
// Masks inside: near-neutral, candidate, strong, weak and the seed are 0/1;
// the picked mask is 0/255; the alpha plane is 0..255. The blurs, maximum
// filters and dilations run on parallel_for inside the kernels, the
// per-pixel loops on the calling thread; the output is the same bytes at
// any thread count. Everything is allocated per call and freed before it
// returns; only the layer's array belongs to the caller.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"

struct LineArtParams {
    double max_stroke_luminance;  // a stroke candidate has luminance at most this
    double max_channel_spread;    // near-neutral: max - min of the composited channels at most this
    double bright_level;          // blurred luminance from which the surround counts as bright
    uint8_t pass1_from_record;    // 1: pass 1 takes the five values below; 0: the fixed 6, 115, 145, 36, 18
    double pass1_radius, pass1_min_closing, pass1_max_luminance, pass1_strong_depth, pass1_weak_depth;
    double pass2_radius, pass2_min_closing, pass2_max_luminance, pass2_strong_depth, pass2_weak_depth;
    int32_t coarse_closing_steps;   // read only by the dark-shirt coarse colour mask
    int32_t coarse_dilation_steps;  // likewise
};

// rgba: 4*w*h bytes, R = G = B = 0 and alpha the coverage; present is 1
// once the detector has run (also when it found nothing), 0 when zeroed.
struct LineArtLayer {
    GrowArray<uint8_t> rgba;
    uint8_t present;
};

// The planes one edge-test pass works on (all w*h): the blurred luminance
// L08 and the near-neutral mask (read), the strong and weak masks (0/1,
// only ever set), and two work planes and a scratch plane.
struct LineArtPlanes {
    int32_t w, h;
    const float* l08;
    const uint8_t* neutral;
    uint8_t* strong;
    uint8_t* weak;
    float* work1;
    float* work2;
    float* scratch;
};

void line_art_params_dark(LineArtParams& p);
// The light-shirt set (the first edge-test pass uses its fixed values).
void line_art_params_light(LineArtParams& p);

// Fills the layer (its array is reused). An invalid size (see kernels.h,
// and 4*w*h within a GrowArray) leaves the layer empty with present 0.
void detect_line_art(const LineArtParams& params, const uint8_t* rgba, int32_t w, int32_t h,
                     const uint8_t* area_mask, LineArtLayer& layer);

// One pass of the edge test: closing = grey-level closing of L08 with a
// (2k+1)-square window (k = radius truncated), depth = closing - L08; at
// each near-neutral pixel with closing >= min_closing and L08 <=
// max_luminance, strong is set where depth >= strong_depth and weak where
// depth >= weak_depth.
void line_art_edge_test(const LineArtPlanes& planes, double radius, double min_closing, double max_luminance,
                        double strong_depth, double weak_depth);

void free_line_art_layer(LineArtLayer& layer);
