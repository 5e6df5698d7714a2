// make_fabric: writes the main page's fabric texture, a greyscale JPEG of a
// plain-weave cloth that tiles seamlessly and stands for 50 cm of fabric.
//
//   make_fabric OUT.jpg
//
// The page reads the red channel as t = red - 128: below 128 a thread shadow,
// above it a sheen. So the picture is centred on mid-grey (its mean is 128)
// and every pattern in it repeats with the image size: the thread count and
// the noise lattices divide it. No clock and no random source: the same
// bytes on every run.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace {

constexpr int kSize = 2048;               // 50 cm: 0.244 mm per pixel
constexpr int kPitch = 4;                 // pixels per thread, about 1 mm
constexpr int kThreads = kSize / kPitch;  // 512 threads each way
constexpr double kPi = 3.14159265358979323846;

uint32_t mix(uint32_t v) {  // a 32-bit integer hash (Wang / Jenkins style)
    v = (v ^ 61u) ^ (v >> 16);
    v *= 9u;
    v ^= v >> 4;
    v *= 0x27d4eb2du;
    v ^= v >> 15;
    return v;
}

// A value in -1..1 for the lattice point (a, b) of one noise layer.
double lattice(uint32_t layer, uint32_t a, uint32_t b) {
    return mix(layer * 0x9e3779b9u ^ mix(a * 0x85ebca6bu ^ mix(b + 0x632be5abu))) / 2147483647.5 - 1.0;
}

// Smooth value noise, periodic: the lattice wraps every `period` cells.
double noise2(uint32_t layer, double x, double y, int period) {
    int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
    double fx = x - xi, fy = y - yi;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    auto at = [&](int a, int b) {
        return lattice(layer, static_cast<uint32_t>(((a % period) + period) % period),
                       static_cast<uint32_t>(((b % period) + period) % period));
    };
    double top = at(xi, yi) * (1 - fx) + at(xi + 1, yi) * fx;
    double bottom = at(xi, yi + 1) * (1 - fx) + at(xi + 1, yi + 1) * fx;
    return top * (1 - fy) + bottom * fy;
}

// Brightness of the cloth at a pixel centre, before centring on mid-grey.
double cloth(int x, int y) {
    double cx = (x + 0.5) / kPitch, cy = (y + 0.5) / kPitch;
    int i = x / kPitch, j = y / kPitch;
    double fx = cx - i, fy = cy - j;
    bool warp_on_top = ((i + j) & 1) == 0;  // plain weave: over one, under one
    double across = warp_on_top ? fx : fy;  // across the top thread
    double along = warp_on_top ? fy : fx;   // along it, where it dives under
    int thread = warp_on_top ? i : j;
    uint32_t family = warp_on_top ? 1 : 2;
    double round = std::pow(std::sin(kPi * across), 0.7);             // a round yarn, dark at its flanks
    double dive = 0.72 + 0.28 * std::sin(kPi * along);                // darker where it goes under
    double yarn = lattice(family, static_cast<uint32_t>(thread), 7);  // each thread its own shade
    // Slubs: slow thickness changes along each thread (8 crossings a cell).
    double slub = warp_on_top ? noise2(family + 2, thread, cy / 8, kThreads)
                              : noise2(family + 2, cx / 8, thread, kThreads);
    double mottle =
        noise2(5, x / 128.0, y / 128.0, kSize / 128) + 0.5 * noise2(6, x / 32.0, y / 32.0, kSize / 32);
    double grain = lattice(9, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    return round * dive * (1 + 0.10 * yarn + 0.12 * slub) * (1 + 0.05 * mottle) + 0.035 * grain;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_fabric OUT.jpg\n", stderr);
        return 2;
    }
    std::vector<double> v(static_cast<size_t>(kSize) * kSize);
    double sum = 0, sum2 = 0;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            double c = cloth(x, y);
            v[static_cast<size_t>(y) * kSize + x] = c;
            sum += c;
            sum2 += c * c;
        }
    double n = static_cast<double>(v.size());
    double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
    // Mean 128, standard deviation 30 grey levels.
    std::vector<uint8_t> grey(v.size());
    for (size_t k = 0; k < v.size(); ++k) {
        double g = 128 + 30 * (v[k] - mean) / sd;
        grey[k] = static_cast<uint8_t>(g < 0 ? 0 : g > 255 ? 255 : std::lround(g));
    }

    FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = kSize;
    c.image_height = kSize;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 82, TRUE);
    c.optimize_coding = TRUE;
    c.write_JFIF_header = TRUE;
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < kSize; ++y) {
        JSAMPROW row = grey.data() + static_cast<size_t>(y) * kSize;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bool ok = std::fclose(f) == 0;
    return ok ? 0 : 1;
}
