// The preview renderer against a plain serial renderer written straight from
// its rules (layer map, colours, direct sampling, the pyramid and its level
// choice), byte for byte at several zooms and thread counts, and the
// caches' rebuilds.
#include "host/preview_renderer.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/colour.h"
#include "engine/core/parallel.h"
#include "host/page_router.h"
#include "tests/host/host_test_support.h"

namespace {

// Positions and sizes are in job units, which the result's scale turns into film pixels; ow and oh
// are output pixels. Bit i of mask shows plate i, and fr, fg, fb are the fabric colour, which
// reference_view needs in 0..255 because it does not cut them.
struct Query {
    double vx, vy, vw, vh;
    int32_t ow, oh;
    uint32_t mask;
    int32_t fr, fg, fb;
};

std::string query_path(const Query& q) {
    // 17 significant digits bring a double back exactly, so the route samples at the very
    // positions reference_view computes with.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "view?vx=%.17g&vy=%.17g&vw=%.17g&vh=%.17g&ow=%d&oh=%d&mask=%u&fr=%d&fg=%d&fb=%d", q.vx,
                  q.vy, q.vw, q.vh, q.ow, q.oh, q.mask, q.fr, q.fg, q.fb);
    std::string s = buf;
    for (char& c : s)
        if (c == '+') c = '0';  // "%g" exponents never appear for these values
    return s;
}

// 257 * 255 = 65535, so the 0..255 linear scale fills 16 bits; the 0.5 rounds to nearest.
uint16_t ref_linear(int32_t v) { return static_cast<uint16_t>(257.0 * srgb_to_linear255(v) + 0.5); }
// k is a 12-bit linear value, 0..4095: a 16-bit one shifted right by 4, as finish does.
uint8_t ref_srgb(int32_t k) { return static_cast<uint8_t>(linear255_to_srgb(255.0 * k / 4095.0) + 0.5); }

// Linear 16-bit values, three per pixel, row after row without padding.
struct RefLevel {
    int32_t w, h;
    std::vector<uint16_t> rgb;
};

// The range is tested while the value is still a double, so a position such as 1e300 gives hi
// instead of overflowing the cast.
int32_t clampi(double v, int32_t hi) {
    double f = std::floor(v);
    if (f < 0) return 0;
    if (f > hi) return hi;
    return static_cast<int32_t>(f);
}

// The renderer's rules, one step at a time, serial and without caches.
std::vector<uint8_t> reference_view(const SeparationResult& r, const Query& q,
                                    int32_t* level_used = nullptr) {
    // The answer is RGBA bytes; level_used gets -1 for direct sampling, else the index of the
    // pyramid level.
    const int32_t W2 = r.film_width, H2 = r.film_height, np = r.plates.len;
    const int64_t n = int64_t(W2) * H2;
    const double F = r.scale;
    // 32 stands for bare fabric. Plates are drawn in list order and overwrite each other, so the
    // last visible one with coverage of at least 128 keeps the pixel.
    std::vector<int32_t> map(size_t(n), 32);
    // Plates from index 31 on are never drawn, even when bit 31 of the mask is set.
    for (int32_t i = 0; i < np && i < 31; ++i) {
        if (!(q.mask >> i & 1)) continue;
        const Plate& p = r.plates.data[i];
        for (int64_t k = 0; k < n && k < p.coverage.len; ++k)
            if (p.coverage.data[k] >= 128) map[size_t(k)] = i;
    }
    // Rows 0 to 31 are plate swatches and row 32 is the fabric, so a map value indexes the table
    // directly.
    int32_t table[33][3] = {};
    for (int32_t i = 0; i < np && i < 32; ++i) {
        const Plate& p = r.plates.data[i];
        table[i][0] = ref_linear(p.r & 255), table[i][1] = ref_linear(p.g & 255),
        table[i][2] = ref_linear(p.b & 255);
    }
    table[32][0] = ref_linear(q.fr), table[32][1] = ref_linear(q.fg), table[32][2] = ref_linear(q.fb);
    // A plate's own RGB is used only when it spans the whole film; one that is even a byte short
    // shows the swatch everywhere.
    auto film = [&](int64_t p, int32_t ch) -> int32_t {
        int32_t m = map[size_t(p)];
        if (m < 32 && r.plates.data[m].rgb.len >= 3 * n)
            return ref_linear(r.plates.data[m].rgb.data[3 * p + ch]);
        return table[m][ch];
    };
    std::vector<uint8_t> out(size_t(q.ow) * q.oh * 4);
    // Film pixels per output pixel, taken from the width alone: 250 units over 200 pixels at scale
    // 2 give 2.5. It decides the path, the level and the sample count for both axes.
    const double s = (q.vw / q.ow) * F;
    // Averages ns * ns samples in linear light, then drops to 12 bits for the sRGB step. At most
    // 16 * 65535 is summed, which fits an int32_t.
    auto finish = [&](size_t o, const int32_t* sum, int32_t ns) {
        for (int32_t ch = 0; ch < 3; ++ch) {
            int32_t v = sum[ch] / (ns * ns);
            out[o + ch] = ref_srgb((v > 65535 ? 65535 : v) >> 4);
        }
        out[o + 3] = 255;
    };
    if (s <= 4) {
        // Rounds s up to a sample count from 1 to 4: 2.5 gives 3 and 4 gives 4, while a view of
        // width 0 has s 0 and still takes one sample.
        int32_t ns = static_cast<int32_t>(std::min(4.0, std::max(1.0, std::trunc(s + 0.999))));
        for (int32_t y = 0; y < q.oh; ++y)
            for (int32_t x = 0; x < q.ow; ++x) {
                int32_t sum[3] = {0, 0, 0};
                for (int32_t ky = 0; ky < ns; ++ky)
                    for (int32_t kx = 0; kx < ns; ++kx) {
                        // Each sample sits at the centre of its cell in the output pixel. With vx
                        // 10.3, 100 units over 200 pixels and ns 1, pixel 0 reads (0.5 * 0.5 +
                        // 10.3) * 2 = 21.1, so film column 21.
                        int32_t fx = clampi(((x + (kx + 0.5) / ns) * (q.vw / q.ow) + q.vx) * F, W2 - 1);
                        int32_t fy = clampi(((y + (ky + 0.5) / ns) * (q.vh / q.oh) + q.vy) * F, H2 - 1);
                        for (int32_t ch = 0; ch < 3; ++ch) sum[ch] += film(int64_t(fy) * W2 + fx, ch);
                    }
                finish((size_t(y) * q.ow + x) * 4, sum, ns);
            }
        if (level_used) *level_used = -1;
        return out;
    }
    std::vector<RefLevel> levels(1);
    // This reference points into the vector, and the push_back below may move its storage, so l0
    // must not be used once further levels are added.
    RefLevel& l0 = levels[0];
    // Each pixel of level 0 averages a 4 x 4 block of film; rounding up keeps a partial block at
    // the right and bottom edges.
    l0.w = (W2 + 3) / 4, l0.h = (H2 + 3) / 4;
    l0.rgb.resize(size_t(l0.w) * l0.h * 3);
    for (int32_t cy = 0; cy < l0.h; ++cy)
        for (int32_t cx = 0; cx < l0.w; ++cx)
            for (int32_t ch = 0; ch < 3; ++ch) {
                // c counts the film pixels really inside the block, so edge blocks are not
                // darkened by missing ones; adding c / 2 rounds the mean to nearest.
                int32_t sum = 0, c = 0;
                for (int32_t y = 4 * cy; y < std::min(4 * cy + 4, H2); ++y)
                    for (int32_t x = 4 * cx; x < std::min(4 * cx + 4, W2); ++x, ++c)
                        sum += film(int64_t(y) * W2 + x, ch);
                l0.rgb[(size_t(cy) * l0.w + cx) * 3 + ch] = static_cast<uint16_t>((sum + c / 2) / c);
            }
    // Halving goes on while both sides are at least 96: 250 gives 125, 125 gives 63, and 63 stops
    // it, so the test film has three levels.
    while (levels.size() < 14 && levels.back().w >= 96 && levels.back().h >= 96) {
        const RefLevel& a = levels.back();
        RefLevel b;
        b.w = (a.w + 1) / 2, b.h = (a.h + 1) / 2;
        b.rgb.resize(size_t(b.w) * b.h * 3);
        for (int32_t y = 0; y < b.h; ++y)
            for (int32_t x = 0; x < b.w; ++x)
                for (int32_t ch = 0; ch < 3; ++ch) {
                    int32_t sum = 0, c = 0;
                    // With an odd size the last row or column has no partner: going from 125 to
                    // 63, the last pixel averages one source column instead of two.
                    for (int32_t yy = 2 * y; yy <= 2 * y + 1 && yy < a.h; ++yy)
                        for (int32_t xx = 2 * x; xx <= 2 * x + 1 && xx < a.w; ++xx, ++c)
                            sum += a.rgb[(size_t(yy) * a.w + xx) * 3 + ch];
                    b.rgb[(size_t(y) * b.w + x) * 3 + ch] = static_cast<uint16_t>((sum + c / 2) / c);
                }
        // The reference a dies here, since push_back may reallocate; nothing reads it afterwards
        // in this pass.
        levels.push_back(std::move(b));
    }
    int32_t li = 0;
    // f is the number of film pixels per level pixel on a side. The coarsest level not coarser
    // than s is taken: s 8 moves to level 1 (f 8), s 5 stays at level 0, and s 64 stops at the
    // last level, 2 (f 16).
    double f = 4;
    while (li + 1 < int32_t(levels.size()) && f * 2 <= s) ++li, f *= 2;
    if (level_used) *level_used = li;
    const RefLevel& l = levels[size_t(li)];
    // The remaining step in level pixels: s 10 on level 1 leaves 1.25, hence 2 x 2 samples; s 64
    // on level 2 leaves 4, hence 4 x 4.
    double s2 = s / f;
    int32_t ns = static_cast<int32_t>(std::min(4.0, std::max(1.0, std::trunc(s2 + 0.999))));
    for (int32_t y = 0; y < q.oh; ++y)
        for (int32_t x = 0; x < q.ow; ++x) {
            int32_t sum[3] = {0, 0, 0};
            for (int32_t ky = 0; ky < ns; ++ky)
                for (int32_t kx = 0; kx < ns; ++kx) {
                    // Across, s2 already holds the step; down, it is worked out from vh and oh, as
                    // the two axes may be scaled differently.
                    int32_t px = clampi((x + (kx + 0.5) / ns) * s2 + q.vx * F / f, l.w - 1);
                    int32_t py =
                        clampi((y + (ky + 0.5) / ns) * (q.vh / q.oh) * F / f + q.vy * F / f, l.h - 1);
                    for (int32_t ch = 0; ch < 3; ++ch) sum[ch] += l.rgb[(size_t(py) * l.w + px) * 3 + ch];
                }
            finish((size_t(y) * q.ow + x) * 4, sum, ns);
        }
    return out;
}

class PreviewTest : public HostTest {
  protected:
    // A 1000 x 1000 film (job 500 x 500, F 2) of four overlapping plates
    // with varied coverage, one with per-pixel RGB.
    void SetUp() override {
        HostTest::SetUp();
        HostState& h = host();
        h.result = fake_result(1000, 1000,
                               {{1, 200, 30, 40, "Ink 1", 0},
                                {2, 20, 150, 60, "Ink 2", 0},
                                {kPlateRaster, 200, 200, 200, "Raster", 0},
                                {kPlateLineArt, 0, 0, 0, "Ink Black Lineart", 0}});
        h.result->scale = 2;
        for (int32_t y = 0; y < 1000; ++y)
            for (int32_t x = 0; x < 1000; ++x) {
                int32_t p = y * 1000 + x;
                // Runs through all byte values, so coverage falls on both sides of the 128
                // threshold all over the film.
                plate(0).coverage.data[p] = static_cast<uint8_t>((x * 7 + y * 13) % 256);
                plate(1).coverage.data[p] =
                    (x - 500) * (x - 500) + (y - 400) * (y - 400) < 300 * 300 ? 255 : 127;
                plate(2).coverage.data[p] = x > 600 && y > 600 ? 200 : 0;
                // The raster's colour changes from pixel to pixel, so a sample taken one pixel off
                // alters the output, which a flat swatch would hide.
                plate(2).rgb.data[3 * p] = static_cast<uint8_t>(x);
                plate(2).rgb.data[3 * p + 1] = static_cast<uint8_t>(y);
                plate(2).rgb.data[3 * p + 2] = static_cast<uint8_t>(x ^ y);
                plate(3).coverage.data[p] = x % 37 < 2 || y % 41 < 3 ? 255 : 0;
            }
        h.job_w = h.job_h = 500;
        // Without a done or error state the view answers zeros, whatever the result holds.
        h.state.store(kJobDone);
    }
    // The index is a place in the current list, so after a delete, move or merge it can name
    // another plate.
    Plate& plate(int32_t i) { return host().result->plates.data[i]; }
    // Goes through the page router, so parsing and clamping of the query are tested too. The body
    // is copied out, which lets one view be compared with a later one.
    std::vector<uint8_t> view(const std::string& path) {
        ApiResponse out{};
        route_page_request(host(), &out, path.c_str());
        EXPECT_STREQ(out.content_type, "application/octet-stream");
        return std::vector<uint8_t>(out.body, out.body + out.length);
    }
    std::vector<uint8_t> view(const Query& q) { return view(query_path(q)); }
    // The response is dropped and the returned vector is always empty: a refused edit goes
    // unnoticed here and shows only in the build counts or the next view.
    std::vector<uint8_t> edit(const char* path) {
        ApiResponse out{};
        route_page_request(host(), &out, path);
        return {};
    }
};

TEST_F(PreviewTest, MatchesThePlainRendererAtEveryZoomAndThreadCount) {
    // Each s is vw / ow * 2, as in 800 / 200 * 2 = 8. The cases lie on both sides of the limit of
    // 4 between direct sampling and the pyramid.
    struct {
        const char* name;
        Query q;
        int32_t level;  // -1: direct
    } cases[] = {
        {"s 1", {10.3, 20.7, 100, 60, 200, 120, 0x7FFFFFFF, 255, 255, 255}, -1},
        {"s 2.5", {0, 0, 250, 125, 200, 100, 0x7FFFFFFF, 240, 230, 10}, -1},
        {"s 4, n 4", {-3, 7, 400, 400, 200, 200, 0x7FFFFFFF, 0, 0, 0}, -1},
        {"s 8", {0, 0, 800, 400, 200, 100, 0x7FFFFFFF, 255, 255, 255}, 1},
        {"s 8, panned", {77.7, 51.1, 800, 800, 200, 200, 0x5, 12, 34, 56}, 1},
        {"s 64", {0, 0, 640, 640, 20, 20, 0x7FFFFFFF, 255, 255, 255}, 2},
        {"s 10, past the edges", {-40, 300, 1000, 500, 200, 100, 0xB, 255, 0, 255}, 1},
        {"mask 0 direct", {0, 0, 200, 200, 200, 200, 0, 90, 80, 70}, -1},
        {"mask 0 pyramid", {0, 0, 500, 500, 50, 50, 0, 90, 80, 70}, 2},
        {"every bit, s 5", {0, 0, 500, 500, 200, 200, 0xFFFFFFFF, 255, 255, 255}, 0},
        {"width 0", {0, 0, 0, 500, 7, 9, 0x7FFFFFFF, 255, 255, 255}, -1},
    };
    for (int32_t threads : {1, 16}) {
        parallel_set_thread_count(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(threads) + " threads");
            // -2 is neither "direct" nor a level, so a reference that failed to set it would be
            // noticed.
            int32_t level = -2;
            std::vector<uint8_t> want = reference_view(*host().result, c.q, &level);
            EXPECT_EQ(level, c.level);
            EXPECT_TRUE(view(c.q) == want);
        }
    }
    parallel_set_thread_count(0);
}

TEST_F(PreviewTest, MasksAfterAFirstViewOfOnePlate) {
    // The first map after a change of the plates notes where each plate
    // has coverage, the hidden ones too; later masks rely on that.
    for (uint32_t mask : {0x1u, 0xFu, 0x4u, 0xAu, 0x0u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(mask);
        // 500 / 250 * 2 = 4, so this samples the layer map directly, without the pyramid.
        Query q{0, 0, 500, 500, 250, 250, mask, 255, 255, 255};
        EXPECT_TRUE(view(q) == reference_view(*host().result, q));
    }
    // A plate that gains coverage in a bare region shows it after the change.
    std::memset(plate(3).coverage.data + 900 * 1000, 255, 100 * 1000);
    // Coverage is written directly here, so the generation has to be moved by hand for the cached
    // map to be seen as stale.
    ++host().plates_generation;
    Query q{0, 0, 500, 500, 250, 250, 0x8, 255, 255, 255};
    EXPECT_TRUE(view(q) == reference_view(*host().result, q));
}

TEST_F(PreviewTest, PyramidLevelsAndTheLevelChosen) {
    // s 8: level 1 with one sample per pixel, so each output pixel is one
    // pixel of level 1; s 64: level 2 (the coarsest) with 4 x 4 samples.
    std::vector<uint8_t> at8 = view(Query{0, 0, 800, 800, 200, 200, 0x7FFFFFFF, 255, 255, 255});
    // The pyramid left behind by the view just made; its levels are read below without another
    // build.
    const ViewCache& v = host().pyramid;
    ASSERT_EQ(v.level_count, 3);
    EXPECT_EQ(v.levels[0].width, 250);
    EXPECT_EQ(v.levels[1].width, 125);
    EXPECT_EQ(v.levels[2].width, 63);
    EXPECT_EQ(v.levels[2].height, 63);
    const uint8_t* srgb = view_to_srgb();
    // Only the first 125 output pixels each way match level pixels one to one; the view reaches
    // past the film, where positions clamp to the edge. Output rows are 200 wide, level rows 125.
    for (int32_t y = 0; y < 125; y += 13)
        for (int32_t x = 0; x < 125; x += 11)
            for (int32_t ch = 0; ch < 3; ++ch)
                ASSERT_EQ(at8[(size_t(y) * 200 + x) * 4 + ch],
                          srgb[v.levels[1].rgb.data[(y * 125 + x) * 3 + ch] >> 4]);
    std::vector<uint8_t> at64 = view(Query{0, 0, 640, 640, 20, 20, 0x7FFFFFFF, 255, 255, 255});
    for (int32_t ch = 0; ch < 3; ++ch) {
        int32_t sum = 0;
        // Output pixel (1, 2) at 4 level pixels per step covers columns 4..7 and rows 8..11 of
        // level 2.
        for (int32_t y = 8; y < 12; ++y)
            for (int32_t x = 4; x < 8; ++x) sum += v.levels[2].rgb.data[(y * 63 + x) * 3 + ch];
        EXPECT_EQ(at64[(size_t(2) * 20 + 1) * 4 + ch], srgb[(sum / 16) >> 4]);
    }
}

TEST_F(PreviewTest, CoverageBelow128ShowsTheFabricAndLaterPlatesWin) {
    // (The tests change coverage behind the editor's back: each change moves
    // the generation on as an edit would.)
    for (int32_t i = 0; i < 4; ++i) std::memset(plate(i).coverage.data, i == 1 ? 127 : 0, 1000 * 1000);
    ++host().plates_generation;
    // 250 / 100 * 2 = 5, so this goes through level 0 of the pyramid.
    Query q{0, 0, 250, 250, 100, 100, 0x7FFFFFFF, 10, 200, 30};
    Query bare = q;
    bare.mask = 0;
    EXPECT_TRUE(view(q) == view(bare));
    // Plates 0 and 1 both at 255: plate 1, later in the list, is shown.
    std::memset(plate(0).coverage.data, 255, 1000 * 1000);
    std::memset(plate(1).coverage.data, 255, 1000 * 1000);
    ++host().plates_generation;
    std::vector<uint8_t> both = view(q);
    const uint8_t* srgb = view_to_srgb();
    const uint16_t* lin = view_to_linear();
    // Over a uniform colour averaging changes nothing, (16 * v + 8) / 16 = v, so plate 1's swatch
    // must come out as the plain table lookup.
    EXPECT_EQ(both[0], srgb[lin[20] >> 4]);
    EXPECT_EQ(both[1], srgb[lin[150] >> 4]);
    EXPECT_EQ(both[2], srgb[lin[60] >> 4]);
    EXPECT_EQ(both[3], 255);
}

TEST_F(PreviewTest, TransparentZerosWithoutAServedResultAndClampedSizes) {
    // The expected size is width * height * 4 after each side is cut to a whole number and clamped
    // to 1..4096: 3.99 becomes 3, 1e9 becomes 4096, and a missing size is 512.
    struct {
        int32_t state;
        bool result;
        const char* path;
        size_t bytes;
    } cases[] = {
        {kJobRunning, true, "view?ow=2&oh=2", 16},
        {kJobIdle, true, "view?ow=2&oh=2", 16},
        {kJobError, false, "view?ow=3&oh=1", 12},
        {kJobDone, false, "view?ow=2&oh=2", 16},
        {kJobDone, false, "view?ow=0&oh=1", 4},
        {kJobDone, false, "view?ow=10000&oh=1", 4096 * 4},
        {kJobDone, false, "view?ow=-5&oh=-7", 4},
        {kJobDone, false, "view?ow=3.99&oh=1e9", 3 * 4096 * 4},
        {kJobDone, false, "view", 512 * 512 * 4},
        {kJobDone, false, "view?ow=1&oh=99999999999999999999999999999999999999999", 4096 * 4},
    };
    SeparationResult* keep = host().result;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        host().state.store(c.state);
        host().result = c.result ? keep : nullptr;
        std::vector<uint8_t> out = view(c.path);
        EXPECT_EQ(out.size(), c.bytes);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(c.bytes));
    }
    // The loop leaves the host without its result, so the pointer goes back before anything is
    // drawn from it.
    host().result = keep;
    // The error state of a failed re-run shows the kept result as done does.
    host().state.store(kJobDone);
    const std::vector<uint8_t> done = view("view?ow=2&oh=2");
    // A drawn view has alpha 255 in each of its 4 pixels, so at most 12 of its 16 bytes can be
    // zero.
    EXPECT_LT(std::count(done.begin(), done.end(), 0), 16);
    host().state.store(kJobError);
    EXPECT_EQ(view("view?ow=2&oh=2"), done);
}

TEST_F(PreviewTest, UnboundedNumbersAreClampedBeforeTheyAreCut) {
    // Far past every range: positions clamp to the film's corner, the mask
    // to all bits, the fabric keeps the low 8 bits of the cut value.
    std::string huge(300, '9');  // about 1e300: finite, far past every integer range
    std::vector<uint8_t> a = view("view?vx=" + huge + "&vy=-" + huge + "&vw=1&vh=1&ow=4&oh=4&mask=" + huge +
                                  "&fr=" + huge + "&fg=-1&fb=257.9");
    // vx ends at the last column and vy at the first row. For the fabric, -1 has low bits 255, and
    // 257.9 is cut to 257, which leaves 1.
    Query corner{999, 0, 1, 1, 4, 4, 0xFFFFFFFF, 0, 255, 1};
    EXPECT_TRUE(a == reference_view(*host().result, corner));
    std::vector<uint8_t> b = view("view?vx=0&vy=0&vw=" + huge + "&vh=-" + huge + "&ow=3&oh=3");
    // The columns all clamp to the right edge and the rows to the top, so every sample is the top
    // right pixel of the coarsest level. The mask and fabric left out of the request are written
    // here as their defaults.
    Query coarse{0, 0, 1e300, -1e300, 3, 3, 0x7FFFFFFF, 255, 255, 255};
    EXPECT_TRUE(b == reference_view(*host().result, coarse));
}

TEST_F(PreviewTest, CachesRebuildOnlyOnWhatTheyDependOn) {
    HostState& h = host();
    // First the layer map's count, then the pyramid's; both only grow, so each check states the
    // total so far.
    auto builds = [&] { return std::make_pair(h.layer_map_builds, h.pyramid_builds); };
    using P = std::pair<int64_t, int64_t>;
    view("view?vx=0&vy=0&vw=500&vh=500&ow=100&oh=100");
    EXPECT_EQ(builds(), P(1, 1));
    for (const char* pan :
         {"view?vx=30&vy=10&vw=500&vh=500&ow=100&oh=100", "view?vx=0&vy=0&vw=400&vh=450&ow=90&oh=70",
          "view?vw=250&vh=250&ow=300&oh=300", "view?vw=100&vh=100&ow=200&oh=200"})
        view(pan);
    EXPECT_EQ(builds(), P(1, 1)) << "pans and zooms";
    // The map holds plate indices and no colours, so a new fabric colour leaves it valid, while
    // the averaged levels have to be made again.
    view("view?vw=500&vh=500&ow=100&oh=100&fr=3");
    EXPECT_EQ(builds(), P(1, 2)) << "fabric";
    view("view?vw=500&vh=500&ow=100&oh=100&fr=3&mask=5");
    EXPECT_EQ(builds(), P(2, 3)) << "visibility";
    view("view?vw=500&vh=500&ow=100&oh=100&fr=3&mask=5");
    EXPECT_EQ(builds(), P(2, 3));
    edit("edit?op=color&i=0&r=1&g=2&b=3");
    view("view?vw=500&vh=500&ow=100&oh=100&fr=3&mask=5");
    EXPECT_EQ(builds(), P(2, 4)) << "a colour edit keeps the map";
    edit("edit?op=moveto&i=0&j=2");
    view("view?vw=500&vh=500&ow=100&oh=100&fr=3&mask=5");
    EXPECT_EQ(builds(), P(3, 5)) << "a move";
    // A move onto its own place and a delete of an index beyond the four plates change nothing, so
    // they must not make the caches stale.
    edit("edit?op=moveto&i=0&j=0");
    edit("edit?op=delete&i=9");
    view("view?vw=500&vh=500&ow=100&oh=100&fr=3&mask=5");
    EXPECT_EQ(builds(), P(3, 5)) << "refused edits";
    edit("edit?op=undo");
    view("view?vw=500&vh=500&ow=100&oh=100&fr=3&mask=5");
    EXPECT_EQ(builds(), P(4, 6)) << "an undo of a move";
    // A mask of every bit is a mask like any other, also on a map made stale
    // by an edit.
    edit("edit?op=moveto&i=1&j=0");
    // The fabric is still 3, 255, 255, so just the move and the mask differ. Both make the map
    // stale, yet one view rebuilds it once.
    Query all{0, 0, 500, 500, 100, 100, 0xFFFFFFFF, 3, 255, 255};
    EXPECT_TRUE(view(all) == reference_view(*h.result, all));
    EXPECT_EQ(builds(), P(5, 7));
    // The same mask again must find the caches valid, with no further build.
    EXPECT_TRUE(view(all) == reference_view(*h.result, all));
    EXPECT_EQ(builds(), P(5, 7));
}

TEST_F(PreviewTest, EveryCoverageChangeShowsOnTheNextView) {
    // Delete plate 0, view, undo, merge 0 into 1, view: the plate count and
    // colours on show equal those after the delete, but the coverage of the
    // merged plate is new.
    Query q{0, 0, 500, 500, 100, 100, 0x7FFFFFFF, 255, 255, 255};
    edit("edit?op=delete&i=0");
    // Drawn only to fill the caches with the state after the delete; a cache that compared just
    // plate count and colours would wrongly reuse it for the merge.
    view(q);
    edit("edit?op=undo");
    edit("edit?op=merge&i=0&j=1");
    std::vector<uint8_t> merged = view(q);
    EXPECT_TRUE(merged == reference_view(*host().result, q));
    edit("edit?op=undo");
    EXPECT_TRUE(view(q) == reference_view(*host().result, q));
}

TEST_F(PreviewTest, PlatesShorterThanTheFilmAreReadOnlyAsFarAsTheyGo) {
    // A plate whose coverage stops half way covers nothing beyond; a raster
    // plate whose RGB is short shows its swatch.
    plate(1).coverage.len = 500 * 1000;
    // One pixel short of the full film, which is enough to put the whole plate back on its swatch.
    plate(2).rgb.len = 3 * 1000 * 1000 - 3;
    std::memset(plate(2).coverage.data, 255, 1000 * 1000);
    Query q{0, 0, 500, 500, 250, 250, 0x7FFFFFFF, 255, 255, 255};
    std::vector<uint8_t> got = view(q);
    EXPECT_TRUE(got == reference_view(*host().result, q));
    const uint8_t* srgb = view_to_srgb();
    // Output pixel (10, 12): film 40..43 x 48..51, clear of the line art.
    EXPECT_EQ(got[(12 * 250 + 10) * 4], srgb[view_to_linear()[200] >> 4]);
}

}  // namespace
