#include "engine/palette/ink_grouping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/core/parallel.h"
#include "solver_fixtures.h"

namespace {

using fixtures::Image;
using fixtures::OwnedPalette;
using fixtures::Settings;

// CIE L*a*b* (D65) back to 8-bit sRGB, for fixtures given by lightness and
// hue (inverse of the forward conversion: f⁻¹, the IEC matrix inverse, the
// sRGB curve).
Rgb lab_to_rgb(double L, double a, double b) {
    const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
    auto finv = [](double t) {
        return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29);
    };
    const double X = 0.95047 * finv(fx), Y = finv(fy), Z = 1.08883 * finv(fz);
    const double lin[3] = {3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z,
                           -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z,
                           0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z};
    int32_t out[3];
    for (int k = 0; k < 3; ++k) {
        double v = std::min(1.0, std::max(0.0, lin[k]));
        v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        out[k] = static_cast<int32_t>(std::lround(v * 255));
    }
    return Rgb{out[0], out[1], out[2]};
}

// A colour of lightness L and chroma C at hue angle h (degrees).
Rgb lch(double L, double C, double h) {
    const double r = h * 3.14159265358979 / 180;
    return lab_to_rgb(L, C * std::cos(r), C * std::sin(r));
}

struct Grouping {
    GrowArray<int32_t> map{};
    GrowArray<IndexList> groups{};
    GrowArray<ColorRecord> records{};
    GrowArray<double> coverage{};
    GrowArray<int32_t> inks{};
    LabelContacts contacts{};
    ~Grouping() {
        grow_free(map);
        free_index_lists(groups);
        grow_free(records);
        grow_free(coverage);
        grow_free(inks);
        free_label_contacts(&contacts);
    }
    // Contacts of n entries with given symmetric edge counts; boundary from the rows.
    void set_contacts(int32_t n, std::initializer_list<std::array<int32_t, 3>> edges) {
        contacts.n = n;
        grow_reset_zeroed(contacts.contact, n * n);
        grow_reset_zeroed(contacts.boundary, n);
        for (const auto& e : edges) {
            contacts.contact.data[e[0] * n + e[1]] += e[2];
            contacts.contact.data[e[1] * n + e[0]] += e[2];
            contacts.boundary.data[e[0]] += e[2];
            contacts.boundary.data[e[1]] += e[2];
        }
    }
    void run(const EngineSettings* e, const Palette& p, std::initializer_list<double> cov) {
        coverage.len = 0;  // storage reused
        for (double c : cov) grow_push(coverage, c);
        if (contacts.n == 0) set_contacts(p.len, {});
        group_inks(e, p, coverage, contacts, &map, &groups, &records);
    }
    std::vector<int32_t> ordered(const EngineSettings* e, int32_t shirt_sign) {
        order_ink_families(e, groups, records, coverage, contacts, shirt_sign, &inks);
        return std::vector<int32_t>(inks.data, inks.data + inks.len);
    }
};

double lightness(Rgb c) { return srgb_to_lab(c.r, c.g, c.b).L; }
double delta(Rgb x, Rgb y) { return delta_e76(srgb_to_lab(x.r, x.g, x.b), srgb_to_lab(y.r, y.g, y.b)); }

TEST(InkGrouping, NearShirtInksPrintAsShirt) {
    Settings e;
    OwnedPalette pal({{255, 255, 255}, {252, 250, 246}, {200, 30, 40}});
    ASSERT_LT(delta(pal.p.data[0], pal.p.data[1]), 5.0);
    Grouping g;
    g.run(e.s, pal.p, {0.5, 0.2, 0.3});
    EXPECT_EQ(g.map.data[0], 0);
    EXPECT_EQ(g.map.data[1], 0);
    EXPECT_EQ(g.map.data[2], 2);
    ASSERT_EQ(g.groups.len, 1);
    EXPECT_EQ(g.groups.data[0].id, 2);
    e->group_close_test = 0;
    g.run(e.s, pal.p, {0.5, 0.2, 0.3});
    EXPECT_EQ(g.map.data[1], 1);
    EXPECT_EQ(g.groups.len, 2);
}

TEST(InkGrouping, CloseInksGatherExceptAcrossTheLightnessSplitOrChroma) {
    Settings e;
    // L 44 and 48, same hue, about 6 apart: one group, printed by the ink
    // that covers more.
    const Rgb a = lch(44, 40, 250), b = lch(48, 43, 250);
    ASSERT_GT(delta(a, b), 5.0);
    ASSERT_LT(delta(a, b), 8.0);
    OwnedPalette pal({{255, 255, 255}, a, b});
    Grouping g;
    g.run(e.s, pal.p, {0.5, 0.1, 0.4});
    ASSERT_EQ(g.groups.len, 1);
    EXPECT_EQ(g.groups.data[0].id, 2);
    EXPECT_EQ(g.map.data[1], 2);
    EXPECT_EQ(g.map.data[2], 2);
    ASSERT_EQ(g.groups.data[0].items.len, 2);
    EXPECT_EQ(g.groups.data[0].items.data[0], 2);  // kept group's own items first
    EXPECT_EQ(g.groups.data[0].items.data[1], 1);

    // L 40 and 43: the split at 42 lies between them.
    const Rgb c = lch(40, 40, 250), d = lch(43, 46, 250);
    ASSERT_LT(lightness(c), 42.0);
    ASSERT_GT(lightness(d), 42.0);
    ASSERT_GE(delta(c, d), 5.0);
    OwnedPalette split({{255, 255, 255}, c, d});
    g.run(e.s, split.p, {0.5, 0.2, 0.3});
    EXPECT_EQ(g.groups.len, 2);

    // Chroma 8 against chroma 30, near in lightness and hue: never gathered.
    const Rgb grey = lch(60, 8, 30), red = lch(60, 30, 30);
    ASSERT_LT(delta(grey, red), 22.0);
    e->same_ink_limit = 0;  // colour limit 22
    OwnedPalette dull({{255, 255, 255}, grey, red});
    g.run(e.s, dull.p, {0.5, 0.2, 0.3});
    EXPECT_EQ(g.groups.len, 2);
}

TEST(InkGrouping, TonePairsStayApartAndFormOneFamily) {
    Settings e;
    // Shadow and highlight of one hue, L 44 and 52, about 8 apart; the
    // colour limit is raised to 12 so that only the tone-pair test decides.
    e->same_ink_limit = 12;
    const Rgb dark = lch(44, 30, 140), light = lch(52, 30, 140);
    ASSERT_GE(lightness(light) - lightness(dark), 8.0);
    ASSERT_LE(delta(dark, light), 12.0);
    OwnedPalette pal({{255, 255, 255}, dark, light, {200, 30, 40}});
    Grouping touching;
    // dark–light share 40 edges; each touches the shirt too; the red ink
    // (the largest coverage) touches only the shirt.
    touching.set_contacts(4, {{1, 2, 40}, {0, 1, 60}, {0, 2, 60}, {0, 3, 100}});
    touching.run(e.s, pal.p, {0.4, 0.1, 0.15, 0.35});
    EXPECT_EQ(touching.groups.len, 3);
    EXPECT_EQ(touching.ordered(e.s, -1), (std::vector<int32_t>{3, 2, 1}));  // light shirt: lightest first
    EXPECT_EQ(touching.ordered(e.s, +1), (std::vector<int32_t>{3, 1, 2}));  // dark shirt: darkest first

    // Without shared border they are no tone pair and gather.
    Grouping apart;
    apart.set_contacts(4, {{0, 1, 60}, {0, 2, 60}, {0, 3, 100}});
    apart.run(e.s, pal.p, {0.4, 0.1, 0.2, 0.3});
    EXPECT_EQ(apart.groups.len, 2);
    EXPECT_EQ(apart.map.data[1], 2);

    // More coverage puts the family first, whatever its lightness.
    touching.run(e.s, pal.p, {0.2, 0.3, 0.4, 0.1});
    EXPECT_EQ(touching.ordered(e.s, -1), (std::vector<int32_t>{2, 1, 3}));
}

TEST(InkGrouping, LabelGridCountsEdgesBetweenLabels) {
    // 100 × 50: cell size 2, 50 × 25 cells; left half red, right half blue,
    // a white (shirt) bottom band of 10 pixels.
    Image img(100, 50, {255, 255, 255});
    img.fill(0, 0, 50, 40, {200, 30, 40});
    img.fill(50, 0, 100, 40, {30, 90, 180});
    OwnedPalette pal({{255, 255, 255}, {200, 30, 40}, {30, 90, 180}});
    LabelContacts one{}, all{};
    parallel_set_thread_count(1);
    label_grid(img.data(), img.w, img.h, pal.p, &one);
    parallel_set_thread_count(0);
    label_grid(img.data(), img.w, img.h, pal.p, &all);
    ASSERT_EQ(one.n, 3);
    auto at = [&](int a, int b) { return one.contact.data[a * 3 + b]; };
    EXPECT_EQ(at(1, 2), 20.0);  // 20 cell rows of red next to blue
    EXPECT_EQ(at(2, 1), 20.0);
    EXPECT_EQ(at(0, 1), 25.0);  // 25 columns of red above the white band
    EXPECT_EQ(at(0, 2), 25.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(at(i, i), 0.0);
    EXPECT_EQ(one.boundary.data[0], 50.0);
    EXPECT_EQ(one.boundary.data[1], 45.0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(one.contact.data[i], all.contact.data[i]);

    // One cell, an empty palette, an empty image: no contacts, no crash.
    Image tiny(3, 3, {200, 30, 40});
    label_grid(tiny.data(), 3, 3, pal.p, &one);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(one.contact.data[i], 0.0);
    Palette empty{};
    label_grid(img.data(), img.w, img.h, empty, &one);
    EXPECT_EQ(one.n, 0);
    label_grid(nullptr, 0, 0, pal.p, &one);
    EXPECT_EQ(one.boundary.data[0], 0.0);
    free_label_contacts(&one);
    free_label_contacts(&all);
}

TEST(InkGrouping, UnionFindCompressesPaths) {
    int32_t parent[] = {0, 0, 1, 2, 3};
    EXPECT_EQ(uf_find(parent, 4), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(parent[i], 0);
}

TEST(InkGrouping, EmptyAndShirtOnlyPalettes) {
    Settings e;
    Palette empty{};
    Grouping g;
    g.run(e.s, empty, {});
    EXPECT_EQ(g.map.len, 0);
    EXPECT_EQ(g.groups.len, 0);
    EXPECT_TRUE(g.ordered(e.s, -1).empty());
    OwnedPalette shirt({{0, 0, 0}});
    Grouping h;
    h.run(e.s, shirt.p, {1.0});
    EXPECT_EQ(h.map.len, 1);
    EXPECT_EQ(h.map.data[0], 0);
    EXPECT_TRUE(h.ordered(e.s, 1).empty());
}

}  // namespace
