// Ink assignment: the rules of the plate builder that turn colours into
// entries or inks.
//
// Entries: 0 is the shirt, entry e (1..n) the palette entry of ink e - 1 of
// the ink list (n <= 254, so an entry fits a byte and 255 means "none").
// The composite colour of an image pixel is the artwork's smoothed colour S
// laid over the shirt in linear light: shirt (1 - a) + lin(S) a per channel,
// a = min(1, A / 250) (kFullCoverAlpha), A the artwork's alpha; its Lab is that of the linear
// colour. CIE76 is the Euclidean Lab distance; the hue difference of two
// colours is sqrt(max(0, da^2 + db^2 - dC^2)), dC their chroma difference.
//
// simplify_neutral_mix runs on the caller's thread. Every other routine is a
// ParallelBody over image rows, film rows or labels: it reads shared buffers
// (never one it writes) and writes only the cells of its own range, so the
// bytes do not depend on how parallel_for splits the range.
#pragma once

#include <cstdint>

#include "engine/core/colour.h"
#include "engine/core/grow_array.h"
#include "engine/core/settings.h"

constexpr int32_t kMaxInkEntries = 255;  // the shirt and at most 254 inks
constexpr uint8_t kNoEntry = 255;

// The colours of the entries (shirt and inks in list order).
struct EntryColours {
    int32_t count;  // n + 1
    Rgb rgb[kMaxInkEntries];
    double lin[kMaxInkEntries][3];  // srgb_to_linear255 per channel
    Lab lab[kMaxInkEntries];        // srgb_to_lab of rgb
    double Y[kMaxInkEntries];       // luminance of lin
    double chroma[kMaxInkEntries];  // sqrt(a^2 + b^2) of lab
};

// Fills the entries from the palette (entry 0 the shirt) and the ink list;
// n is clamped to 0..254.
void make_entry_colours(const Rgb* palette, const int32_t* ink_list, int32_t n, EntryColours* out);

// The artwork alpha from which a pixel covers the shirt fully; below it the
// cover is A / kFullCoverAlpha. The last few alpha steps count as opaque, so
// the near-opaque pixels that soft edges and resampling leave inside solid
// art print solid.
constexpr int32_t kFullCoverAlpha = 250;

// The hue penalty of the colour mixes applies only to entries of at least
// this chroma (CIE Lab): a nearer-neutral entry's hue angle says little.
constexpr double kHueChromaMin = 15;

// The composite colour in linear light (three doubles) of a pixel of smoothed
// colour `s` (3 bytes) and artwork alpha A over the shirt's linear colour.
inline void composite_linear(const double* shirt_lin, const uint8_t* s, int32_t A, double* out) {
    const double a = A >= kFullCoverAlpha ? 1.0 : A / double(kFullCoverAlpha);
    for (int c = 0; c < 3; ++c) out[c] = shirt_lin[c] * (1 - a) + srgb_to_linear255(s[c]) * a;
}
inline Lab composite_lab(const double* shirt_lin, const uint8_t* s, int32_t A) {
    double lin[3];
    composite_linear(shirt_lin, s, A, lin);
    return linear255_to_lab(lin[0], lin[1], lin[2]);
}

// Hue difference of two Lab colours (0 when the radicand is not positive).
double lab_hue_difference(const Lab& x, const Lab& y);

// The key of a smoothed colour (3 bytes) with the artwork's alpha: the
// whole input of the per-colour answers below.
inline uint32_t colour_key(const uint8_t* s, int32_t A) {
    return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(A & 255) << 24;
}

// A direct-mapped memo of a pure function of a colour key, one per worker
// call: a smoothed image repeats its colours, so most pixels find their
// answer here instead of working it out again. A slot keeps its full key, so
// an answer is only ever reused for the same key.
template <typename V>
class ColourMemo {
  public:
    ColourMemo() {
        keys_ = grow_filled<uint64_t>(kSlots, ~uint64_t(0));
        values_ = grow_zeroed<V>(kSlots);
    }
    ~ColourMemo() {
        grow_free(keys_);
        grow_free(values_);
    }
    ColourMemo(const ColourMemo&) = delete;
    ColourMemo& operator=(const ColourMemo&) = delete;
    template <typename F>
    const V& get(uint32_t key, F&& make) {
        const uint32_t slot = (key * 2654435761u) >> (32 - kBits);
        if (keys_.data[slot] != key) {
            values_.data[slot] = make();
            keys_.data[slot] = key;
        }
        return values_.data[slot];
    }

  private:
    static constexpr int kBits = 12;
    static constexpr int32_t kSlots = 1 << kBits;
    GrowArray<uint64_t> keys_;
    GrowArray<V> values_;
};

// ---- simplify_neutral_mix ----------------------------------------------
// On a dark shirt (shirt L* below 50), a near-grey mix (chroma of the mixed
// colour at most 8) of two or more inks is replaced by a tint of the single
// ink whose shirt-to-ink segment passes nearest to the mixed colour, when
// that nearest point lies strictly less than 6 (CIE76) away. The weights are
// indexed by palette index; the inks are those of the list.
struct NeutralMixContext {
    uint8_t dark_shirt;
    int32_t n;
    const int32_t* ink_list;       // palette indices, n entries
    const double* linear_palette;  // 3 doubles per palette entry; entry 0 the shirt
};
void simplify_neutral_mix(const NeutralMixContext* ctx, float* weights);

// ---- nearest_palette_worker (items: image rows) --------------------------
// Stores the Lab of every pixel of S in `lab` (3 floats per pixel). For a
// pixel with artwork alpha above 249 and a sample, the nearest entry with a
// CIE76 distance below settings nearest_entry_limit goes to `nearest`
// (the first on ties); other pixels keep what `nearest` holds (255).
struct NearestPaletteCtx {
    int32_t w, h;
    const uint8_t* S;             // RGB, w x h
    const uint8_t* rgba;          // the artwork (alpha)
    const int32_t* sample_index;  // per pixel, -1 for none
    const EntryColours* entries;
    double limit;      // nearest_entry_limit
    float* lab;        // out: 3 floats per pixel
    uint8_t* nearest;  // out: entry or 255
};
void nearest_palette_worker(void* ctx, int32_t begin, int32_t end);
// One colour's part of it: its Lab (3 floats) and its nearest entry (255
// for none), whatever its alpha and sample.
struct NearestAnswer {
    float lab[3];
    uint8_t nearest;
};
NearestAnswer nearest_palette_colour(const EntryColours& E, double limit, const uint8_t* s);

// ---- assign_ink_worker (items: image rows) -------------------------------
// The entry of each pixel that has an inked sample, no background and no line
// art: the least cost assign_lightness_weight |dL| + |d(a, b)| over the
// candidates (a chromatic pixel never takes a neutral entry, a near-grey
// pixel only a neutral one within 25 L*), else the least cost without the
// near-grey rule, else 0. Other pixels keep 255.
struct AssignInkCtx {
    int32_t w, h;
    const int32_t* sample_index;  // the spread sample index map
    const uint8_t* inked;         // per sample
    const uint8_t* background;    // per pixel, or null
    const uint8_t* line_art;      // line-art RGBA, or null
    const uint8_t* S;
    const uint8_t* rgba;
    const EntryColours* entries;
    const EngineSettings* settings;
    uint8_t* assignment;  // out: entry or 255
};
void assign_ink_worker(void* ctx, int32_t begin, int32_t end);
// The entry of one pixel that takes one (the cost rule above).
uint8_t assign_ink_colour(const EntryColours& E, const EngineSettings* st, const uint8_t* s, int32_t A);

// ---- mode_filter_worker (items: image rows) ------------------------------
// Each pixel whose value in `src` is not 255 takes the most frequent value
// (255 not counted) of the (2r + 1)^2 window of `src` clipped to the image;
// its own value wins every tie, and the lowest entry wins among the others.
// Pixels of value 255 keep 255. `src` and `dst` must differ.
struct ModeFilterCtx {
    int32_t w, h;
    int32_t r;
    int32_t entries;     // values are 0..entries - 1 or 255
    const uint8_t* src;  // a copy of the assignment
    uint8_t* dst;
};
void mode_filter_worker(void* ctx, int32_t begin, int32_t end);

// ---- warm_tone_mask_worker (items: image rows) ---------------------------
// 1 where a pixel with an entry has a skin-like composite colour: hue in
// [skin_hue_low, skin_hue_high] with chroma 6..45 and L* 30..92, or hue in
// (skin_hue_high, 82] with chroma 6..25 and L* 75..94; else 0.
struct WarmToneCtx {
    int32_t w, h;
    const uint8_t* assignment;
    const uint8_t* S;
    const uint8_t* rgba;
    const double* shirt_lin;
    double hue_low, hue_high;
    uint8_t* mask;  // out: 0/1
};
void warm_tone_mask_worker(void* ctx, int32_t begin, int32_t end);
// The mask bit of one pixel with an entry.
uint8_t warm_tone_colour(const double* shirt_lin, double hue_low, double hue_high, const uint8_t* s,
                         int32_t A);

// ---- blend_partner_worker (items: labels) --------------------------------
// A label is one 4-connected region of equal entry. Its colour samples are
// seven floats {linear R, G, B, Y, L*, a*, b*} of composite colours, kept in
// one shared array at [first, first + count).
struct InkLabel {
    int32_t entry;
    int32_t pixels;
    double edges, misses;
    int32_t sample_first, sample_count;
    int32_t darker, lighter;  // partner entries, -1 for none
    uint8_t no_blend;
};
constexpr int32_t kLabelSampleFloats = 7;

// For each label, the darker and the lighter partner entry (or -1) whose
// linear blend with the label's entry best explains the samples on that side
// of its luminance, and the no-blend flag (a large mean hue residual, or
// partner_ratio edges > misses).
struct BlendPartnerCtx {
    InkLabel* labels;
    const float* samples;
    const EntryColours* entries;
    const EngineSettings* settings;
};
void blend_partner_worker(void* ctx, int32_t begin, int32_t end);

// ---- remove_isolated_worker (items: film rows) ---------------------------
// An inner film pixel with at most two of its 8 neighbours equal to it takes
// the most frequent other neighbour value (the first to reach the highest
// count; 255 included). Border pixels, pixels of the gap mask and pixels
// under line art (film line-art alpha >= 128) keep their value: what the
// line-art rules gave them (the absorbing ink, or no ink on a dark shirt)
// stays. `src` and `dst` must differ. dst holds a copy of src, or with
// whole_rows set it may hold anything: every pixel of the rows is written.
struct RemoveIsolatedCtx {
    int32_t W2, H2;
    const uint8_t* src;             // a copy of the film index map
    const uint8_t* gap_mask;        // film, or null
    const uint8_t* line_art_alpha;  // film, or null
    uint8_t* dst;
    uint8_t whole_rows = 0;
};
void remove_isolated_worker(void* ctx, int32_t begin, int32_t end);
