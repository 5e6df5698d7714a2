/*
 * Finds the named ink closest to a colour by a full scan of a table held in CIELAB.
 * nearest_spot_ink fetches the table through spot_ink_table, whose first call parses the embedded
 * text record by record, and converts its colour once before measuring it against each row with
 * delta_e2000. basic_ink_name works from lightness and chroma alone and never touches the table.
 */
#include "engine/core/spot_inks.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "resources/embedded.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = 180.0 / kPi;
constexpr double kRad = kPi / 180.0;

// sqrt(x^2 + y^2) without overflow, as make_color_record computes chroma.
double chroma_of(double x, double y) {
    // Dividing by the larger magnitude keeps the squares at most 1: for 3 and 4, m is 4 and the
    // result 4 * 1.25 = 5. The zero test avoids 0 / 0.
    double m = std::fmax(std::fabs(x), std::fabs(y));
    if (m == 0) return 0.0;
    double p = x / m, q = y / m;
    return m * std::sqrt(p * p + q * q);
}

// Hue angle in degrees in [0, 360); 0 when both coordinates are 0.
double hue_deg(double b, double a) {
    if (a == 0 && b == 0) return 0.0;
    double h = std::atan2(b, a) * kDeg;
    return h < 0 ? h + 360.0 : h;
}

// A character that is not a hex digit counts as 0, so a malformed colour still yields a row.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// Written only inside the call_once, then handed out as const, so readers take no lock.
GrowArray<SpotInkRow> g_table{};
std::once_flag g_table_once;

void build_table() {
    const EmbeddedResource* r = engine_resource("spot-inks.txt");
    if (r)
        parse_spot_ink_table(reinterpret_cast<const char*>(r->data), static_cast<int64_t>(r->len), g_table);
}

// One record [p, end): name before the last colon, RRGGBB after it.
void parse_record(const char* p, const char* end, GrowArray<SpotInkRow>& rows) {
    // Taking the last colon lets a name contain colons. A piece without one, such as the empty
    // piece after a trailing separator, adds no row.
    const char* colon = nullptr;
    for (const char* q = p; q < end; ++q)
        if (*q == ':') colon = q;
    if (!colon) return;
    SpotInkRow row{};
    size_t name_len = static_cast<size_t>(colon - p);
    // Names are cut to 23 bytes; the zeroed row supplies the terminating NUL.
    if (name_len > sizeof(row.name) - 1) name_len = sizeof(row.name) - 1;
    std::memcpy(row.name, p, name_len);
    int v[6] = {};
    // Missing digits stay 0, so "X:FF" reads as FF0000; characters past the sixth are ignored.
    for (int i = 0; i < 6 && colon + 1 + i < end; ++i) v[i] = hex_digit(colon[1 + i]);
    Lab lab = srgb_to_lab(v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]);
    row.L = lab.L;
    row.a = lab.a;
    row.b = lab.b;
    grow_push(rows, row);
}

}  // namespace

// CIEDE2000 after G. Sharma, W. Wu and E. N. Dalal, "The CIEDE2000
// color-difference formula: implementation notes, supplementary test data,
// and mathematical observations", Color Res. Appl. 30 (2005), eqs. 1-23.
double delta_e2000(const Lab& x, const Lab& y) {
    const double pow25_7 = 6103515625.0;  // 25^7
    double c1 = chroma_of(x.a, x.b), c2 = chroma_of(y.a, y.b);
    double cm = (c1 + c2) / 2.0;
    double cm7 = std::pow(cm, 7.0);
    double g = 0.5 * (1.0 - std::sqrt(cm7 / (cm7 + pow25_7)));
    double a1 = (1.0 + g) * x.a, a2 = (1.0 + g) * y.a;
    double cp1 = chroma_of(a1, x.b), cp2 = chroma_of(a2, y.b);
    double hp1 = hue_deg(x.b, a1), hp2 = hue_deg(y.b, a2);

    double dL = y.L - x.L;
    double dC = cp2 - cp1;
    double cc = cp1 * cp2;
    double dh = 0.0;
    // A colour without chroma has no meaningful hue, so the difference stays 0. Otherwise it takes
    // the short way round: hues 350 and 10 give -340, which becomes 20.
    if (cc != 0) {
        dh = hp2 - hp1;
        if (dh > 180.0)
            dh -= 360.0;
        else if (dh < -180.0)
            dh += 360.0;
    }
    double dH = 2.0 * std::sqrt(cc) * std::sin(dh * kRad / 2.0);

    double Lm = (x.L + y.L) / 2.0;
    double Cm = (cp1 + cp2) / 2.0;
    double hm;
    // hue_deg gave 0 for the colour without chroma, so the sum is the other colour's hue; halving
    // it would be wrong.
    if (cc == 0) {
        hm = hp1 + hp2;
    } else if (std::fabs(hp1 - hp2) > 180.0) {
        // The mean must lie on the shorter arc: 340 and 10 give (350 + 360) / 2 = 355, while 350
        // and 20 give (370 - 360) / 2 = 5.
        hm = (hp1 + hp2 < 360.0) ? (hp1 + hp2 + 360.0) / 2.0 : (hp1 + hp2 - 360.0) / 2.0;
    } else {
        hm = (hp1 + hp2) / 2.0;
    }
    double t = 1.0 - 0.17 * std::cos((hm - 30.0) * kRad) + 0.24 * std::cos(2.0 * hm * kRad) +
               0.32 * std::cos((3.0 * hm + 6.0) * kRad) - 0.20 * std::cos((4.0 * hm - 63.0) * kRad);
    double l50 = (Lm - 50.0) * (Lm - 50.0);
    double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
    double sc = 1.0 + 0.045 * Cm;
    double sh = 1.0 + 0.015 * Cm * t;
    double dtheta = 30.0 * std::exp(-((hm - 275.0) / 25.0) * ((hm - 275.0) / 25.0));
    double Cm7 = std::pow(Cm, 7.0);
    double rc = 2.0 * std::sqrt(Cm7 / (Cm7 + pow25_7));
    // Couples the chroma and hue terms for blues: dtheta peaks at 30 for a mean hue of 275 and
    // fades quickly on either side.
    double rt = -std::sin(2.0 * dtheta * kRad) * rc;
    double tl = dL / sl, tc = dC / sc, th = dH / sh;
    return std::sqrt(tl * tl + tc * tc + th * th + rt * tc * th);
}

void parse_spot_ink_table(const char* text, int64_t len, GrowArray<SpotInkRow>& rows) {
    if (!text || len <= 0) return;
    int64_t start = 0;
    // Running to i == len closes the last record without a trailing separator; the i < len test
    // keeps text[len] from being read.
    for (int64_t i = 0; i <= len; ++i) {
        if (i < len && text[i] != '|') continue;
        parse_record(text + start, text + i, rows);
        start = i + 1;
    }
}

const GrowArray<SpotInkRow>& spot_ink_table() {
    std::call_once(g_table_once, build_table);
    return g_table;
}

double nearest_spot_ink(Rgb c, char* out, int32_t n) {
    const GrowArray<SpotInkRow>& t = spot_ink_table();
    Lab q = srgb_to_lab(c.r, c.g, c.b);
    double best = std::numeric_limits<double>::infinity();
    int32_t best_i = -1;
    for (int32_t i = 0; i < t.len; ++i) {
        double d = delta_e2000(q, Lab{t.data[i].L, t.data[i].a, t.data[i].b});
        if (d < best) {
            best = d;
            best_i = i;
        }
    }
    if (out && n > 0) {
        int32_t k = 0;
        const char* parts[2] = {"PMS ", best_i >= 0 ? t.data[best_i].name : ""};
        for (const char* s : parts)
            for (; *s && k < n - 1; ++s) out[k++] = *s;
        out[k] = '\0';
    }
    return best;
}

const char* basic_ink_name(Rgb c) {
    ColorRecord r = make_color_record(c);
    if (r.L < 16 && r.chroma < 8) return "Black";
    if (r.L > 95 && r.chroma < 5) return "White";
    return nullptr;
}
