// What bounds a run: the caller's stop flag, which ends it as cancelled
// between its stages and steps, and the free memory, below which a run is
// refused before it starts; and a thin print whose screen grid no array
// can hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/plates/run_memory.h"
#include "tests/engine/plates/plate_test_support.h"
#include "tests/engine/plates/raster_test_support.h"

namespace {

// The stop flag is raised from the progress report of one stage; every
// report is kept.
struct StopAt {
    explicit StopAt(const char* at) : stage(at) {}
    const char* stage;  // null: never
    std::atomic<uint8_t> flag{0};
    std::vector<std::string> seen;
};

void stop_at(void* user, double, const char* stage) {
    auto* s = static_cast<StopAt*>(user);
    s->seen.push_back(stage);
    if (s->stage && std::strcmp(stage, s->stage) == 0) s->flag.store(1);
}

struct Way {
    const char* what;
    uint8_t raster, line;
};
const Way kWays[] = {{"screen path", 0, 0}, {"index path", 0, 1}, {"raster mode", 1, 0}};

EngineSettings* settings_for(const Way& way) {
    EngineSettings* s = make_engine_settings();
    init_host_run_settings(&s->run);
    s->run.raster = way.raster, s->run.line = way.line, s->run.cm = 2, s->run.inks = 4, s->run.eff = 1;
    return s;
}

// Stopped at any stage, a run ends there as cancelled with no plates: the
// stop is read right after a stage's report (the stage texts before a
// stage's heavy work: the next poll is inside it or after it).
TEST(RunStop, EndsAsCancelledAtTheNextStageWithNoPlates) {
    const std::vector<uint8_t> art = clip_art(80, 60);
    const std::vector<std::vector<const char*>> stops = {
        {"upscaling image", "detecting line art", "cleaning image", "analyzing palette", "rendering screens"},
        {"detecting line art", "cleaning image", "analyzing palette", "rendering screens"},
        {"making raster"}};
    for (int i = 0; i < 3; ++i) {
        for (const char* stage : stops[i]) {
            SCOPED_TRACE(testing::Message() << kWays[i].what << " stopped at " << stage);
            EngineSettings* s = settings_for(kWays[i]);
            StopAt stop(stage);
            s->stop = &stop.flag;
            SeparationResult* r = make_separation_result();
            run_separation(s, art.data(), 80, 60, r, stop_at, &stop);
            EXPECT_EQ(r->ok, 0);
            EXPECT_STREQ(r->error, kRunCancelled);
            EXPECT_EQ(r->plates.len, 0);
            ASSERT_FALSE(stop.seen.empty());
            EXPECT_STREQ(stop.seen.back().c_str(), stage);  // no stage after it
            free_separation_result(r);
            free_engine_settings(s);
        }
        // Not stopped, the same run succeeds; stopped before it starts, it
        // reports nothing.
        EngineSettings* s = settings_for(kWays[i]);
        StopAt never(nullptr);
        s->stop = &never.flag;
        SeparationResult* r = make_separation_result();
        run_separation(s, art.data(), 80, 60, r, stop_at, &never);
        EXPECT_EQ(r->ok, 1) << kWays[i].what;
        EXPECT_GT(r->plates.len, 0);
        never.flag.store(1);
        never.seen.clear();
        run_separation(s, art.data(), 80, 60, r, stop_at, &never);
        EXPECT_STREQ(r->error, kRunCancelled);
        EXPECT_EQ(r->plates.len, 0);
        EXPECT_TRUE(never.seen.empty());
        free_separation_result(r);
        free_engine_settings(s);
    }
}

int64_t g_free_bytes = 0;
int64_t fake_free_memory() { return g_free_bytes; }

// A run whose peak is more than the free memory is refused before its first
// stage, with the artwork's size, the two figures and what to do; with room
// to spare, or no figure at all, it runs.
TEST(RunMemory, RefusedBeforeAnyStageWhenThePeakIsMoreThanTheFreeMemory) {
    const std::vector<uint8_t> art = clip_art(80, 60);
    struct Row {
        int64_t free_bytes;
        bool ok;
    } rows[] = {{int64_t(5) << 20, false}, {int64_t(1) << 40, true}, {-1, true}};  // -1: not known
    for (const Way& way : kWays) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << way.what << " free " << row.free_bytes);
            EngineSettings* s = settings_for(way);
            g_free_bytes = row.free_bytes;
            s->free_memory = fake_free_memory;
            StopAt log(nullptr);
            SeparationResult* r = make_separation_result();
            run_separation(s, art.data(), 80, 60, r, stop_at, &log);
            if (row.ok) {
                EXPECT_EQ(r->ok, 1) << r->error;
            } else {
                EXPECT_EQ(r->ok, 0);
                const std::string e = r->error;
                EXPECT_EQ(e.rfind("The artwork of 80 x 60 pixels needs about ", 0), 0u) << e;
                EXPECT_NE(
                    e.find(" MB of memory for this run and 5 MB is free: use a smaller print width or a "
                           "smaller image."),
                    std::string::npos)
                    << e;
                EXPECT_TRUE(log.seen.empty());
                EXPECT_EQ(r->plates.len, 0);
            }
            free_separation_result(r);
            free_engine_settings(s);
        }
    }
}

// A thin print at a fine screen: the grid of the screen's cells spans the
// rotated image's bounding box, about 1.3 billion cells here, more than an
// array of a float per cell and ink can hold. The run says so instead of
// overflowing the grid's size.
TEST(RunMemory, ThinPrintWhoseScreenGridCannotBeHeldIsRefused) {
    const int32_t w = 60000, h = 2;
    std::vector<uint8_t> art(size_t(w) * h * 4);
    for (int32_t x = 0; x < w; ++x)
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* p = &art[(size_t(y) * w + x) * 4];
            const int band = (x / 40) % 3;
            p[0] = band == 0 ? 220 : 20, p[1] = band == 1 ? 200 : 30, p[2] = band == 2 ? 210 : 40, p[3] = 255;
        }
    EngineSettings* s = settings_for(kWays[0]);
    s->run.cm = w / 300.0 * 2.54, s->run.lpi = 300;  // 300 DPI, a cell of one pixel
    SeparationResult* r = make_separation_result();
    run_separation(s, art.data(), w, h, r, nullptr, nullptr);
    EXPECT_EQ(r->ok, 0);
    EXPECT_STREQ(r->error, "The screen grid of this print would be too large: use a smaller print width.");
    free_separation_result(r);
    free_engine_settings(s);
}

}  // namespace
