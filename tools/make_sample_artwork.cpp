// make_sample_artwork OUT.png [SIZE]: writes the generated sample artwork
// (default 1200 x 1200, 4 x 4 sub-samples per pixel) as an RGBA PNG.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/png_io.h"
#include "tools/sample_artwork.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_sample_artwork OUT.png [SIZE]\n");
        return 2;
    }
    long size = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1200;
    if (size < 16 || size > 8000) {
        std::fprintf(stderr, "make_sample_artwork: SIZE must be 16 to 8000\n");
        return 2;
    }
    std::vector<uint8_t> px = sample_artwork::make(int32_t(size));
    if (!write_png(argv[1], px.data(), int32_t(size), int32_t(size), 4)) {
        std::fprintf(stderr, "make_sample_artwork: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
