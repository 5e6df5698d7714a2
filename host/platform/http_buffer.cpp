/*
 * Appending and terminating share one growth step that reserves room for the closing NUL, so after
 * either call data can be read as text.
 */
#include <cstdlib>
#include <cstring>

#include "host/platform/http.h"

namespace {

void grow_to(HttpBuffer* b, uint64_t needed) {
    if (needed <= b->capacity) return;
    uint64_t capacity = needed * 2;
    void* p = std::realloc(b->data, static_cast<size_t>(capacity));
    if (!p) std::abort();
    b->data = static_cast<uint8_t*>(p);
    b->capacity = capacity;
}

}  // namespace

bool http_buffer_append(HttpBuffer* b, const void* bytes, size_t n, uint64_t cap) {
    // Subtracting from cap avoids overflow in length + n: with cap 10 and length 8, n = 3 fails
    // because 8 > 7.
    if (n > cap || b->length > cap - n) return false;
    grow_to(b, b->length + n + 1);
    if (n) std::memcpy(b->data + b->length, bytes, n);
    b->length += n;
    b->data[b->length] = 0;
    return true;
}

void http_buffer_terminate(HttpBuffer* b) {
    grow_to(b, b->length + 1);
    b->data[b->length] = 0;
}

void http_buffer_free(HttpBuffer* b) {
    std::free(b->data);
    *b = HttpBuffer{};
}
