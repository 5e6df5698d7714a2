// The ink editor through edit? requests: names of recoloured plates, clamps,
// refusals, the undo stack's limits, and undo restoring every byte.
#include "host/ink_editor.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/spot_inks.h"
#include "host/job_folder.h"
#include "host/page_router.h"
#include "host/plate_coverage.h"
#include "tests/host/host_test_support.h"

namespace {

// Starts each test with a finished 20 x 10 result of two inks and a line-art plate, and drives the
// editor only through request paths, as the page does. Tests change plates directly to set up a
// case, then compare names, bytes and cached figures after the edit.
class InkEditorTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        publish(fake_result(20, 10,
                            {{2, 160, 176, 192, "Ink 2 #A0B0C0 ~X", 0},
                             {3, 10, 20, 30, "Ink 3 #0A141E ~Y", 0},
                             {kPlateLineArt, 0, 0, 0, "Ink Black Lineart", 0}}));
        // The plates get different patterns so that a swapped or partly restored plate shows up.
        // The values wrap at 256: in plate 1, pixel 24 is 255 - 264 = -9, stored as 247.
        for (int32_t p = 0; p < 200; ++p) {
            plate(0).coverage.data[p] = static_cast<uint8_t>(p * 37);
            plate(1).coverage.data[p] = static_cast<uint8_t>(255 - p * 11);
            plate(2).coverage.data[p] = p % 7 == 0 ? 255 : 0;
        }
        // The bytes were changed behind the editor's back after publishing, so the cached figures
        // must be counted again before a test compares them.
        count_plate_coverage(host().result, host().plate_cover);
    }
    // The old result is cleared before its pointer is overwritten, and the state is set last, once
    // there is a result to edit. The coverage figures are not counted here.
    void publish(SeparationResult* r) {
        clear_result(host());
        host().result = r;
        host().state.store(kJobDone);
    }
    // Looks the plate up by its present position. After a move, delete or merge the same index can
    // mean another plate, so don't keep the reference across an edit.
    Plate& plate(int32_t i) { return host().result->plates.data[i]; }
    // Returns the body of the answer, which for an edit is the same status document that "status"
    // gives. The body is read by its length, not up to a terminator.
    std::string edit(const std::string& path) {
        ApiResponse out{};
        route_page_request(host(), &out, path.c_str());
        EXPECT_STREQ(out.content_type, "application/json");
        return std::string(reinterpret_cast<const char*>(out.body), out.length);
    }
    std::string status() { return edit("status"); }
    // Every plate's name, swatch and coverage bytes.
    std::string plates_text() {
        // The coverage goes in as raw bytes with its full length, so comparing two of these
        // strings detects a single changed pixel, a changed order or a changed swatch.
        std::string s;
        for (int32_t i = 0; i < host().result->plates.len; ++i) {
            const Plate& p = plate(i);
            s += std::string(p.name) + "|" + std::to_string(p.k) + "|" + std::to_string(p.r) + "," +
                 std::to_string(p.g) + "," + std::to_string(p.b) + "|" +
                 std::string(reinterpret_cast<const char*>(p.coverage.data), p.coverage.len) + "\n";
        }
        return s;
    }
    // The cached coverage figures equal a recount.
    void expect_figures_current() {
        GrowArray<int64_t> fresh{};
        count_plate_coverage(host().result, fresh);
        ASSERT_EQ(fresh.len, host().plate_cover.len);
        for (int32_t i = 0; i < fresh.len; ++i)
            EXPECT_EQ(fresh.data[i], host().plate_cover.data[i]) << "plate " << i;
        grow_free(fresh);
    }
};

// Asks the same lookup for the expected name, so the cases below don't depend on which spot ink is
// closest to pure red.
std::string nearest(Rgb c) {
    char buf[40];
    nearest_spot_ink(c, buf, sizeof buf);
    return buf;
}

TEST_F(InkEditorTest, RecolouredPlatesAreNamedFromTheirBaseColourAndInk) {
    // Each of these characters takes two bytes, so an odd byte limit falls inside one and shows
    // whether the cut respects character boundaries.
    auto e_acute = [](int32_t n) {
        std::string t;
        for (int32_t k = 0; k < n; ++k) t += "\xc3\xa9";
        return t;
    };
    std::string pct20;
    for (int k = 0; k < 20; ++k) pct20 += "%C3%A9";
    // Each row gives the name and ink before the edit, the query, and the name and swatch after
    // it. The old name is kept up to its "#" with trailing blanks removed, and the new hex colour
    // and ink name are appended. Channels are clamped and lose their fraction: 300, 12.9 and
    // 1000000000 become 255, 12 and 255, hence #FF0CFF.
    struct {
        const char* old_name;
        int32_t k;
        std::string query;
        std::string name;
        int32_t r, g, b;
    } cases[] = {
        {"Ink 2 #A0B0C0 ~X", 2, "r=255&g=0&b=0", "Ink 2 #FF0000 ~" + nearest({255, 0, 0}), 255, 0, 0},
        {"Ink 2 #A0B0C0 ~X", 2, "r=255&g=0&b=0&pms=Q%20R", "Ink 2 #FF0000 ~PMS Q R", 255, 0, 0},
        {"Ink 2 #A0B0C0 ~X", 2, "pms=a+b&r=255&g=0&b=0", "Ink 2 #FF0000 ~PMS a b", 255, 0, 0},
        {"Ink Blue   #123456 ~Y", 2, "r=1&g=2&b=3&pms=Z", "Ink Blue #010203 ~PMS Z", 1, 2, 3},
        {"#123456 ~Y", 2, "r=1&g=2&b=3&pms=Z", "#010203 ~PMS Z", 1, 2, 3},
        {"Ink 012345678901234567890123456789012345678901234567890", 2, "r=1&g=2&b=3&pms=Z",
         "Ink 01234567890123456789012345678901234 #010203 ~PMS Z", 1, 2, 3},
        {"Ink Black Lineart", kPlateLineArt, "r=1&g=2&b=3&pms=Z", "Ink Lineart #010203 ~PMS Z", 1, 2, 3},
        {"Old", kPlateRaster, "r=1&g=2&b=3&pms=Z", "Old #010203 ~PMS Z", 1, 2, 3},
        {"A", 2, "r=300&g=12.9&b=1000000000&pms=Z", "A #FF0CFF ~PMS Z", 255, 12, 255},
        {"A", 2, "r=0&g=0&b=0&pms=" + std::string(50, 'p'), "A #000000 ~PMS " + std::string(35, 'p'), 0, 0,
         0},
        // UTF-8 cut on character boundaries: the pms text at 39 bytes (19
        // characters of two bytes), its suffix at 35 (17), the base at 39.
        {"A", 2, "r=0&g=0&b=0&pms=" + pct20, "A #000000 ~PMS " + e_acute(17), 0, 0, 0},
        {"", 2, "r=0&g=0&b=0&pms=%FF%FEok", "#000000 ~PMS ??ok", 0, 0, 0},
        {"A", 2, "r=0&g=0&b=0&pms=%01a%00b%4", "A #000000 ~PMS  a b%4", 0, 0, 0},
        {"A", 2, "r=0&g=0&b=0&pms=%zz%", "A #000000 ~PMS  %", 0, 0, 0},  // "%zz": the byte 0, a space
        {"", 2, "r=0&g=0&b=0&pms=P", "#000000 ~PMS P", 0, 0, 0},
    };
    // All rows reuse plate 0, so its name and ink are set afresh each time; otherwise a row would
    // start from the name the previous one produced.
    for (auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::snprintf(plate(0).name, sizeof plate(0).name, "%s", c.old_name);
        plate(0).k = c.k;
        edit("edit?op=color&i=0&" + c.query);
        EXPECT_EQ(plate(0).name, c.name);
        EXPECT_EQ(plate(0).r, c.r);
        EXPECT_EQ(plate(0).g, c.g);
        EXPECT_EQ(plate(0).b, c.b);
    }
    // The base is 25 characters, or 50 bytes. Within the limit of 39 bytes, 19 characters (38
    // bytes) fit and a twentieth would end at byte 40.
    std::snprintf(plate(0).name, sizeof plate(0).name, "%s #1 ~X", e_acute(25).c_str());
    edit("edit?op=color&i=0&r=0&g=0&b=0&pms=Z");
    EXPECT_EQ(plate(0).name, e_acute(19) + " #000000 ~PMS Z");
}

TEST_F(InkEditorTest, RefusedRequestsChangeNothing) {
    // With a record already on the stack, a refused request that pushed or popped one would change
    // the undo count and be noticed.
    edit("edit?op=color&i=1&r=1&g=2&b=3");  // one record to undo
    const std::string before = status();
    const std::string plates = plates_text();
    const char* refused[] = {
        "edit?op=color&i=0&r=-1&g=0&b=0",
        "edit?op=color&i=0&r=1&b=0",
        "edit?op=color&i=0&r=x&g=0&b=0",
        "edit?op=delete",
        "edit?op=delete&i=3",
        "edit?op=delete&i=-1",
        "edit?op=delete&i=99999999999999999999",
        "edit?op=delete&i=-99999999999999999999",
        "edit?op=merge&i=0&j=0",
        "edit?op=merge&i=0",
        "edit?op=merge&i=0&j=3",
        "edit?op=moveto&i=1&j=1",
        "edit?op=moveto&i=1&j=-2",
        "edit?op=move&i=1&j=0",
        "edit?op=rename&i=0",
        "edit?i=0",
    };
    // A refusal has no error answer of its own: the reply is the unchanged status document.
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(edit(path), before);
        EXPECT_EQ(plates_text(), plates);
    }
    // A plate whose coverage is shorter than the film is not merged.
    plate(2).coverage.len = 199;
    // Tried in both directions, since the short plate may be the source or the target of the
    // merge.
    edit("edit?op=merge&i=0&j=2");
    edit("edit?op=merge&i=2&j=0");
    // The length is put back before the comparison because plates_text reads exactly that many
    // bytes.
    plate(2).coverage.len = 200;
    EXPECT_EQ(plates_text(), plates);
    EXPECT_EQ(host().undo.len, 1);
    // While running or idle nothing is edited, not even an undo (the error
    // state of a failed re-run edits the kept result: the job runner's tests).
    for (int32_t state : {kJobRunning, kJobIdle}) {
        // The state is set directly, with no job thread behind it, so the result stays in place
        // and can still be compared.
        host().state.store(state);
        edit("edit?op=undo");
        edit("edit?op=delete&i=0");
        EXPECT_EQ(plates_text(), plates);
        EXPECT_EQ(host().undo.len, 1);
    }
}

TEST_F(InkEditorTest, MergeThenUndoRestoresEveryByteInBothForms) {
    struct {
        const char* name;
        uint8_t target_fill;  // the target's bytes before the merge, from 0 up
        bool dense;
    } cases[] = {
        {"few pixels raised: sparse", 250, false},
        {"most pixels raised: dense", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The multiplier 37 is odd, so the 200 bytes of plate 0 are all different. Against a
        // target of 250 to 254 at most five of them are higher, which gives the sparse record;
        // against 0 to 4 at least 195 are higher, which gives the dense one.
        for (int32_t p = 0; p < 200; ++p)
            plate(2).coverage.data[p] = static_cast<uint8_t>(c.target_fill + p % 5);
        count_plate_coverage(host().result, host().plate_cover);
        const std::string before = plates_text();
        const std::string doc = status();
        std::vector<uint8_t> want(200);
        // The merged plate holds the higher byte of the two at each pixel. This is worked out
        // before the edit, while both plates still exist.
        for (int32_t p = 0; p < 200; ++p)
            want[p] = std::max(plate(0).coverage.data[p], plate(2).coverage.data[p]);
        edit("edit?op=merge&i=0&j=2");
        ASSERT_EQ(host().result->plates.len, 2);
        EXPECT_STREQ(plate(1).name, "Ink Black Lineart");
        EXPECT_EQ(std::memcmp(plate(1).coverage.data, want.data(), 200), 0);
        ASSERT_EQ(host().undo.len, 1);
        EXPECT_EQ(host().undo.data[0].dense, c.dense ? 1 : 0);
        // The target was plate 2, but removing source plate 0 moves it down to 1, and the record
        // holds that later index.
        EXPECT_EQ(host().undo.data[0].j, 1);
        expect_figures_current();
        edit("edit?op=undo");
        EXPECT_EQ(plates_text(), before);
        EXPECT_EQ(status(), doc);
        expect_figures_current();
    }
}

// Runs one chain of edits in which each step starts from the order the last one left, so steps
// cannot be reordered or removed alone. For moveto, j is the final position: moving plate 0 to 2
// turns "P3 P0 P2" into "P0 P2 P3". The chain also undoes on an empty stack and deletes down to no
// plates at all.
TEST_F(InkEditorTest, MovesDeletesAndTheirUndos) {
    publish(fake_result(
        4, 2,
        {{1, 1, 1, 1, "P0", 10}, {2, 2, 2, 2, "P1", 130}, {3, 3, 3, 3, "P2", 200}, {4, 4, 4, 4, "P3", 255}}));
    auto order = [&] {
        std::string s;
        for (int32_t i = 0; i < host().result->plates.len; ++i) s += plate(i).name, s += " ";
        return s;
    };
    struct {
        const char* path;
        const char* order;
        int32_t undo;
    } steps[] = {
        {"edit?op=moveto&i=3&j=0", "P3 P0 P1 P2 ", 1},
        {"edit?op=delete&i=2", "P3 P0 P2 ", 2},
        {"edit?op=moveto&i=0&j=2", "P0 P2 P3 ", 3},
        {"edit?op=merge&i=2&j=0", "P0 P2 ", 4},
        {"edit?op=undo", "P0 P2 P3 ", 3},
        {"edit?op=undo", "P3 P0 P2 ", 2},
        {"edit?op=undo", "P3 P0 P1 P2 ", 1},
        {"edit?op=undo", "P0 P1 P2 P3 ", 0},
        {"edit?op=undo", "P0 P1 P2 P3 ", 0},
        {"edit?op=delete&i=0", "P1 P2 P3 ", 1},
        {"edit?op=delete&i=0", "P2 P3 ", 2},
        {"edit?op=delete&i=1", "P2 ", 3},
        {"edit?op=delete&i=0", "", 4},
        {"edit?op=undo", "P2 ", 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.path);
        std::string doc = edit(s.path);
        EXPECT_EQ(order(), s.order);
        EXPECT_EQ(host().undo.len, s.undo);
        // The comma after the number is part of the search, so a count of 1 cannot match 10 or
        // more.
        EXPECT_NE(doc.find("\"undo\":" + std::to_string(s.undo) + ","), std::string::npos);
        expect_figures_current();
    }
}

TEST_F(InkEditorTest, ThirtyRecordsAtMostAndAnEmptyStackLogsNothing) {
    // Edit k sets red to k, so the swatch tells which edits are still in force. The 31st edit
    // pushes out the oldest record, and 30 undos then lead back to red 1, not to the original 10.
    for (int32_t k = 1; k <= 31; ++k) edit("edit?op=color&i=1&r=" + std::to_string(k) + "&g=0&b=0&pms=E");
    EXPECT_EQ(host().undo.len, 30);
    EXPECT_EQ(plate(1).r, 31);
    for (int32_t k = 0; k < 30; ++k) edit("edit?op=undo");
    // The first edit can no longer be undone.
    EXPECT_EQ(plate(1).r, 1);
    EXPECT_STREQ(plate(1).name, "Ink 3 #010000 ~PMS E");
    // The log is shared by the whole test program and may already hold lines, so the test compares
    // it before and after instead of expecting it to be empty.
    std::string log = read_file(app_data_dir() + "/ZELVANE.log");
    std::string doc = edit("edit?op=undo");
    EXPECT_EQ(plate(1).r, 1);
    EXPECT_EQ(read_file(app_data_dir() + "/ZELVANE.log"), log);
    EXPECT_NE(doc.find("\"undo\":0,"), std::string::npos);
}

// A white plate over the whole film and a dark one over its top half.
void two_plate_engine(const EngineSettings*, const uint8_t*, int32_t w, int32_t h, SeparationResult* r,
                      ProgressFn, void*) {
    r->film_width = w, r->film_height = h, r->ok = 1;
    grow_push(r->analysis.palette, Rgb{255, 255, 255});
    Plate white{1, 250, 250, 250, "White", byte_array_fill(w * h, 255), {}};
    Plate dark{2, 20, 20, 20, "Dark", byte_array_zeroed(w * h), {}};
    // One byte per pixel, rows from the top: a 4 x 2 job gets 200 in its first four bytes and 0 in
    // the rest.
    std::memset(dark.coverage.data, 200, size_t(w) * (h / 2));
    plate_list_push(r->plates, white);
    plate_list_push(r->plates, dark);
}

// The engine delivers the white plate first, but the published result has it second and marked as
// highlight. The figures must follow that order: 4 pixels for the dark plate and 8 for the white
// one. They count pixels, so the dark plate's value of 200 does not scale its figure.
TEST_F(HostTest, PublishedResultsCarryTheirCoverageFiguresInTheFinalOrder) {
    host().engine = two_plate_engine;
    write_job(job, "w=4&h=2&tool=inkra", rgba_pattern(4, 2));
    {
        // The lock covers only the poll and the start of the run. It is released before the wait,
        // because the job thread takes it to finish, and taken again to read the result.
        std::lock_guard<std::mutex> lock(job_lock);
        ASSERT_TRUE(poll_job(host()));
        ApiResponse out{};
        route_page_request(host(), &out, "run?hw=1");
    }
    wait_not_running();
    std::lock_guard<std::mutex> lock(job_lock);
    ASSERT_EQ(host().state.load(), kJobDone);
    ASSERT_EQ(host().plate_cover.len, 2);
    EXPECT_STREQ(host().result->plates.data[1].name, "White (highlight)");
    EXPECT_EQ(host().plate_cover.data[0], 4);
    EXPECT_EQ(host().plate_cover.data[1], 8);
}

TEST(UndoStackBudget, OldestRecordsGoWhileTheSavedPixelsPassTheBudget) {
    UndoStack stack{};
    // Makes a record that costs five bytes per pixel, one for the old value and four for the
    // pixel's index.
    auto push = [&](int32_t pixels) {
        EditUndoRecord r{};
        r.type = kEditMerge;
        r.old_values = byte_array_zeroed(pixels);
        r.changed_pixels = int_array_zeroed(pixels);
        undo_stack_push(stack, r);
    };
    // Together 1000 pixels, so 5000 bytes, and a budget of exactly 5000 removes nothing. For 3600,
    // dropping the 100 leaves 4500, still too much; dropping the 200 as well leaves 3500, which
    // fits.
    for (int32_t pixels : {100, 200, 300, 400}) push(pixels);
    EXPECT_EQ(undo_stack_pixel_bytes(stack), 5000);
    trim_undo_stack(stack, 5000);
    EXPECT_EQ(stack.len, 4);
    trim_undo_stack(stack, 3600);
    ASSERT_EQ(stack.len, 2);
    EXPECT_EQ(stack.data[0].old_values.len, 300);
    // The newest record stays even when it alone passes the budget.
    trim_undo_stack(stack, 10);
    ASSERT_EQ(stack.len, 1);
    EXPECT_EQ(stack.data[0].old_values.len, 400);
    // Records without pixels add nothing to the budget, so only the limit on the number of records
    // can shorten the stack here.
    for (int32_t k = 0; k < 40; ++k) push(0);
    trim_undo_stack(stack, 1 << 30);
    EXPECT_EQ(stack.len, kUndoRecords);
    clear_undo_stack(&stack);
    grow_free(stack);
}

}  // namespace
