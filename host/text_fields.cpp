#include "host/text_fields.h"

#include <cstring>
#include <initializer_list>

int query_number(const char* text, const char* key, double* out) {
    if (!text || !key || !key[0]) return 0;
    size_t klen = std::strlen(key);
    for (const char* p = text; *p; ++p) {
        if (p != text && p[-1] != '?' && p[-1] != '&') continue;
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
        *out = negative ? -value : value;
        return 1;
    }
    return 0;
}

void append_bytes(GrowArray<uint8_t>& out, const void* data, size_t length) {
    if (!length) return;
    int64_t need = static_cast<int64_t>(out.len) + static_cast<int64_t>(length);
    if (!array_size_ok(need)) grow_out_of_memory();
    grow_reserve(out, static_cast<int32_t>(need));
    std::memcpy(out.data + out.len, data, length);
    out.len = static_cast<int32_t>(need);
}

void append_text(GrowArray<uint8_t>& out, const char* text) {
    if (text) append_bytes(out, text, std::strlen(text));
}

void append_decimal(GrowArray<uint8_t>& out, int32_t value) {
    char digits[12];
    int n = 0;
    // Work in 64 bits so that INT32_MIN negates cleanly.
    int64_t v = value;
    if (v < 0) {
        grow_push(out, static_cast<uint8_t>('-'));
        v = -v;
    }
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0) grow_push(out, static_cast<uint8_t>(digits[--n]));
}

void concat_bounded(char* buffer, size_t capacity, const char* first, const char* second) {
    if (!capacity) return;
    size_t n = 0;
    for (const char* t : {first, second}) {
        if (!t) continue;
        size_t len = std::strlen(t);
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
    double scaled = v * static_cast<double>(p) + 0.5;
    int64_t n = scaled >= 2147483647.0 ? INT32_MAX : static_cast<int64_t>(scaled);
    append_decimal(out, static_cast<int32_t>(n / p));
    if (d > 0) {
        grow_push(out, static_cast<uint8_t>('.'));
        int64_t frac = n % p;
        for (int64_t div = p / 10; div >= 1; div /= 10)
            grow_push(out, static_cast<uint8_t>('0' + (frac / div) % 10));
    }
}

bool has_prefix(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int64_t cut_clamped(double v, int64_t lo, int64_t hi) {
    if (!(v > static_cast<double>(lo))) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(v);
}
