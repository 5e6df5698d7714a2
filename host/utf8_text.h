// Cleaning of outside text (the job's name, ink names from a page) into
// printable UTF-8, and cuts that keep it whole.
#pragma once

#include <cstddef>

// Cleans a UTF-8 text in place: every control byte (1..31, 127) becomes a
// space, every byte of an invalid or incomplete sequence becomes "?".
void clean_utf8_text(char* text);

// The longest prefix of text[0..len) of at most max bytes that does not end
// inside a UTF-8 sequence.
size_t utf8_cut(const char* text, size_t len, size_t max);
