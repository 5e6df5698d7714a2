// The HTTP client's interface as the portable core sees it: a response body
// buffer with a size cap, and the GET routine the contact and version
// services are given (the platform supplies it; tests pass their own).
#pragma once

#include <cstddef>
#include <cstdint>

// A growing, always NUL-terminated byte buffer; the owner frees data with
// http_buffer_free.
struct HttpBuffer {
    uint8_t* data;
    uint64_t length;
    uint64_t capacity;
};

// Appends n bytes unless the length would pass cap (then nothing is added and
// false comes back). Grows to twice the needed size, needed = length + n + 1.
bool http_buffer_append(HttpBuffer* buffer, const void* bytes, size_t n, uint64_t cap);
// Gives an empty buffer its terminator, so data is always a text.
void http_buffer_terminate(HttpBuffer* buffer);
void http_buffer_free(HttpBuffer* buffer);

// One GET of address: the HTTP status of a complete response whose body (at
// most cap bytes) is in out, else 0. out always ends terminated.
using HttpGetFn = int32_t (*)(void* user, const char* address, HttpBuffer* out, int32_t timeout_ms,
                              uint64_t cap);
