#include "engine/palette/pixel_classifier.h"

bool classifier_init(PixelClassifier* c, const EngineSettings* engine, const uint8_t* image, int32_t width,
                     int32_t height, const Palette& palette, double tap_spacing, const SolverParams& params) {
    c->engine = engine;
    c->image = image;
    c->width = width;
    c->height = height;
    bool ok = solver_init(&c->solver, engine, image, width, height, palette, tap_spacing, params);
    c->n = c->solver.n;
    c->shirt = c->solver.shirt;
    return ok;
}

const float* classify_pixel(PixelClassifier* c, double x, double y) { return solve_at(&c->solver, x, y); }

double limit_inks_per_pixel(const EngineSettings*, float*, const int32_t*, int32_t) { return 0.0; }

void estimate_coverage(PixelClassifier*, int32_t, int32_t, int32_t n, int32_t, GrowArray<double>* out) {
    grow_resize(*out, 0);
    grow_resize(*out, n);
}

void classifier_release(PixelClassifier* c) { solver_release(&c->solver); }

void classifier_clone(PixelClassifier* dst, const PixelClassifier& src) {
    *dst = src;
    solver_clone(&dst->solver, src.solver);
}
