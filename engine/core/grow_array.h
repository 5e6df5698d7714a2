// The engine's growable array: {data, len, cap} over block_alloc and
// block_free (malloc blocks; film-size ones are reused within a run, see
// big_blocks.h).
//
// An empty array has null data and len = cap = 0. Capacity grows from 8 and
// doubles until it fits (always 8 * 2^k), never shrinks; a smaller length
// only lowers len. Elements are moved as plain bytes, so an element that owns
// arrays of its own (a Plate, an IndexList) changes owner when the array
// grows and is never duplicated. Allocation failure ends the process (the
// policy of big_blocks.h).
//
// Lengths are int32: callers that size an array from a product of image
// dimensions check that product in 64 bits first (array_size_ok).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "engine/core/big_blocks.h"

template <typename T>
struct GrowArray {
    T* data;
    int32_t len;
    int32_t cap;
};

// True when n elements of `elem_size` bytes fit a GrowArray (int32 length).
inline bool array_size_ok(int64_t n, size_t elem_size = 1) {
    return n >= 0 && n <= INT32_MAX && static_cast<uint64_t>(n) * elem_size <= (uint64_t(1) << 40);
}

// Capacity from 8 (or the current one) doubled until it is at least n.
inline int32_t grow_capacity_for(int32_t cap, int32_t n) {
    int64_t c = cap > 0 ? cap : 8;
    while (c < n) c *= 2;
    if (c > INT32_MAX) c = INT32_MAX;
    return static_cast<int32_t>(c);
}

// Bytes of n elements.
template <typename T>
size_t grow_bytes(int32_t n) {
    return sizeof(T) * static_cast<size_t>(n);
}

// Storage goes through block_alloc / block_free (big_blocks.h), so film-size
// blocks are reused within a run; a GrowArray's block is cap elements long.
template <typename T>
void grow_reserve(GrowArray<T>& a, int32_t n) {
    static_assert(std::is_trivially_copyable_v<T>, "GrowArray elements move as bytes");
    if (a.cap >= n) return;
    int32_t c = grow_capacity_for(a.cap, n);
    T* p = static_cast<T*>(block_alloc(grow_bytes<T>(c), 0));
    if (a.len > 0) parallel_bytes_copy(p, a.data, grow_bytes<T>(a.len));
    block_free(a.data, grow_bytes<T>(a.cap));
    a.data = p;
    a.cap = c;
}

template <typename T>
void grow_push(GrowArray<T>& a, const T& v) {
    if (a.len == a.cap) grow_reserve(a, a.len + 1);
    a.data[a.len++] = v;
}

// Grows when needed; elements from the old len up to n are zeroed.
template <typename T>
void grow_resize(GrowArray<T>& a, int32_t n) {
    if (n < 0) n = 0;
    if (a.len == 0 && n > a.cap) {
        static_assert(std::is_trivially_copyable_v<T>, "GrowArray elements move as bytes");
        // Nothing to keep: zeroed storage straight from block_alloc (a kept
        // block zeroed in parallel, or untouched zero pages that their
        // writers fault in).
        int32_t c = grow_capacity_for(a.cap, n);
        block_free(a.data, grow_bytes<T>(a.cap));
        a.data = static_cast<T*>(block_alloc(grow_bytes<T>(c), grow_bytes<T>(n)));
        a.cap = c;
        a.len = n;
        return;
    }
    grow_reserve(a, n);
    if (n > a.len)
        parallel_bytes_zero(static_cast<void*>(a.data + a.len), sizeof(T) * static_cast<size_t>(n - a.len));
    a.len = n;
}

// Length n with every element zero (old contents dropped, storage reused).
template <typename T>
void grow_reset_zeroed(GrowArray<T>& a, int32_t n) {
    a.len = 0;
    grow_resize(a, n);
}

template <typename T>
void grow_free(GrowArray<T>& a) {
    block_free(a.data, grow_bytes<T>(a.cap));
    a.data = nullptr;
    a.len = 0;
    a.cap = 0;
}

// An array of n elements that the caller fills completely before reading:
// the storage is not cleared (a kept block may hold an earlier plane's
// bytes). n <= 0 gives an empty array with no storage.
template <typename T>
GrowArray<T> grow_unfilled(int32_t n) {
    GrowArray<T> a{};
    if (n <= 0) return a;
    grow_reserve(a, n);
    a.len = n;
    return a;
}

// A zeroed array of n elements; n <= 0 gives an empty array with no storage.
template <typename T>
GrowArray<T> grow_zeroed(int32_t n) {
    GrowArray<T> a{};
    if (n <= 0) return a;
    grow_resize(a, n);
    return a;
}

template <typename T>
GrowArray<T> grow_filled(int32_t n, T value) {
    GrowArray<T> a{};
    if (n <= 0) return a;
    grow_reserve(a, n);
    a.len = n;
    parallel_fill(a.data, value, n);
    return a;
}

template <typename T>
GrowArray<T> grow_copy(const GrowArray<T>& other) {
    GrowArray<T> a{};
    if (other.len <= 0) return a;
    grow_reserve(a, other.len);
    parallel_bytes_copy(static_cast<void*>(a.data), other.data, sizeof(T) * static_cast<size_t>(other.len));
    a.len = other.len;
    return a;
}

// Assigning an array to itself does nothing; otherwise the old storage goes first.
template <typename T>
void grow_assign(GrowArray<T>& dst, const GrowArray<T>& src) {
    if (&dst == &src) return;
    grow_free(dst);
    dst = grow_copy(src);
}

// The named instances the rest of the engine uses.
inline GrowArray<int32_t> int_array_zeroed(int32_t n) { return grow_zeroed<int32_t>(n); }
inline GrowArray<uint8_t> byte_array_zeroed(int32_t n) { return grow_zeroed<uint8_t>(n); }
inline GrowArray<uint8_t> byte_array_fill(int32_t n, uint8_t v) { return grow_filled<uint8_t>(n, v); }
inline GrowArray<int32_t> int_array_fill(int32_t n, int32_t v) { return grow_filled<int32_t>(n, v); }
inline GrowArray<void*> ptr_array_fill(int32_t n, void* v) { return grow_filled<void*>(n, v); }
inline GrowArray<uint8_t> byte_array_copy(const GrowArray<uint8_t>& o) { return grow_copy(o); }
inline void byte_array_assign(GrowArray<uint8_t>& d, const GrowArray<uint8_t>& s) { grow_assign(d, s); }
inline void byte_array_resize(GrowArray<uint8_t>& a, int32_t n) { grow_resize(a, n); }
inline void int_array_resize(GrowArray<int32_t>& a, int32_t n) { grow_resize(a, n); }
