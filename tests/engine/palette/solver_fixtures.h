// Small generated fixtures shared by the solver, classifier and report tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "engine/core/settings.h"
#include "engine/palette/ink_solver.h"
#include "engine/palette/palette_analysis.h"

namespace fixtures {

// An EngineSettings with every default, freed on scope exit.
struct Settings {
    EngineSettings* s;
    Settings() : s(make_engine_settings()) {}
    ~Settings() { free_engine_settings(s); }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    EngineSettings* operator->() { return s; }
};

inline SolverParams params_of(const EngineSettings* e) {
    SolverParams p;
    init_solver_params(&p, e);
    return p;
}

// A palette owned by the fixture.
struct OwnedPalette {
    Palette p{};
    OwnedPalette(std::initializer_list<Rgb> colours) {
        for (const Rgb& c : colours) grow_push(p, c);
    }
    ~OwnedPalette() { grow_free(p); }
    OwnedPalette(const OwnedPalette&) = delete;
    OwnedPalette& operator=(const OwnedPalette&) = delete;
};

// A width × height RGBA image filled with one colour.
struct Image {
    int32_t w, h;
    std::vector<uint8_t> px;
    Image(int32_t width, int32_t height, Rgb c = {255, 255, 255}, uint8_t a = 255)
        : w(width), h(height), px(static_cast<size_t>(width) * height * 4) {
        fill(0, 0, width, height, c, a);
    }
    void set(int32_t x, int32_t y, Rgb c, uint8_t a = 255) {
        uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = static_cast<uint8_t>(c.r);
        p[1] = static_cast<uint8_t>(c.g);
        p[2] = static_cast<uint8_t>(c.b);
        p[3] = a;
    }
    void fill(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb c, uint8_t a = 255) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) set(x, y, c, a);
    }
    const uint8_t* data() const { return px.data(); }
};

}  // namespace fixtures
