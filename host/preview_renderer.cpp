#include "host/preview_renderer.h"

#include <cmath>
#include <cstring>

#include "engine/core/byte_words.h"
#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "host/plate_coverage.h"
#include "host/text_fields.h"

namespace {

constexpr char kOctets[] = "application/octet-stream";
constexpr int32_t kMapPlates = 31;    // plates 0..30 can appear in the layer map
constexpr uint8_t kFabric = 0xFF;     // layer-map value of the bare fabric
constexpr int32_t kFabricEntry = 32;  // the fabric's entry in the colour table
constexpr int32_t kMaxSide = 4096;    // output width and height: 1..4096
constexpr int32_t kMaxLevels = 14;
constexpr int32_t kMinLevelSide = 96;   // a level is reduced again while at least this big
constexpr int64_t kMapChunk = 1 << 16;  // film pixels per parallel item of the map build
constexpr int64_t kMapBlock = 1 << 12;  // film pixels per entry of the plates' presence table

struct Tables {
    uint16_t to_linear[256];
    uint8_t to_srgb[4096];
};

Tables make_tables() {
    Tables t{};
    for (int32_t v = 0; v < 256; ++v)
        t.to_linear[v] = static_cast<uint16_t>(257.0 * srgb_to_linear255(v) + 0.5);
    for (int32_t k = 0; k < 4096; ++k)
        t.to_srgb[k] = static_cast<uint8_t>(linear255_to_srgb(255.0 * k / 4095.0) + 0.5);
    return t;
}

const Tables& tables() {
    static const Tables t = make_tables();  // built once, thread-safely
    return t;
}

// floor(v) limited to 0..hi (hi >= 0); NaN gives 0.
int32_t floor_clamped(double v, int32_t hi) {
    if (!(v > 0)) return 0;
    if (v >= hi) return hi;
    return static_cast<int32_t>(v);
}

// The low 8 bits of v cut toward zero (two's complement for negative
// values); 0 for a non-finite value.
int32_t low_byte(double v) {
    if (!std::isfinite(v)) return 0;
    double m = std::fmod(std::trunc(v), 256.0);
    if (m < 0) m += 256;
    return static_cast<int32_t>(m);
}

struct ViewRequest {
    double vx, vy, vw, vh;
    int32_t ow, oh;
    uint32_t mask;
    int32_t fr, fg, fb;
};

ViewRequest parse_request(const HostState& h, const char* path) {
    ViewRequest q{0, 0, double(h.job_w), double(h.job_h), 512, 512, 0x7FFFFFFFu, 255, 255, 255};
    double v;
    if (query_number(path, "vx", &v)) q.vx = v;
    if (query_number(path, "vy", &v)) q.vy = v;
    if (query_number(path, "vw", &v)) q.vw = v;
    if (query_number(path, "vh", &v)) q.vh = v;
    if (query_number(path, "ow", &v)) q.ow = static_cast<int32_t>(cut_clamped(v, 1, kMaxSide));
    if (query_number(path, "oh", &v)) q.oh = static_cast<int32_t>(cut_clamped(v, 1, kMaxSide));
    if (query_number(path, "mask", &v)) q.mask = static_cast<uint32_t>(cut_clamped(v, 0, 0xFFFFFFFFLL));
    if (query_number(path, "fr", &v)) q.fr = low_byte(v);
    if (query_number(path, "fg", &v)) q.fg = low_byte(v);
    if (query_number(path, "fb", &v)) q.fb = low_byte(v);
    return q;
}

// What the samplers read: the layer map, a colour per map value (entry
// 0xFF the fabric) and the per-pixel RGB of plates that have it.
struct Film {
    const uint8_t* map;
    int32_t w2, h2;
    int32_t colour[256][3];
    const uint8_t* rgb[256];  // null: the plate's swatch
    bool any_rgb;
    const uint16_t* to_linear;
};

inline void add_film_pixel(const Film& f, int64_t p, int32_t* sum) {
    uint8_t m = f.map[p];
    if (f.any_rgb && f.rgb[m]) {
        const uint8_t* c = f.rgb[m] + 3 * p;
        sum[0] += f.to_linear[c[0]];
        sum[1] += f.to_linear[c[1]];
        sum[2] += f.to_linear[c[2]];
        return;
    }
    sum[0] += f.colour[m][0];
    sum[1] += f.colour[m][1];
    sum[2] += f.colour[m][2];
}

// One block [p, e) of plate i: when `apply`, i is written wherever its
// coverage is 128 or more, eight bytes at a time. True when any pixel of
// the block is 128 or more.
bool map_block(uint8_t* map, const uint8_t* src, int64_t p, int64_t e, uint8_t i, bool apply) {
    const uint64_t index = byte_word::kLow * i;
    uint64_t any = 0;
    for (; p + 8 <= e; p += 8) {
        const uint64_t cv = byte_word::load(src + p);
        const uint64_t high = cv & byte_word::kHigh;
        any |= high;
        if (apply && high) {
            const uint64_t sel = byte_word::bit_bytes(cv, 7);  // 0xFF where the coverage is 128 or more
            byte_word::store(map + p, (byte_word::load(map + p) & ~sel) | (index & sel));
        }
    }
    for (; p < e; ++p) {
        if (src[p] < 128) continue;
        any = 1;
        if (apply) map[p] = i;
    }
    return any != 0;
}

// Layer map: fabric everywhere, then each visible plate in list order over
// the pixels where its coverage is 128 or more. The first build after a
// change of the plates reads every plate and notes, per block of
// kMapBlock film pixels, which plates have any such pixel there; later
// builds for other masks skip the blocks a plate leaves bare.
void build_layer_map(HostState& h, const SeparationResult* r, uint32_t mask, int64_t n) {
    grow_reserve(h.layer_map, static_cast<int32_t>(n));
    h.layer_map.len = static_cast<int32_t>(n);
    uint8_t* map = h.layer_map.data;
    const int32_t plates = r->plates.len < kMapPlates ? r->plates.len : kMapPlates;
    const int64_t blocks = (n + kMapBlock - 1) / kMapBlock;
    const int32_t table = static_cast<int32_t>(blocks * plates);
    const bool known = h.map_blocks_generation == h.plates_generation && h.map_blocks.len == table;
    if (!known) {
        grow_reserve(h.map_blocks, table);
        h.map_blocks.len = table;
    }
    uint8_t* present = h.map_blocks.data;
    const int32_t chunks = static_cast<int32_t>((n + kMapChunk - 1) / kMapChunk);
    parallel_for_each(chunks, [&](int32_t cb, int32_t ce) {
        for (int32_t c = cb; c < ce; ++c) {
            const int64_t lo = c * kMapChunk, hi = lo + kMapChunk < n ? lo + kMapChunk : n;
            std::memset(map + lo, kFabric, static_cast<size_t>(hi - lo));
            for (int32_t i = 0; i < plates; ++i) {
                const bool visible = mask >> i & 1u;
                if (known && !visible) continue;
                const GrowArray<uint8_t>& cov = r->plates.data[i].coverage;
                const int64_t e = hi < cov.len ? hi : cov.len;
                for (int64_t b = lo / kMapBlock; b * kMapBlock < hi; ++b) {
                    uint8_t& flag = present[i * blocks + b];
                    if (known && !flag) continue;
                    const int64_t bl = b * kMapBlock, bh = bl + kMapBlock < e ? bl + kMapBlock : e;
                    const bool any =
                        bl < bh && map_block(map, cov.data, bl, bh, static_cast<uint8_t>(i), visible);
                    if (!known) flag = any;
                }
            }
        }
    });
    h.map_blocks_generation = h.plates_generation;
    h.layer_map_valid = 1;
    h.layer_map_mask = mask;
    h.layer_map_generation = h.plates_generation;
    ++h.layer_map_builds;
}

bool same_key(const ViewKey& a, const ViewKey& b) {
    return a.mask == b.mask && a.plates == b.plates && a.film_width == b.film_width &&
           a.film_height == b.film_height && a.generation == b.generation &&
           std::memcmp(a.colours, b.colours, sizeof a.colours) == 0;
}

void set_level_size(ViewLevel& l, int32_t w, int32_t hgt) {
    l.width = w;
    l.height = hgt;
    int32_t len = w * hgt * 3;
    grow_reserve(l.rgb, len);
    l.rgb.len = len;
}

// Level 0: the mean of each 4x4 block of film pixels (fewer at the right
// and bottom edges), rounded: (sum + c/2) / c. A whole block of one map
// value without per-pixel RGB is that value's colour, the rounded mean of
// 16 equal values.
void build_level0(ViewLevel& l, const Film& f) {
    const int32_t lw = (f.w2 + 3) / 4, lh = (f.h2 + 3) / 4, w2 = f.w2;
    set_level_size(l, lw, lh);
    uint16_t* out = l.rgb.data;
    parallel_for_each(lh, [&](int32_t yb, int32_t ye) {
        for (int32_t cy = yb; cy < ye; ++cy) {
            const int32_t y0 = 4 * cy, rows = f.h2 - y0 < 4 ? f.h2 - y0 : 4;
            const uint8_t* m0 = f.map + int64_t(y0) * w2;
            uint16_t* o = out + size_t(cy) * lw * 3;
            for (int32_t cx = 0; cx < lw; ++cx, o += 3) {
                const int32_t x0 = 4 * cx, cols = w2 - x0 < 4 ? w2 - x0 : 4;
                if (rows == 4 && cols == 4) {
                    uint32_t a, b, c, d;
                    std::memcpy(&a, m0 + x0, 4);
                    std::memcpy(&b, m0 + w2 + x0, 4);
                    std::memcpy(&c, m0 + 2 * w2 + x0, 4);
                    std::memcpy(&d, m0 + 3 * w2 + x0, 4);
                    const uint8_t v = static_cast<uint8_t>(a);
                    if (a == b && a == c && a == d && a == 0x01010101u * v && !f.rgb[v]) {
                        for (int32_t ch = 0; ch < 3; ++ch) o[ch] = static_cast<uint16_t>(f.colour[v][ch]);
                        continue;
                    }
                }
                int32_t sum[3] = {0, 0, 0};
                for (int32_t dy = 0; dy < rows; ++dy)
                    for (int32_t dx = 0; dx < cols; ++dx)
                        add_film_pixel(f, int64_t(y0 + dy) * w2 + x0 + dx, sum);
                const int32_t n = rows * cols;
                for (int32_t ch = 0; ch < 3; ++ch) o[ch] = static_cast<uint16_t>((sum[ch] + n / 2) / n);
            }
        }
    });
}

// Level i from level i - 1: the rounded mean of the up to four pixels
// (2x .. 2x+1, 2y .. 2y+1) inside the finer level.
void build_level(ViewLevel& l, const ViewLevel& fine) {
    int32_t lw = (fine.width + 1) / 2, lh = (fine.height + 1) / 2;
    set_level_size(l, lw, lh);
    const uint16_t* src = fine.rgb.data;
    uint16_t* out = l.rgb.data;
    int32_t fw = fine.width, fh = fine.height;
    parallel_for_each(lh, [&](int32_t yb, int32_t ye) {
        for (int32_t y = yb; y < ye; ++y) {
            int32_t rows = 2 * y + 1 < fh ? 2 : 1;
            for (int32_t x = 0; x < lw; ++x) {
                int32_t cols = 2 * x + 1 < fw ? 2 : 1;
                int32_t c = rows * cols;
                for (int32_t ch = 0; ch < 3; ++ch) {
                    int32_t s = 0;
                    for (int32_t dy = 0; dy < rows; ++dy)
                        for (int32_t dx = 0; dx < cols; ++dx)
                            s += src[(size_t(2 * y + dy) * fw + 2 * x + dx) * 3 + ch];
                    out[(size_t(y) * lw + x) * 3 + ch] = static_cast<uint16_t>((s + c / 2) / c);
                }
            }
        }
    });
}

void build_pyramid(ViewCache& v, const Film& f) {
    build_level0(v.levels[0], f);
    int32_t count = 1;
    while (count < kMaxLevels && v.levels[count - 1].width >= kMinLevelSide &&
           v.levels[count - 1].height >= kMinLevelSide) {
        build_level(v.levels[count], v.levels[count - 1]);
        ++count;
    }
    v.level_count = count;
}

// Sample positions of one axis: pos(i, (k + 0.5) / n) floored and limited
// to 0..hi, for i in 0..count-1 and k in 0..n-1.
template <typename Pos>
GrowArray<int32_t> sample_positions(int32_t count, int32_t n, int32_t hi, Pos pos) {
    GrowArray<int32_t> out = grow_zeroed<int32_t>(count * n);
    for (int32_t i = 0; i < count; ++i)
        for (int32_t k = 0; k < n; ++k) out.data[i * n + k] = floor_clamped(pos(i, (k + 0.5) / n), hi);
    return out;
}

// One output row: each pixel the mean of its N x N samples through `pixel`,
// then to sRGB. N is a template parameter so the division is by a constant.
template <int32_t N, typename Pixel>
void render_row(uint8_t* out, int32_t ow, const int32_t* cols, const int32_t* rows, const uint8_t* to_srgb,
                Pixel pixel) {
    for (int32_t x = 0; x < ow; ++x) {
        int32_t sum[3] = {0, 0, 0};
        for (int32_t ky = 0; ky < N; ++ky)
            for (int32_t kx = 0; kx < N; ++kx) pixel(rows[ky], cols[x * N + kx], sum);
        for (int32_t ch = 0; ch < 3; ++ch) {
            int32_t v = sum[ch] / (N * N);
            out[4 * x + ch] = to_srgb[(v > 65535 ? 65535 : v) >> 4];
        }
        out[4 * x + 3] = 255;
    }
}

template <typename Pixel>
void render_rows(uint8_t* out, int32_t ow, int32_t oh, int32_t n, const int32_t* cols, const int32_t* rows,
                 Pixel pixel) {
    const uint8_t* to_srgb = tables().to_srgb;
    parallel_for_each(oh, [&](int32_t yb, int32_t ye) {
        for (int32_t y = yb; y < ye; ++y) {
            uint8_t* o = out + size_t(y) * ow * 4;
            const int32_t* r = rows + size_t(y) * n;
            if (n == 1) render_row<1>(o, ow, cols, r, to_srgb, pixel);
            if (n == 2) render_row<2>(o, ow, cols, r, to_srgb, pixel);
            if (n == 3) render_row<3>(o, ow, cols, r, to_srgb, pixel);
            if (n == 4) render_row<4>(o, ow, cols, r, to_srgb, pixel);
        }
    });
}

int32_t samples_per_axis(double s) { return static_cast<int32_t>(cut_clamped(s + 0.999, 1, 4)); }

// The pyramid's cache key: the mask, the film's sizes and generation, and
// the view's colours, linear: the plates' swatches (low 8 bits) and the
// fabric.
ViewKey view_key(const HostState& h, const SeparationResult* r, const ViewRequest& q) {
    const Tables& t = tables();
    const int32_t np = r->plates.len;
    ViewKey key{};
    key.mask = q.mask;
    key.plates = np;
    key.film_width = r->film_width;
    key.film_height = r->film_height;
    key.generation = h.plates_generation;
    for (int32_t i = 0; i < np && i < 32; ++i) {
        const Plate& p = r->plates.data[i];
        key.colours[i][0] = t.to_linear[p.r & 255];
        key.colours[i][1] = t.to_linear[p.g & 255];
        key.colours[i][2] = t.to_linear[p.b & 255];
    }
    key.colours[kFabricEntry][0] = t.to_linear[q.fr];
    key.colours[kFabricEntry][1] = t.to_linear[q.fg];
    key.colours[kFabricEntry][2] = t.to_linear[q.fb];
    return key;
}

// The film as the samplers read it: the layer map, the colour of each map
// value (its plate's swatch, else the fabric) and the raster layers' own
// colours where a plate has them for every film pixel.
void describe_film(Film& f, const HostState& h, const SeparationResult* r, const ViewKey& key, int64_t n) {
    const int32_t np = r->plates.len;
    f.map = h.layer_map.data;
    f.w2 = r->film_width;
    f.h2 = r->film_height;
    f.to_linear = tables().to_linear;
    for (int32_t m = 0; m < 256; ++m) {
        int32_t e = m < kMapPlates && m < np ? m : kFabricEntry;
        for (int32_t ch = 0; ch < 3; ++ch) f.colour[m][ch] = key.colours[e][ch];
    }
    for (int32_t i = 0; i < np && i < kMapPlates; ++i) {
        const GrowArray<uint8_t>& rgb = r->plates.data[i].rgb;
        if (rgb.data && rgb.len / 3 >= n) {
            f.rgb[i] = rgb.data;
            f.any_rgb = true;
        }
    }
}

// A view of at most 4 film pixels per output pixel (s): sampled from the
// film itself. F: film pixels per job pixel.
void render_direct(uint8_t* out, const ViewRequest& q, const Film& f, double F, double s) {
    int32_t ns = samples_per_axis(s);
    GrowArray<int32_t> cols = sample_positions(
        q.ow, ns, f.w2 - 1, [&](int32_t x, double o) { return ((x + o) * (q.vw / q.ow) + q.vx) * F; });
    GrowArray<int32_t> rows = sample_positions(
        q.oh, ns, f.h2 - 1, [&](int32_t y, double o) { return ((y + o) * (q.vh / q.oh) + q.vy) * F; });
    render_rows(out, q.ow, q.oh, ns, cols.data, rows.data,
                [&f](int32_t y, int32_t x, int32_t* sum) { add_film_pixel(f, int64_t(y) * f.w2 + x, sum); });
    grow_free(cols);
    grow_free(rows);
}

// A wider view: sampled from the pyramid level whose factor is the largest
// power-of-two multiple of 4 not above s, the pyramid rebuilt first when
// its key changed.
void render_from_pyramid(HostState& h, const ViewRequest& q, const Film& f, const ViewKey& key, double F,
                         double s) {
    ViewCache& v = h.pyramid;
    if (v.level_count == 0 || !same_key(v.key, key)) {
        build_pyramid(v, f);
        v.key = key;
        ++h.pyramid_builds;
    }
    int32_t level = 0;
    double factor = 4;
    while (level + 1 < v.level_count && factor * 2 <= s) {
        ++level;
        factor *= 2;
    }
    const ViewLevel& l = v.levels[level];
    const double s2 = s / factor;
    int32_t ns = samples_per_axis(s2);
    GrowArray<int32_t> cols = sample_positions(
        q.ow, ns, l.width - 1, [&](int32_t x, double o) { return (x + o) * s2 + q.vx * F / factor; });
    GrowArray<int32_t> rows = sample_positions(q.oh, ns, l.height - 1, [&](int32_t y, double o) {
        return (y + o) * (q.vh / q.oh) * F / factor + q.vy * F / factor;
    });
    const uint16_t* px = l.rgb.data;
    const int32_t lw = l.width;
    render_rows(h.view_out.data, q.ow, q.oh, ns, cols.data, rows.data,
                [px, lw](int32_t y, int32_t x, int32_t* sum) {
                    const uint16_t* c = px + (size_t(y) * lw + x) * 3;
                    sum[0] += c[0];
                    sum[1] += c[1];
                    sum[2] += c[2];
                });
    grow_free(cols);
    grow_free(rows);
}

}  // namespace

const uint16_t* view_to_linear() { return tables().to_linear; }
const uint8_t* view_to_srgb() { return tables().to_srgb; }

void render_view(HostState& h, ApiResponse* out, const char* path) {
    ViewRequest q = parse_request(h, path ? path : "");
    int32_t bytes = q.ow * q.oh * 4;
    grow_reserve(h.view_out, bytes);
    h.view_out.len = bytes;
    out->content_type = kOctets;
    out->body = h.view_out.data;
    out->length = static_cast<uint64_t>(bytes);

    const SeparationResult* r = served_result(h);
    int64_t n = film_pixels(r);
    if (!r || n == 0) {
        std::memset(h.view_out.data, 0, static_cast<size_t>(bytes));
        return;
    }
    if (!h.layer_map_valid || h.layer_map_mask != q.mask || h.layer_map_generation != h.plates_generation ||
        h.layer_map.len != n)
        build_layer_map(h, r, q.mask, n);

    const ViewKey key = view_key(h, r, q);
    Film f{};
    describe_film(f, h, r, key, n);
    const double F = r->scale;
    const double s = (q.vw / q.ow) * F;
    if (s <= 4)
        render_direct(h.view_out.data, q, f, F, s);
    else
        render_from_pyramid(h, q, f, key, F, s);
}
