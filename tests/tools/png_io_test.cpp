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

// CRC-32 of a chunk's type and data, as the PNG format gives it.
uint32_t chunk_crc(const std::vector<uint8_t>& bytes) {
    uint32_t c = 0xffffffffu;
    for (uint8_t b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    put_u32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), body.begin(), body.end());
    put_u32(out, chunk_crc(body));
}

// A file of 65 bytes: the signature, a header declaring w x h 8-bit RGBA
// pixels, image data that stops after the first row's filter byte (one
// stored deflate block), and the end chunk.
void write_claiming_png(const std::string& path, uint32_t w, uint32_t h) {
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, ihdr;
    put_u32(ihdr, w);
    put_u32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, no filter method, no interlace
    put_chunk(file, "IHDR", ihdr);
    put_chunk(file, "IDAT", {0x78, 0x01, 0x00, 0x01, 0x00, 0xfe, 0xff, 0x00});
    put_chunk(file, "IEND", {});
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
}

// A header may claim any size: one over the largest film is refused before
// its pixels are allocated (30000 x 30000 would take 3.6 GB for a file of 65
// bytes); within it, the truncated file fails on its missing data.
TEST(PngReader, RefusesADeclaredSizeOverTheFilmLimitBeforeAllocating) {
    struct {
        uint32_t w, h;
        const char* error;  // what the message holds
    } cases[] = {
        {30000, 30000, "30000 x 30000 pixels are more than the 400000000 of the largest film"},
        {20001, 20000, "20001 x 20000 pixels are more than the 400000000 of the largest film"},
        {400001, 1000, "400001 x 1000 pixels are more than the 400000000 of the largest film"},
        {64, 48, "cannot decode"},
    };
    char dir[] = "/tmp/inkra-png-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/claims.png";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        write_claiming_png(path, c.w, c.h);
        std::vector<uint8_t> rgba;
        int32_t w = 0, h = 0;
        std::string error;
        EXPECT_FALSE(read_png_rgba(path, rgba, w, h, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_LE(rgba.size(), size_t{64} * 48 * 4);
    }
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
