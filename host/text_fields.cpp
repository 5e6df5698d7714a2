/*
 * Reads numbers out of key=value text and builds output text in byte arrays. The appending
 * functions write at the array's current end and add no terminator, so calls can be chained to
 * compose a document. Reading goes the other way: query_number scans the text anew on each call
 * and keeps no state between calls.
 */
#include "host/text_fields.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

int query_number(const char* text, const char* key, double* out) {
    if (!text || !key || !key[0]) return 0;
    size_t klen = std::strlen(key);
    for (const char* p = text; *p; ++p) {
        // A key counts only at the start of a field, so "lpi" is not found inside "xlpi=3".
        if (p != text && p[-1] != '?' && p[-1] != '&') continue;
        // strncmp stops at the text's NUL, so p[klen] is read only when the whole key matched and
        // is still inside the text.
        if (std::strncmp(p, key, klen) != 0 || p[klen] != '=') continue;
        const char* q = p + klen + 1;
        bool negative = false;
        if (*q == '-') {
            negative = true;
            ++q;
        }
        bool any = false;
        double value = 0;
        while (*q >= '0' && *q <= '9') {
            value = value * 10 + (*q - '0');
            ++q;
            any = true;
        }
        // A point needs a digit after it: ".5" gives 0.5, while "5." gives 5 and leaves the point
        // unread.
        if (*q == '.' && q[1] >= '0' && q[1] <= '9') {
            ++q;
            double factor = 0.1;
            while (*q >= '0' && *q <= '9') {
                value += (*q - '0') * factor;
                factor *= 0.1;
                ++q;
            }
            any = true;
        }
        // The first place where the key and "=" match decides, number or not.
        if (!any) return 0;
        // Exponent: "e" or "E", an optional sign and at least one digit.
        const char* e = q;
        // Without a digit after the "e" the value stands as it is: "3e" gives 3.
        if (*e == 'e' || *e == 'E') {
            ++e;
            bool down = *e == '-';
            if (*e == '-' || *e == '+') ++e;
            if (*e >= '0' && *e <= '9') {
                int32_t exp = 0;
                for (; *e >= '0' && *e <= '9'; ++e)
                    if (exp < 10000) exp = exp * 10 + (*e - '0');
                // Powers of ten up to 1e22 are exact, so a small exponent
                // costs one rounding.
                if (value != 0) value = down ? value / std::pow(10.0, exp) : value * std::pow(10.0, exp);
            }
        }
        // A value that is not finite does not count: the setting keeps its value.
        if (!std::isfinite(value)) return 0;
        *out = negative ? -value : value;
        return 1;
    }
    return 0;
}

void append_bytes(GrowArray<uint8_t>& out, const void* data, size_t length) {
    if (!length) return;
    // The sum is taken in 64 bits so that it can be checked before it is narrowed to the array's
    // int32 length.
    int64_t need = static_cast<int64_t>(out.len) + static_cast<int64_t>(length);
    if (!array_size_ok(need)) grow_out_of_memory();
    grow_reserve(out, static_cast<int32_t>(need));
    std::memcpy(out.data + out.len, data, length);
    out.len = static_cast<int32_t>(need);
}

void append_text(GrowArray<uint8_t>& out, const char* text) {
    if (text) append_bytes(out, text, std::strlen(text));
}

void append_decimal(GrowArray<uint8_t>& out, int32_t value) { append_decimal64(out, value); }

void append_decimal64(GrowArray<uint8_t>& out, int64_t value) {
    // An int64 magnitude has at most 19 digits; the sign is pushed directly and takes no room
    // here.
    char digits[20];
    int n = 0;
    // Digits of the magnitude, taken from the negative side so that
    // INT64_MIN needs no negation.
    if (value < 0) grow_push(out, static_cast<uint8_t>('-'));
    // The body runs at least once, so 0 is written as "0". Digits arrive lowest first, hence the
    // backward loop that writes them.
    do {
        int64_t d = value % 10;
        digits[n++] = static_cast<char>('0' + (d < 0 ? -d : d));
        value /= 10;
    } while (value != 0);
    while (n > 0) grow_push(out, static_cast<uint8_t>(digits[--n]));
}

void concat_bounded(char* buffer, size_t capacity, const char* first, const char* second) {
    if (!capacity) return;
    size_t n = 0;
    for (const char* t : {first, second}) {
        if (!t) continue;
        size_t len = std::strlen(t);
        // n never exceeds capacity - 1, so the subtraction cannot wrap. With capacity 8, "abcde"
        // and "fgh" give "abcdefg".
        if (len > capacity - 1 - n) len = capacity - 1 - n;
        std::memcpy(buffer + n, t, len);
        n += len;
    }
    buffer[n] = 0;
}

void append_fixed(GrowArray<uint8_t>& out, double v, int32_t d) {
    if (d < 0) d = 0;
    if (d > 9) d = 9;
    if (!(v == v) || v > 1e300 || v < -1e300) v = 0;
    if (v < 0) {
        grow_push(out, static_cast<uint8_t>('-'));
        v = -v;
    }
    int64_t p = 1;
    for (int32_t i = 0; i < d; ++i) p *= 10;
    // Adding a half and then cutting rounds half up: 1.25 with one decimal becomes 13, written as
    // "1.3".
    double scaled = v * static_cast<double>(p) + 0.5;
    // The cap applies after scaling, so with two decimals the largest output is 21474836.47.
    int64_t n = scaled >= 2147483647.0 ? INT32_MAX : static_cast<int64_t>(scaled);
    append_decimal(out, static_cast<int32_t>(n / p));
    if (d > 0) {
        grow_push(out, static_cast<uint8_t>('.'));
        int64_t frac = n % p;
        // Starting at the highest place keeps leading zeros: n = 105 with p = 100 writes "1.05".
        for (int64_t div = p / 10; div >= 1; div /= 10)
            grow_push(out, static_cast<uint8_t>('0' + (frac / div) % 10));
    }
}

bool has_prefix(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int64_t cut_clamped(double v, int64_t lo, int64_t hi) {
    // Written as a negated comparison so that NaN, which fails every ordering test, also lands
    // here.
    if (!(v > static_cast<double>(lo))) return lo;
    // INT64_MAX becomes 2^63 as a double; ">=" catches that value, which the cast below could not
    // represent.
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(v);
}

void append_json_string(GrowArray<uint8_t>& out, const char* text) {
    grow_push(out, static_cast<uint8_t>('"'));
    for (const char* p = text ? text : ""; *p; ++p) {
        // Where char is signed, UTF-8 bytes would be negative and pass the "< 32" test, so the
        // comparison is made on the unsigned value.
        uint8_t c = static_cast<uint8_t>(*p);
        if (c == '"' || c == '\\') {
            grow_push(out, static_cast<uint8_t>('\\'));
            grow_push(out, c);
        } else if (c < 32) {
            grow_push(out, static_cast<uint8_t>(' '));
        } else {
            grow_push(out, c);
        }
    }
    grow_push(out, static_cast<uint8_t>('"'));
}
