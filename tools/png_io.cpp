#include "tools/png_io.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/plates/separation.h"

bool read_png_rgba(const std::string& path, std::vector<uint8_t>& rgba, int32_t& width, int32_t& height,
                   std::string& error) {
    png_image img;
    std::memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        error = std::string("cannot read ") + path + ": " + img.message;
        return false;
    }
    // The buffer is as large as the header claims, whatever the file holds:
    // an artwork larger than the largest film is refused before it is
    // allocated (no run could take it, its film being at least its size).
    const uint64_t pixels = uint64_t(img.width) * img.height;
    if (pixels > uint64_t(kMaxFilmPixels)) {
        error = "cannot read " + path + ": its " + std::to_string(img.width) + " x " +
                std::to_string(img.height) + " pixels are more than the " + std::to_string(kMaxFilmPixels) +
                " of the largest film";
        png_image_free(&img);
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
    // A channel count other than 1 or 3 is taken as RGBA, so the buffer must then hold four bytes
    // per pixel.
    img.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
    return png_image_write_to_file(&img, path.c_str(), 0, pixels, 0, nullptr) != 0;
}

namespace {

// The libpng part of write_png_grey; no C++ object lives across its
// setjmp. `row` holds (width + 7) / 8 bytes for 1-bit rows.
bool write_grey_rows(FILE* f, const uint8_t* pixels, int32_t width, int32_t height, int bits, uint8_t* row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    // Later libpng errors jump back here with a nonzero value. png and info are not changed after
    // this point, so both are still valid to destroy.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), bits, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    // The Sub filter stores differences from the pixel to the left, turning flat runs into zeros;
    // packed 1-bit rows are written unfiltered.
    png_set_filter(png, 0, bits == 1 ? PNG_FILTER_NONE : PNG_FILTER_SUB);
    png_write_info(png, info);
    const size_t packed = (size_t(width) + 7) / 8;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = pixels + size_t(y) * width;
        if (bits == 8) {
            png_write_row(png, src);
            continue;
        }
        std::memset(row, 0, packed);
        // The leftmost pixel is the highest bit. Pixel 10 sets 0x20 in byte 1. Bits are only ever
        // switched on, hence the clearing before each row.
        for (int32_t x = 0; x < width; ++x)
            if (src[x] >= 128) row[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7));
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool write_png_grey(const std::string& path, const uint8_t* pixels, int32_t width, int32_t height, int bits) {
    // Checked before opening, so bad arguments do not truncate an existing file.
    if (width <= 0 || height <= 0 || (bits != 1 && bits != 8)) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint8_t> row((size_t(width) + 7) / 8);
    const bool ok = write_grey_rows(f, pixels, width, height, bits, row.data());
    // fclose comes first so the file is closed even after a failed write, and a failed final flush
    // also returns false.
    return std::fclose(f) == 0 && ok;
}
