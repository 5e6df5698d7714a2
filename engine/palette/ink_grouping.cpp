/*
 * Measures how often palette entries touch in the artwork, merges entries that can share one ink,
 * and lists the resulting inks family by family. label_grid samples the image into a LabelContacts
 * table, which group_inks and order_ink_families read only through accessors that give 0 for
 * missing values. group_inks treats entry 0 as the shirt, groups the entries from 1 up and fills
 * the colour records; order_ink_families works on those groups and records, so it comes last. A
 * group is known by its id, the palette index of one of its members, and the map and the ink list
 * hold these ids.
 */
#include "engine/palette/ink_grouping.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/palette/ink_solver.h"

namespace {

constexpr int32_t kMaxLabels = 256;  // labels are bytes
// The label grid has about kGridCells cells along the longer side (cells of
// at least kMinCell pixels): enough to see which inks touch, cheap to count.
constexpr double kGridCells = 700.0;
constexpr int32_t kMinCell = 2;
// Two inks of which one is near neutral (chroma below kNeutralChroma) and
// whose chromas differ by more than kChromaGap are a neutral and a colour:
// never one group.
constexpr double kNeutralChroma = 12.0;
constexpr double kChromaGap = 15.0;

// An index outside the array reads as 0, so coverage arrays shorter than the palette are accepted.
double value_at(const GrowArray<double>& a, int32_t i) { return (i >= 0 && i < a.len) ? a.data[i] : 0.0; }

// The table is row-major, n by n and symmetric. With n set to 0 every lookup gives 0, which is how
// an oversized palette ends up without contacts.
double contact_of(const LabelContacts& c, int32_t a, int32_t b) {
    if (a < 0 || b < 0 || a >= c.n || b >= c.n) return 0.0;
    return value_at(c.contact, a * c.n + b);
}

double boundary_of(const LabelContacts& c, int32_t a) { return a < c.n ? value_at(c.boundary, a) : 0.0; }

// contact[a][b] / max(1, min(boundary[a], boundary[b])).
double contact_ratio(const LabelContacts& c, int32_t a, int32_t b) {
    // The smaller boundary is the divisor, so a small ink enclosed by a large one still scores
    // high: 40 shared edges with boundaries of 50 and 900 give 0.8. The floor of 1 avoids dividing
    // by zero for an entry that has no edges.
    const double lo = std::min(boundary_of(c, a), boundary_of(c, b));
    return contact_of(c, a, b) / std::max(1.0, lo);
}

// Two tonal steps of one hue that touch often: lightness apart by the step,
// hue within the limit, contact ratio at least the ratio limit.
bool tone_pair(const EngineSettings* e, const ColorRecord& ra, const ColorRecord& rb, const LabelContacts& c,
               int32_t a, int32_t b) {
    return std::fabs(ra.L - rb.L) >= e->group_shade_step && hue_difference(ra, rb) <= e->group_shade_hue &&
           contact_ratio(c, a, b) >= e->group_shade_ratio;
}

// Place of an entry among its tone partners. blocks uses it to keep the two ends of a tonal series
// in separate groups.
enum ToneRole : int32_t {
    kRoleShirt = 0,
    kRoleAlone = 1,
    kRoleMiddle = 2,
    kRoleDarkest = 3,
    kRoleLightest = 4
};

// True when a member pair keeps two groups apart.
bool blocks(const EngineSettings* e, const ColorRecord& ra, const ColorRecord& rb, int32_t a, int32_t b,
            double delta, const std::vector<int32_t>& role, const LabelContacts& c) {
    // same_ink_limit can only tighten the limit, and zero or less switches it off: 5 against a
    // group limit of 8 gives 5, while 0 leaves 8.
    const double limit =
        e->same_ink_limit > 0.0 ? std::min(e->same_ink_limit, e->group_delta_limit) : e->group_delta_limit;
    if (delta > limit) return true;
    if (hue_difference(ra, rb) > e->group_hue_tolerance) return true;
    // Chromas of 5 and 22 are kept apart here, since one is below 12 and the gap is 17; 10 and 20
    // pass, their gap being only 10.
    if (std::min(ra.chroma, rb.chroma) < kNeutralChroma && std::fabs(ra.chroma - rb.chroma) > kChromaGap)
        return true;
    // A hard split at the dark threshold: two entries on opposite sides are kept apart however
    // small their lightness difference, provided their distance is large enough for this function
    // to be asked at all.
    if ((ra.L < e->group_dark_lightness) != (rb.L < e->group_dark_lightness)) return true;
    if (std::fabs(ra.L - rb.L) > e->group_lightness_tolerance) return true;
    if (a != b && tone_pair(e, ra, rb, c, a, b)) return true;
    const int32_t x = role[a], y = role[b];
    // The two entries need not be tone partners of each other; holding opposite end roles is
    // enough.
    return (x == kRoleLightest && y == kRoleDarkest) || (x == kRoleDarkest && y == kRoleLightest);
}

// Palette entry (of the first `count`) nearest in Lab to the pixel composited
// over the shirt; the lowest index on ties.
uint8_t nearest_label(const uint8_t* p, Rgb shirt, const Lab* entry_lab, int32_t count) {
    double px[3];
    composite_over_shirt(p, shirt, px);
    const Lab lab = srgb_to_lab(px[0], px[1], px[2]);
    int32_t best = 0;
    double best_d = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        const double dL = lab.L - entry_lab[i].L, da = lab.a - entry_lab[i].a, db = lab.b - entry_lab[i].b;
        const double d = dL * dL + da * da + db * db;
        // The first entry always seeds the minimum, and the strict comparison then leaves ties
        // with the lower index. Squared distances rank the same as true ones, so no root is taken.
        // The caller guarantees a count of at least 1.
        if (i == 0 || d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return static_cast<uint8_t>(best);
}

// Groups joined as tonal steps of one hue. It owns its members array, which is released after the
// family has been written out.
struct InkFamily {
    int32_t root;
    GrowArray<int32_t> members;  // group indices
    double coverage;
};

}  // namespace

void free_label_contacts(LabelContacts* c) {
    grow_free(c->contact);
    grow_free(c->boundary);
    c->n = 0;
}

// Labels one pixel per grid cell with its nearest entry, then counts the borders between unlike
// neighbouring cells. An empty image leaves a zeroed table, and a palette too large for the table
// leaves n at 0; both then read as no contact anywhere.
void label_grid(const uint8_t* image, int32_t width, int32_t height, const Palette& palette,
                LabelContacts* c) {
    const int32_t n = palette.len;
    c->n = n;
    const int64_t nn = static_cast<int64_t>(n) * n;
    grow_reset_zeroed(c->contact,
                      array_size_ok(nn, sizeof(double)) && n <= kMaxSolverEntries ? int32_t(nn) : 0);
    grow_reset_zeroed(c->boundary, n);
    if (c->contact.len != nn) c->n = 0;
    if (!image || width < 1 || height < 1 || c->n < 1) return;

    const int32_t longer = std::max(width, height);
    // A longer side of 2100 gives cells of 3 pixels and 700 cells; one of 1000 rounds to 1, is
    // raised to 2 and gives 500.
    const int32_t g = std::max(kMinCell, static_cast<int32_t>(round_half_up(longer / kGridCells)));
    const int32_t cols = std::max(1, width / g);
    const int32_t rows = std::max(1, height / g);
    // Entries from index 256 on cannot be stored in a byte label, so they are never matched and
    // keep zero contacts and boundary.
    const int32_t labels_n = std::min(n, kMaxLabels);
    std::vector<Lab> entry_lab(static_cast<size_t>(labels_n));
    for (int32_t i = 0; i < labels_n; ++i)
        entry_lab[i] = srgb_to_lab(palette.data[i].r, palette.data[i].g, palette.data[i].b);
    const Rgb shirt = palette.data[0];
    GrowArray<uint8_t> labels = byte_array_zeroed(cols * rows);  // at most about 700 × 700 cells

    // Each block writes only its own rows of labels and keeps its own remembered pixel, so the
    // blocks need no locking.
    parallel_for_each(rows, [&](int32_t begin, int32_t end) {
        // Neighbouring cells mostly sample the same colour: a pixel equal to
        // the previous one takes its label without a new conversion.
        uint32_t last = 0;
        uint8_t last_label = 0;
        // A flag is needed because every 32-bit key, 0 included, can be a real pixel.
        bool have_last = false;
        for (int32_t r = begin; r < end; ++r) {
            // Samples the middle of the cell; the clamp matters when the image is narrower or
            // lower than a cell, for example height 1 with cells of 2.
            const int32_t y = std::min(height - 1, g * r + g / 2);
            for (int32_t col = 0; col < cols; ++col) {
                const int32_t x = std::min(width - 1, g * col + g / 2);
                const uint8_t* p = image + 4 * (static_cast<int64_t>(y) * width + x);
                uint32_t key;
                std::memcpy(&key, p, 4);
                if (!have_last || key != last) {
                    last = key;
                    have_last = true;
                    last_label = nearest_label(p, shirt, entry_lab.data(), labels_n);
                }
                labels.data[static_cast<int64_t>(r) * cols + col] = last_label;
            }
        }
    });

    // Keeps the contact table symmetric with a zero diagonal, and makes each boundary the sum of
    // its contact row. order_ink_families depends on this when it subtracts inner contacts.
    auto count_edge = [&](int32_t a, int32_t b) {
        if (a == b) return;
        c->contact.data[a * n + b] += 1.0;
        c->contact.data[b * n + a] += 1.0;
        c->boundary.data[a] += 1.0;
        c->boundary.data[b] += 1.0;
    };
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t col = 0; col < cols; ++col) {
            const int32_t a = labels.data[r * cols + col];
            // Looking only right and down visits each pair of neighbours once. The row 1 1 2 adds
            // a single edge between 1 and 2.
            if (col + 1 < cols) count_edge(a, labels.data[r * cols + col + 1]);
            if (r + 1 < rows) count_edge(a, labels.data[(r + 1) * cols + col]);
        }
    grow_free(labels);
}

// Entries are merged bottom-up from groups of one. On return the map gives each entry its group's
// id, or 0 for the shirt and for entries taken as the shirt.
void group_inks(const EngineSettings* e, const Palette& palette, const GrowArray<double>& entry_coverage,
                const LabelContacts& contacts, GrowArray<int32_t>* map, GrowArray<IndexList>* groups,
                GrowArray<ColorRecord>* records) {
    const int32_t n = palette.len;
    grow_reset_zeroed(*records, n);
    for (int32_t i = 0; i < n; ++i) records->data[i] = make_color_record(palette.data[i]);
    const ColorRecord* rec = records->data;

    // Tone roles: which of its tone partners are lighter, which darker.
    std::vector<int32_t> role(static_cast<size_t>(n > 0 ? n : 0), kRoleShirt);
    for (int32_t k = 1; k < n; ++k) {
        bool lighter = false, darker = false;
        for (int32_t l = 1; l < n; ++l) {
            if (l == k || !tone_pair(e, rec[k], rec[l], contacts, k, l)) continue;
            if (rec[l].L > rec[k].L) {
                lighter = true;
            } else {
                darker = true;
            }
        }
        // Having only lighter partners makes an entry the darkest. With lightness 30, 50 and 70,
        // where only neighbouring steps are partners, the roles are darkest, middle and lightest.
        role[k] = lighter && darker ? kRoleMiddle
                  : lighter         ? kRoleDarkest
                  : darker          ? kRoleLightest
                                    : kRoleAlone;
    }

    grow_reset_zeroed(*map, n);
    for (int32_t i = 0; i < n; ++i) map->data[i] = i;
    // The item arrays of an earlier result are released before the length is reset, or they would
    // leak.
    for (int32_t g = 0; g < groups->len; ++g) grow_free(groups->data[g].items);
    groups->len = 0;
    for (int32_t l = 1; l < n; ++l) {
        // An entry this close to the shirt needs no ink: it maps to 0 and gets no group, so it
        // takes no part in merging.
        if (e->group_close_test && delta_e76(rec[l], rec[0]) < e->group_delta_close) {
            map->data[l] = 0;
            continue;
        }
        IndexList g{.id = l, .items = {}};
        grow_push(g.items, l);
        index_lists_reserve(*groups, groups->len + 1);
        // The struct copy hands the items array over to the list; the local g must not free it.
        groups->data[groups->len++] = g;
    }

    // Complete-linkage merging: the closest pair of groups none of whose
    // member pairs blocks, until no pair is mergeable.
    for (;;) {
        int32_t best_i = -1, best_j = -1;
        double best_d = 0.0;
        for (int32_t i = 0; i < groups->len; ++i)
            for (int32_t j = i + 1; j < groups->len; ++j) {
                const GrowArray<int32_t>& gi = groups->data[i].items;
                const GrowArray<int32_t>& gj = groups->data[j].items;
                bool blocked = false;
                double dist = 0.0;
                for (int32_t p = 0; p < gi.len && !blocked; ++p)
                    for (int32_t q = 0; q < gj.len && !blocked; ++q) {
                        const int32_t a = gi.data[p], b = gj.data[q];
                        const double d = delta_e76(rec[a], rec[b]);
                        // Pairs closer than group_delta_close skip every blocking test, so
                        // near-identical entries merge even across the dark threshold or with
                        // opposite tone roles.
                        if (d >= e->group_delta_close)
                            blocked = blocks(e, rec[a], rec[b], a, b, d, role, contacts);
                        // The distance of two groups is that of their farthest members. If 1-2 is
                        // 3 apart, 2-3 is 4 and 1-3 is 8 under a limit of 6, then 1 and 2 merge
                        // first and 3 stays out because of the pair 1-3. A blocked pair leaves the
                        // loops early with an incomplete distance, which is then not used.
                        dist = std::max(dist, d);
                    }
                if (blocked) continue;
                if (best_i < 0 || dist < best_d) {
                    best_i = i;
                    best_j = j;
                    best_d = dist;
                }
            }
        if (best_i < 0) break;
        IndexList& gi = groups->data[best_i];
        IndexList& gj = groups->data[best_j];
        // The merged group keeps the id of the leader with more coverage, the earlier group on a
        // tie. Leaders are compared by their own coverage, not the group's sum, so the id is
        // always the member that covers most.
        const bool keep_i = value_at(entry_coverage, gi.id) >= value_at(entry_coverage, gj.id);
        IndexList& kept = keep_i ? gi : gj;
        IndexList& gone = keep_i ? gj : gi;
        for (int32_t q = 0; q < gone.items.len; ++q) grow_push(kept.items, gone.items.data[q]);
        grow_free(gone.items);
        const int32_t removed = keep_i ? best_j : best_i;
        // Closing the gap preserves the order of the groups, on which ties in later rounds depend.
        // The references above no longer name the same groups after this. Each round removes one
        // group, so the loop ends.
        for (int32_t g = removed; g + 1 < groups->len; ++g) groups->data[g] = groups->data[g + 1];
        --groups->len;
    }
    for (int32_t g = 0; g < groups->len; ++g)
        for (int32_t q = 0; q < groups->data[g].items.len; ++q)
            map->data[groups->data[g].items.data[q]] = groups->data[g].id;
}

// Finds the representative of a set, then points every node on the path straight at it to shorten
// later lookups. Roots must be their own parent.
int32_t uf_find(int32_t* parent, int32_t i) {
    int32_t root = i;
    while (parent[root] != root) root = parent[root];
    while (parent[i] != root) {
        const int32_t next = parent[i];
        parent[i] = root;
        i = next;
    }
    return root;
}

// Writes the group ids family by family, the family with the greatest coverage first. The contacts
// must come from the same palette as the groups, because ids and items index into them.
void order_ink_families(const EngineSettings* e, const GrowArray<IndexList>& groups,
                        const GrowArray<ColorRecord>& records, const GrowArray<double>& ink_coverage,
                        const LabelContacts& contacts, int32_t shirt_sign, GrowArray<int32_t>* ink_list) {
    ink_list->len = 0;
    const int32_t m = groups.len;
    if (m < 1) return;
    auto record_of = [&](int32_t id) {
        return (id >= 0 && id < records.len) ? records.data[id] : ColorRecord{};
    };

    // External boundary of a group: its members' edges to cells outside it.
    std::vector<int32_t> parent(static_cast<size_t>(m));
    std::vector<double> external(static_cast<size_t>(m));
    for (int32_t g = 0; g < m; ++g) {
        parent[g] = g;
        const GrowArray<int32_t>& items = groups.data[g].items;
        double sum = 0.0;
        for (int32_t p = 0; p < items.len; ++p) {
            double inner = 0.0;
            for (int32_t q = 0; q < items.len; ++q)
                inner += contact_of(contacts, items.data[p], items.data[q]);
            // Contacts between two members are removed once from each side. Boundaries of 10 and 8
            // with 3 edges between them leave 7 + 5 = 12.
            sum += boundary_of(contacts, items.data[p]) - inner;
        }
        // At least 1, because the shared border is divided by it below.
        external[g] = std::max(1.0, sum);
    }
    // Tonal steps of one hue that share enough border join one family.
    for (int32_t l = 0; l < m; ++l)
        for (int32_t k = l + 1; k < m; ++k) {
            const ColorRecord rl = record_of(groups.data[l].id), rk = record_of(groups.data[k].id);
            if (std::fabs(rl.L - rk.L) < e->group_shade_step || hue_difference(rl, rk) > e->group_shade_hue)
                continue;
            double shared = 0.0;
            const GrowArray<int32_t>& il = groups.data[l].items;
            const GrowArray<int32_t>& ik = groups.data[k].items;
            for (int32_t p = 0; p < il.len; ++p)
                for (int32_t q = 0; q < ik.len; ++q) shared += contact_of(contacts, il.data[p], ik.data[q]);
            // With 6 shared edges and external boundaries of 12 and 40 the ratio is 0.5. Joins
            // chain, so a light and a dark group can share a family through a middle one without
            // touching each other; the external boundaries stay those of the single groups.
            if (shared / std::min(external[l], external[k]) >= e->group_shade_ratio)
                parent[uf_find(parent.data(), l)] = uf_find(parent.data(), k);
        }

    std::vector<InkFamily> families;
    for (int32_t r = 0; r < m; ++r) {
        InkFamily f{.root = r, .members = {}, .coverage = 0.0};
        for (int32_t g = 0; g < m; ++g) {
            if (uf_find(parent.data(), g) != r) continue;
            grow_push(f.members, g);
            f.coverage += value_at(ink_coverage, groups.data[g].id);
        }
        // Only roots collect members; for any other index the array stays empty and there is
        // nothing to free.
        if (f.members.len > 0) families.push_back(f);
    }
    // The stable sort leaves families of equal coverage in the order of their root index, so the
    // result is repeatable.
    std::stable_sort(families.begin(), families.end(),
                     [](const InkFamily& a, const InkFamily& b) { return a.coverage > b.coverage; });
    for (InkFamily& f : families) {
        std::stable_sort(f.members.data, f.members.data + f.members.len, [&](int32_t a, int32_t b) {
            const double la = record_of(groups.data[a].id).L, lb = record_of(groups.data[b].id).L;
            // A negative sign puts the lightest group of a family first; zero or a positive sign
            // puts the darkest first.
            return shirt_sign < 0 ? la > lb : la < lb;
        });
        for (int32_t q = 0; q < f.members.len; ++q) grow_push(*ink_list, groups.data[f.members.data[q]].id);
        grow_free(f.members);
    }
}
