// PNG reading and writing for the developer tools (libpng).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads any PNG as 8-bit straight RGBA. False with a message on failure;
// a file whose header declares more pixels than the largest film
// (kMaxFilmPixels) is refused before its pixels are allocated.
bool read_png_rgba(const std::string& path, std::vector<uint8_t>& rgba, int32_t& width, int32_t& height,
                   std::string& error);

// channels: 1 grey, 3 RGB, 4 RGBA.
bool write_png(const std::string& path, const uint8_t* pixels, int32_t width, int32_t height, int channels);

// A grey PNG of 1 bit per pixel (bytes of 128 and more are white) or of 8
// bits, written with fast compression (zlib level 1): film plates are
// large, mostly flat, and read back by tools only.
bool write_png_grey(const std::string& path, const uint8_t* pixels, int32_t width, int32_t height, int bits);
