// PNG reading and writing for the developer tools (libpng).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads any PNG as 8-bit straight RGBA. False with a message on failure.
bool read_png_rgba(const std::string& path, std::vector<uint8_t>& rgba, int32_t& width, int32_t& height,
                   std::string& error);

// channels: 1 grey, 3 RGB, 4 RGBA.
bool write_png(const std::string& path, const uint8_t* pixels, int32_t width, int32_t height, int channels);
