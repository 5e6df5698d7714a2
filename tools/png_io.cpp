#include "tools/png_io.h"

#include <png.h>

#include <cstdio>
#include <cstring>

bool read_png_rgba(const std::string& path, std::vector<uint8_t>& rgba, int32_t& width, int32_t& height,
                   std::string& error) {
    png_image img;
    std::memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        error = std::string("cannot read ") + path + ": " + img.message;
        return false;
    }
    img.format = PNG_FORMAT_RGBA;
    // A 16-bit file without gAMA or sRGB chunks holds sRGB-encoded samples,
    // as every viewer shows it; libpng would otherwise take it as linear
    // light (a mid grey would read 186 instead of 128).
    img.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    rgba.assign(PNG_IMAGE_SIZE(img), 0);
    if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
        error = std::string("cannot decode ") + path + ": " + img.message;
        png_image_free(&img);
        return false;
    }
    width = static_cast<int32_t>(img.width);
    height = static_cast<int32_t>(img.height);
    return true;
}

bool write_png(const std::string& path, const uint8_t* pixels, int32_t width, int32_t height, int channels) {
    png_image img;
    std::memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(width);
    img.height = static_cast<png_uint_32>(height);
    img.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
    return png_image_write_to_file(&img, path.c_str(), 0, pixels, 0, nullptr) != 0;
}
