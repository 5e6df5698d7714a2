/*
 * Makes text valid UTF-8 without changing its length, and finds cut positions that do not split a
 * character. Cleaning replaces bytes one for one, so it needs no extra room.
 */
#include "host/utf8_text.h"

#include <cstddef>

void clean_utf8_text(char* text) {
    auto* s = reinterpret_cast<unsigned char*>(text);
    size_t i = 0;
    while (s[i]) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if (c < 32 || c == 127) s[i] = ' ';
            ++i;
            continue;
        }
        // Sequence length and the allowed range of the second byte (no
        // overlong forms, no surrogates, nothing above U+10FFFF).
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        bool valid = len > 0;
        for (int k = 1; valid && k < len; ++k) {
            // The terminating NUL is below any allowed range, so a truncated sequence ends the
            // check before anything past the text is read.
            unsigned char t = s[i + k];
            unsigned char tlo = k == 1 ? lo : 0x80, thi = k == 1 ? hi : 0xBF;
            if (t < tlo || t > thi) valid = false;
        }
        if (valid) {
            i += static_cast<size_t>(len);
        } else {
            s[i] = '?';
            ++i;
        }
    }
}

size_t utf8_cut(const char* text, size_t len, size_t max) {
    if (len <= max) return len;
    // text[max] exists because len is larger. For 61 C3 A9 and max 2, k steps back from A9 to 1.
    size_t k = max;
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    return k;
}
