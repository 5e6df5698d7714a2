// Small text helpers shared by the job folder, the run settings, the JSON
// documents and the tools: the one number syntax of every key=value text,
// decimal and fixed-point numbers, JSON strings, and bounded concatenation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/grow_array.h"

// 1 and the value when text holds key=number, the key starting the text or
// following "?" or "&"; the first such place decides. Number: optional "-",
// digits, optionally "." and more digits (at least one digit in all), then
// optionally an exponent ("e" or "E", optional sign, digits). Characters
// after the number are ignored. 0, out untouched, otherwise, and also when
// the value is not finite.
int query_number(const char* text, const char* key, double* out);

// v cut toward zero and limited to lo..hi; NaN gives lo. Clamping in double
// first keeps the conversion defined for any value.
int64_t cut_clamped(double v, int64_t lo, int64_t hi);

// Appends the value in decimal, "-" first when negative; no terminator.
void append_decimal(GrowArray<uint8_t>& out, int32_t value);
void append_decimal64(GrowArray<uint8_t>& out, int64_t value);

// Appends the bytes of a NUL-terminated text (null appends nothing).
void append_text(GrowArray<uint8_t>& out, const char* text);
void append_bytes(GrowArray<uint8_t>& out, const void* data, size_t length);

// True when text begins with prefix.
bool has_prefix(const char* text, const char* prefix);

// Copies first then second (either may be null), at most capacity - 1 bytes
// in all, and terminates.
void concat_bounded(char* buffer, size_t capacity, const char* first, const char* second);

// Appends the value with exactly `decimals` digits after the point, rounded
// half up ("-" first for a negative value; a negative zero is not negative).
// Non-finite values are written as 0; magnitudes saturate at the int32 range
// of the scaled value.
void append_fixed(GrowArray<uint8_t>& out, double value, int32_t decimals);

// A JSON string: '"' and '\' escaped with '\', bytes 1..31 become spaces,
// everything else (UTF-8 too) unchanged; null is written as "".
void append_json_string(GrowArray<uint8_t>& out, const char* text);
