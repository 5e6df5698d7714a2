// The tools' PNG reader: 8- and 16-bit files as 8-bit straight RGBA, 16-bit
// samples read as sRGB-encoded unless the file says they are linear.
#include "tools/png_io.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

enum class Chunk { kNone, kSrgb, kLinearGamma };

// Writes a 1 x 1 PNG of the given colour type and bit depth; samples are
// 16-bit values (their high byte is used for 8-bit files).
void write_pixel_png(const std::string& path, int colour_type, int depth, std::vector<uint16_t> samples,
                     Chunk chunk) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, f);
    png_set_IHDR(png, info, 1, 1, depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (chunk == Chunk::kSrgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    if (chunk == Chunk::kLinearGamma) png_set_gAMA_fixed(png, info, PNG_GAMMA_LINEAR);
    png_write_info(png, info);
    std::vector<uint8_t> row;
    for (uint16_t v : samples) {
        if (depth == 16) row.push_back(static_cast<uint8_t>(v >> 8));
        row.push_back(static_cast<uint8_t>(depth == 16 ? v & 255 : v >> 8));
    }
    png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

TEST(PngReader, SixteenBitSamplesAreSrgbEncodedLikeEveryViewerShowsThem) {
    struct {
        const char* what;
        int colour_type, depth;
        std::vector<uint16_t> samples;
        Chunk chunk;
        std::vector<uint8_t> rgba;
    } cases[] = {
        {"16-bit grey, no chunk", PNG_COLOR_TYPE_GRAY, 16, {0x8080}, Chunk::kNone, {128, 128, 128, 255}},
        {"16-bit RGBA, no chunk",
         PNG_COLOR_TYPE_RGBA,
         16,
         {0x8080, 0x4040, 0xffff, 0x8080},
         Chunk::kNone,
         {128, 64, 255, 128}},
        {"16-bit RGB, sRGB chunk",
         PNG_COLOR_TYPE_RGB,
         16,
         {0x8080, 0x1010, 0},
         Chunk::kSrgb,
         {128, 16, 0, 255}},
        {"8-bit grey, no chunk", PNG_COLOR_TYPE_GRAY, 8, {0x8000}, Chunk::kNone, {128, 128, 128, 255}},
        {"8-bit RGBA, no chunk",
         PNG_COLOR_TYPE_RGBA,
         8,
         {0x8000, 0x4000, 0xff00, 0x8000},
         Chunk::kNone,
         {128, 64, 255, 128}},
    };
    char dir[] = "/tmp/inkra-png-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = std::string(dir) + "/p.png";
        write_pixel_png(path, c.colour_type, c.depth, c.samples, c.chunk);
        std::vector<uint8_t> rgba;
        int32_t w = 0, h = 0;
        std::string error;
        ASSERT_TRUE(read_png_rgba(path, rgba, w, h, error)) << error;
        EXPECT_EQ(w, 1);
        EXPECT_EQ(h, 1);
        EXPECT_EQ(rgba, c.rgba);
        unlink(path.c_str());
    }
    // A 16-bit file that says it is linear light is still converted: linear
    // 0.502 is about 187 in sRGB (libpng's curve is a 2.2 power, 186).
    std::string path = std::string(dir) + "/linear.png";
    write_pixel_png(path, PNG_COLOR_TYPE_GRAY, 16, {0x8080}, Chunk::kLinearGamma);
    std::vector<uint8_t> rgba;
    int32_t w = 0, h = 0;
    std::string error;
    ASSERT_TRUE(read_png_rgba(path, rgba, w, h, error)) << error;
    EXPECT_NEAR(rgba[0], 187, 2);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
