// Per-call buffers of a raster stage.
//
// RasterBuffer<T> owns n elements of T for the length of one call: the
// storage comes from plane_alloc (uninitialised; a kept
// block during a run; allocation failure ends the process, as everywhere in
// the engine) and is given back when the buffer goes out of scope, so every
// return path of a stage frees the same way.
// size_raster sizes a caller's result array to channels*w*h elements, its
// contents left to the caller to overwrite.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/big_blocks.h"
#include "engine/core/grow_array.h"
#include "engine/core/kernels.h"

template <typename T>
class RasterBuffer {
  public:
    explicit RasterBuffer(int64_t n)
        : bytes_(static_cast<size_t>(n) * sizeof(T)), p_(static_cast<T*>(plane_alloc(bytes_))) {}
    ~RasterBuffer() { plane_free(p_, bytes_); }
    RasterBuffer(const RasterBuffer&) = delete;
    RasterBuffer& operator=(const RasterBuffer&) = delete;
    T* get() const { return p_; }
    operator T*() const { return p_; }

  private:
    size_t bytes_;
    T* p_;
};

// channels*w*h elements in result, returning w*h; for an invalid size (see
// kernels.h, or more than a GrowArray holds) result is emptied and 0 returned.
template <typename T>
int64_t size_raster(GrowArray<T>& result, int32_t w, int32_t h, int32_t channels) {
    const int64_t count = raster_pixel_count(w, h);
    result.len = 0;
    if (!count || !array_size_ok(count * channels, sizeof(T))) return 0;
    grow_reserve(result, static_cast<int32_t>(count * channels));
    result.len = static_cast<int32_t>(count * channels);
    return count;
}
