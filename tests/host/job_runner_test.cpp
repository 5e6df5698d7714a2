// The job runner with a gated stand-in engine, so that the tests decide when
// a run ends: run, done, error, cancel during a run, apply only when done.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_state.h"
#include "host/job_folder.h"
#include "host/job_runner.h"
#include "host/page_router.h"
#include "tests/engine/plates/raster_test_support.h"
#include "tests/host/host_test_support.h"

namespace {

// The stand-in engine waits for the test to open its gate, then fails or
// makes one plate per ink asked for (ink 1 near-white, ink k grey 10k).
struct EngineGate {
    // Guards the fields below while an engine call is in progress. Between runs the tests write
    // them directly, because no engine thread is inside the gate then.
    std::mutex m;
    std::condition_variable cv;
    // Stays true after a run, as does open. A test that wants to hold a second run at the gate
    // must reset both first, or that run passes straight through.
    bool entered = false;
    bool open = false;
    bool fail = false;
    // A copy of the settings the engine was actually handed, so that tests can compare it with
    // what the request asked for.
    RunSettings seen{};
};
// The engine is a plain function and its user pointer belongs to the progress callback, so the
// gate of the current test reaches it through this global.
EngineGate* g_gate = nullptr;

void gated_engine(const EngineSettings* s, const uint8_t* rgba, int32_t w, int32_t h, SeparationResult* r,
                  ProgressFn progress, void* user) {
    EngineGate& g = *g_gate;
    progress(user, 0.45, "palette");
    std::unique_lock<std::mutex> lock(g.m);
    g.seen = s->run;
    g.entered = true;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.open; });
    if (g.fail) {
        set_error(r, "Print width must be above 0.");
        return;
    }
    // The pixels are readable for the whole run.
    int64_t sum = 0;
    for (int32_t i = 0; i < w * h * 4; ++i) sum += rgba[i];
    r->film_width = w;
    r->film_height = h;
    r->film_dpi = 300 + static_cast<double>(sum % 2);
    for (int32_t k = 1; k <= s->run.inks; ++k) {
        Plate p{};
        p.k = k;
        p.r = p.g = p.b = 10 * k;
        if (k == 1) p.r = p.g = p.b = 250;  // a near-white ink first
        std::snprintf(p.name, sizeof p.name, "Ink %d", k);
        p.coverage = byte_array_fill(w * h, 255);
        plate_list_push(r->plates, p);
    }
    grow_push(r->analysis.palette, Rgb{255, 255, 255});
    r->ok = 1;
}

// A held job of w x h pattern pixels run by `engine`, and the page's
// requests and messages as the UI thread makes them.
class HeldJobTest : public HostTest {
  protected:
    void hold_job(SeparationFn engine, int w, int h) {
        host().engine = engine;
        write_job(job, "w=" + std::to_string(w) + "&h=" + std::to_string(h) + "&tool=inkra",
                  rgba_pattern(w, h));
        std::lock_guard<std::mutex> lock(job_lock);
        ASSERT_TRUE(poll_job(host()));
    }
    std::string request(const char* path) {
        std::lock_guard<std::mutex> lock(job_lock);
        ApiResponse out{};
        route_page_request(host(), &out, path);
        return std::string(reinterpret_cast<const char*>(out.body), out.length);
    }
    int message(const char* text) {
        std::lock_guard<std::mutex> lock(job_lock);
        return handle_page_message(host(), text);
    }
};

class JobRunnerTest : public HeldJobTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        g_gate = &gate;
        hold_job(gated_engine, 4, 2);
    }
    void TearDown() override {
        open_gate();
        HostTest::TearDown();
    }
    void wait_entered() {
        std::unique_lock<std::mutex> lock(gate.m);
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    void open_gate() {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    }
    void finish_run() {
        open_gate();
        wait_not_running();
    }
    EngineGate gate;
};

TEST_F(JobRunnerTest, RunThenDonePublishesTheResult) {
    EXPECT_EQ(request("run?inks=3&cm=25&mode=0"), "ok");
    wait_entered();
    EXPECT_EQ(host().state.load(), kJobRunning);
    EXPECT_EQ(request("status"), "{\"state\":\"running\",\"progress\":0.450,\"stage\":\"palette\"}");
    // A run? while running changes nothing and starts nothing.
    EXPECT_EQ(request("run?inks=9&cm=50"), "ok");
    // The second request asked for 9 inks and 50 cm and was answered "ok", yet the settings of the
    // active run stay as they were.
    EXPECT_EQ(host().settings.inks, 3);
    EXPECT_DOUBLE_EQ(host().settings.cm, 25);
    finish_run();
    EXPECT_EQ(gate.seen.inks, 3);
    EXPECT_DOUBLE_EQ(gate.seen.cm, 25);
    ASSERT_EQ(host().state.load(), kJobDone);
    ASSERT_NE(host().result, nullptr);
    EXPECT_EQ(host().result->plates.len, 3);
    EXPECT_GE(host().seconds, 0);
    // A finished run does not release the job: it stays held until apply or cancel, so the user
    // can run again with other settings.
    EXPECT_TRUE(host().job_held);
    std::string status = request("status");
    // Only the start is compared, because the seconds vary from run to run. Progress stays at the
    // last value the engine reported and is not raised to 1.
    EXPECT_EQ(status.rfind("{\"state\":\"done\",\"progress\":0.450,\"stage\":\"palette\",\"seconds\":", 0),
              0u);
    EXPECT_NE(status.find("{\"name\":\"Ink 2\",\"k\":2,\"rgb\":[20,20,20],\"cov\":100.0}"),
              std::string::npos);
}

// After a good run, a failed re-run keeps that result servable with its undo
// history: the status carries the error and the result the page keeps
// showing, view? draws it, edit? and undo act on it and apply hands it over.
// A new good run replaces it.
TEST_F(JobRunnerTest, FailedReRunKeepsTheLastGoodResultServable) {
    const char* view = "view?vx=0&vy=0&vw=4&vh=2&ow=4&oh=2&mask=7&fr=255&fg=255&fb=255";
    request("run?inks=3&lpi=40");
    finish_run();
    ASSERT_EQ(host().state.load(), kJobDone);
    request("edit?op=moveto&i=0&j=2");  // Ink 2, Ink 3, Ink 1
    const std::string shown = request(view);
    EXPECT_LT(std::count(shown.begin(), shown.end(), '\0'), 32);  // a picture, not transparent zeros
    const std::string done = request("status");
    const std::string result = done.substr(done.find(",\"seconds\":"));
    EXPECT_NE(result.find("\"undo\":1"), std::string::npos);

    auto fail_next_run = [&](const char* query) {
        gate.entered = gate.open = false;
        gate.fail = true;
        request(query);
        finish_run();
        ASSERT_EQ(host().state.load(), kJobError);
    };
    fail_next_run("run?inks=5&lpi=60");
    EXPECT_EQ(request("status"),
              "{\"state\":\"error\",\"progress\":0.450,\"stage\":\"palette\","
              "\"error\":\"Print width must be above 0.\"" +
                  result);
    EXPECT_EQ(request(view), shown);
    // Edits and undo act on the kept result; the error stays on show.
    std::string st = request("edit?op=undo");
    EXPECT_EQ(st.rfind("{\"state\":\"error\",", 0), 0u);
    EXPECT_NE(st.find("\"layers\":[{\"name\":\"Ink 1\""), std::string::npos) << st;
    EXPECT_NE(st.find("\"undo\":0"), std::string::npos);
    st = request("edit?op=delete&i=1");
    EXPECT_EQ(host().result->plates.len, 2);
    EXPECT_NE(st.find("\"undo\":1"), std::string::npos);
    EXPECT_NE(request(view), shown);

    // A new good run replaces it, undo history and all.
    gate.entered = gate.open = false;
    gate.fail = false;
    request("run?inks=1&lpi=50");
    finish_run();
    ASSERT_EQ(host().state.load(), kJobDone);
    EXPECT_EQ(host().result->plates.len, 1);
    EXPECT_EQ(host().undo.len, 0);

    // Apply after a failed re-run hands over the kept result, with the
    // settings it was made with.
    fail_next_run("run?inks=4&lpi=70");
    EXPECT_EQ(message("apply"), 1);
    const std::string answer = read_file(job + "/result.txt");
    EXPECT_NE(answer.find("&lpi=50&"), std::string::npos) << answer;
    EXPECT_NE(answer.find("L|250|250|250|L0.a|Ink 1\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("L1.a"), std::string::npos) << answer;
    EXPECT_FALSE(host().job_held);
    EXPECT_EQ(host().result, nullptr);
}

// A run that fails with no good result before it has nothing to serve.
TEST_F(JobRunnerTest, FailedFirstRunServesNothing) {
    gate.fail = true;
    request("run?inks=2");
    finish_run();
    ASSERT_EQ(host().state.load(), kJobError);
    EXPECT_EQ(request("status"),
              "{\"state\":\"error\",\"progress\":0.450,\"stage\":\"palette\","
              "\"error\":\"Print width must be above 0.\"}");
    const std::string picture = request("view?ow=4&oh=2");
    EXPECT_EQ(picture, std::string(32, '\0'));
    EXPECT_EQ(message("apply"), 0);
    EXPECT_FALSE(file_exists(job + "/result.txt"));
    EXPECT_TRUE(host().job_held);
}

// With the real engine, flat clip art without line art on a black shirt: the
// plates that print nothing are not in the status, the editor's indices and
// undo work on those that are, and apply hands over only them. Black art on a
// black shirt without line art prints nothing: the run fails and says so.
TEST_F(JobRunnerTest, RealRunsServeOnlyPlatesThatPrint) {
    message("cancel");
    host().engine = nullptr;
    auto take = [&](const std::vector<uint8_t>& art, int32_t w, int32_t h) {
        write_job(job, "w=" + std::to_string(w) + "&h=" + std::to_string(h) + "&tool=inkra",
                  std::string(art.begin(), art.end()));
        std::lock_guard<std::mutex> lock(job_lock);
        ASSERT_TRUE(poll_job(host()));
    };
    auto layer_names = [](const std::string& status) {
        std::vector<std::string> names;
        for (size_t at = status.find("{\"name\":\""); at != std::string::npos;
             at = status.find("{\"name\":\"", at + 1)) {
            size_t from = at + 9;
            names.push_back(status.substr(from, status.find('"', from) - from));
        }
        return names;
    };
    take(two_discs(150, 100, 0), 150, 100);
    request("run?bg=1&cm=5&line=1");
    wait_not_running();
    ASSERT_EQ(host().state.load(), kJobDone) << host().error;
    const std::string st = request("status");
    const std::vector<std::string> names = layer_names(st);
    const int32_t n = host().result->plates.len;
    ASSERT_GE(n, 2) << st;
    EXPECT_EQ(names.size(), size_t(n));
    ASSERT_EQ(host().plate_cover.len, n);
    const int64_t least = least_screen_pixels(host().result->film_dpi, host().result_run.lpi);
    for (int32_t i = 0; i < n; ++i) EXPECT_GE(host().plate_cover.data[i], least) << names[size_t(i)];
    EXPECT_EQ(st.find("Lineart"), std::string::npos) << st;
    // The last plate moved to the bottom and back.
    std::vector<std::string> moved = names;
    std::rotate(moved.begin(), moved.end() - 1, moved.end());
    EXPECT_EQ(layer_names(request(("edit?op=moveto&i=" + std::to_string(n - 1) + "&j=0").c_str())), moved);
    EXPECT_EQ(layer_names(request("edit?op=undo")), names);
    EXPECT_EQ(message("apply"), 1);
    const std::string answer = read_file(job + "/result.txt");
    int32_t layers = 0;
    for (size_t at = answer.find("\nL|"); at != std::string::npos; at = answer.find("\nL|", at + 1)) ++layers;
    EXPECT_EQ(layers, n) << answer;

    take(square_on(60, 40, 20, Rgb{0, 0, 0}, 0), 60, 40);
    request("run?bg=1&line=0");
    wait_not_running();
    ASSERT_EQ(host().state.load(), kJobError);
    EXPECT_EQ(
        request("status"),
        "{\"state\":\"error\",\"progress\":0.450,\"stage\":\"rendering screens\",\"error\":\"Nothing to "
        "print: every colour of the artwork is the shirt colour.\"}");
    EXPECT_EQ(message("apply"), 0);
}

TEST_F(JobRunnerTest, CancelDuringARunAnswersAtOnceAndDropsTheResult) {
    request("run?inks=2");
    wait_entered();
    EXPECT_EQ(message("cancel"), 1);  // the main window closes
    // The answer is on disk while the engine is still held at the gate, so whoever waits for the
    // job need not wait for the run.
    EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1\n");
    EXPECT_EQ(host().state.load(), kJobRunning);  // until the engine returns
    EXPECT_FALSE(host().job_held);
    // No new job is taken while the cancelled run still works.
    write_job(job, "w=4&h=2", rgba_pattern(4, 2));
    {
        // The lock lives only in this block, because request() further down has to take it again.
        std::lock_guard<std::mutex> lock(job_lock);
        EXPECT_FALSE(poll_job(host()));
    }
    finish_run();
    EXPECT_EQ(host().state.load(), kJobIdle);
    // The engine returned a good result here, but a cancelled run ends in idle and its result is
    // dropped.
    EXPECT_EQ(host().result, nullptr);
    EXPECT_EQ(host().cancel.load(), 0);
    // The engine reads these pixels until it returns, so they can go only after the run has ended,
    // not at the moment of the cancel.
    EXPECT_EQ(host().job_pixels.data, nullptr);
    EXPECT_EQ(host().preview.len, 0);
    // The end of the cancelled run must not write a second answer over the first.
    EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1\n");
    EXPECT_EQ(request("status"), "{\"state\":\"idle\",\"progress\":0.450,\"stage\":\"palette\"}");
    // The next job is taken again.
    std::lock_guard<std::mutex> lock(job_lock);
    EXPECT_TRUE(poll_job(host()));
}

TEST_F(JobRunnerTest, LpiBelowOneFailsBeforeTheRun) {
    for (const char* q : {"run?lpi=0.4", "run?lpi=0.999", "run?lpi=1e-300"}) {
        SCOPED_TRACE(q);
        // The request itself still answers "ok"; the page learns of the refusal only through the
        // status.
        EXPECT_EQ(request(q), "ok");
        EXPECT_EQ(host().state.load(), kJobError);
        EXPECT_FALSE(gate.entered);  // no thread, no engine
        // Zero progress and an empty stage show that no engine has reported anything. The error
        // state does not block the next request, so each value in the loop is tested anew.
        EXPECT_EQ(request("status"),
                  "{\"state\":\"error\",\"progress\":0.000,\"stage\":\"\",\"error\":\"LPI must be at least "
                  "1.\"}");
        EXPECT_TRUE(host().job_held);
    }
    // Exactly 1 is the lowest value accepted, and it starts a run directly from the error state.
    request("run?lpi=1");
    wait_entered();
    finish_run();
    EXPECT_EQ(host().state.load(), kJobDone);
}

TEST_F(JobRunnerTest, ApplyOnlyInTheDoneState) {
    EXPECT_EQ(message("apply"), 0);  // idle
    request("run?inks=2");
    wait_entered();
    EXPECT_EQ(message("apply"), 0);  // running
    EXPECT_FALSE(file_exists(job + "/result.txt"));
    finish_run();
    EXPECT_EQ(message("apply"), 1);
    std::string answer = read_file(job + "/result.txt");
    EXPECT_EQ(answer.rfind("ok=1&W2=4&H2=2&F=1&filmDpi=", 0), 0u);
    // Layer files count from 0, so the second plate is L1.a. Its colour is 10 * 2 = 20 in each
    // channel.
    EXPECT_NE(answer.find("L|20|20|20|L1.a|Ink 2\n"), std::string::npos);
    EXPECT_EQ(read_file(job + "/L1.a"), std::string(8, '\xff'));
    EXPECT_FALSE(host().job_held);
    EXPECT_EQ(host().state.load(), kJobIdle);
    EXPECT_EQ(host().result, nullptr);
    EXPECT_EQ(message("apply"), 0);  // nothing held any more
}

TEST_F(JobRunnerTest, ApplyThatCannotWriteKeepsTheJob) {
    request("run?inks=2");
    finish_run();
    // The answer is written by way of result.tmp. A folder of that name cannot be opened as a
    // file, and having content it cannot be removed by a simple delete either.
    std::filesystem::create_directories(job + "/result.tmp/inside");  // a folder in the way
    EXPECT_EQ(message("apply"), 0);                                   // the window stays open
    EXPECT_FALSE(file_exists(job + "/result.txt"));
    EXPECT_TRUE(host().job_held);
    EXPECT_EQ(host().state.load(), kJobDone);
    ASSERT_NE(host().result, nullptr);
    std::filesystem::remove_all(job + "/result.tmp");
    EXPECT_EQ(message("apply"), 1);  // a second try succeeds
    EXPECT_EQ(read_file(job + "/result.txt").rfind("ok=1&", 0), 0u);
}

TEST_F(JobRunnerTest, CancelWithoutARunReleasesTheJob) {
    EXPECT_EQ(message("cancel"), 1);
    EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1\n");
    EXPECT_FALSE(host().job_held);
    EXPECT_EQ(host().job_pixels.data, nullptr);
    // Removed so that the check after the next cancel can tell a newly written answer from this
    // one.
    std::filesystem::remove(job + "/result.txt");
    // Without a held job a cancel only closes the window.
    EXPECT_EQ(message("cancel"), 1);
    EXPECT_FALSE(file_exists(job + "/result.txt"));
    // The window's close does the same as the page's cancel.
    write_job(job, "w=4&h=2", rgba_pattern(4, 2));
    std::lock_guard<std::mutex> lock(job_lock);
    ASSERT_TRUE(poll_job(host()));
    // Called directly because the test already holds job_lock, which message() would try to take
    // again.
    cancel_job(host());
    EXPECT_FALSE(host().job_held);
    EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1\n");
}

TEST_F(JobRunnerTest, RunWithoutAHeldJobOnlyParses) {
    message("cancel");
    EXPECT_EQ(request("run?inks=5"), "ok");
    // The settings are taken over even with no job held, but the state stays idle because there
    // are no pixels to run on.
    EXPECT_EQ(host().settings.inks, 5);
    EXPECT_EQ(host().state.load(), kJobIdle);
}

TEST_F(JobRunnerTest, HighlightWhiteFlagReordersTheFinishedRun) {
    request("run?inks=3&hw=0");
    finish_run();
    EXPECT_STREQ(host().result->plates.data[0].name, "Ink 1");
    gate.entered = gate.open = false;
    request("run?inks=3&hw=1");
    finish_run();
    ASSERT_EQ(host().state.load(), kJobDone);
    // Ink 1 is the near-white 250 plate, so it moves behind inks 2 and 3 and gets the suffix. The
    // plates keep their k; only their order changes.
    const PlateList& p = host().result->plates;
    EXPECT_EQ(p.data[0].k, 2);
    EXPECT_EQ(p.data[1].k, 3);
    EXPECT_STREQ(p.data[2].name, "Ink 1 (highlight)");
}

TEST_F(JobRunnerTest, LogMessageWritesAUiLine) {
    EXPECT_EQ(message("log?hello"), 0);
    std::string log = read_file(app_data_dir() + "/ZELVANE.log");
    EXPECT_NE(log.find("] ui: hello\n"), std::string::npos);
    EXPECT_EQ(message("something else"), 0);
}

// Swatches and palette indices in, the order of k and the moved name out.
struct ReorderCase {
    std::vector<PlateSpec> in;
    std::vector<int32_t> order;
    int32_t marked;  // k of the plate whose name gets the suffix, 0 none
};

// The real engine under the job runner, its progress held at one stage
// until the test has acted there.
struct HeldStage {
    std::mutex m;
    std::condition_variable cv;
    const char* hold = nullptr;  // the stage text to hold at
    bool reached = false, released = false, returned = false;
    std::string error;                // the engine's error text when it returned
    std::vector<std::string> stages;  // every stage it reported
};
HeldStage* g_held = nullptr;

void held_progress(void* user, double fraction, const char* stage) {
    on_progress(user, fraction, stage);
    HeldStage& g = *g_held;
    std::unique_lock<std::mutex> lock(g.m);
    g.stages.push_back(stage);
    if (!g.hold || std::strcmp(stage, g.hold) != 0) return;
    g.reached = true;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.released; });
}

void held_engine(const EngineSettings* s, const uint8_t* rgba, int32_t w, int32_t h, SeparationResult* r,
                 ProgressFn, void* user) {
    run_separation(s, rgba, w, h, r, held_progress, user);
    std::lock_guard<std::mutex> lock(g_held->m);
    g_held->error = r->error;
    g_held->returned = true;
}

class RealEngineTest : public HeldJobTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        g_held = &held;
        hold_job(held_engine, 96, 96);
    }
    void TearDown() override {
        release();
        wait_not_running();
        HostTest::TearDown();
    }
    void wait_reached() {
        std::unique_lock<std::mutex> lock(held.m);
        held.cv.wait(lock, [&] { return held.reached; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(held.m);
        held.released = true;
        held.cv.notify_all();
    }
    HeldStage held;
};

// A cancel during a run stops the engine itself at its next stage: it ends
// as cancelled, without its later stages, and the job state leaves running
// so that the next job is taken.
TEST_F(RealEngineTest, CancelStopsTheEngineAndTheNextJobIsTaken) {
    held.hold = "analyzing palette";
    EXPECT_EQ(request("run?inks=4&cm=8"), "ok");
    wait_reached();
    EXPECT_EQ(message("cancel"), 1);
    EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1\n");
    release();
    wait_not_running();
    ASSERT_EQ(host().state.load(), kJobIdle);
    {
        std::lock_guard<std::mutex> lock(held.m);
        ASSERT_TRUE(held.returned);
        EXPECT_STREQ(held.error.c_str(), kRunCancelled);
        EXPECT_EQ(held.stages.back(), "analyzing palette");  // nothing after the cancel
    }
    EXPECT_EQ(host().result, nullptr);
    EXPECT_EQ(host().cancel.load(), 0);
    write_job(job, "w=4&h=2&tool=inkra", rgba_pattern(4, 2));
    std::lock_guard<std::mutex> lock(job_lock);
    EXPECT_TRUE(poll_job(host()));
}

// A run that needs more memory than the machine has free fails before any
// stage, with the size and what to do; the job stays held, and a run that
// fits then works.
TEST_F(RealEngineTest, RunBeyondTheFreeMemoryFailsAtOnce) {
    host().free_memory = [] { return int64_t(3) << 20; };
    for (const char* run : {"run?inks=4&cm=8&line=0", "run?inks=4&cm=8&line=1", "run?mode=2&cm=8"}) {
        SCOPED_TRACE(run);
        held.stages.clear();
        EXPECT_EQ(request(run), "ok");
        wait_not_running();
        ASSERT_EQ(host().state.load(), kJobError);
        const std::string error = host().error;
        EXPECT_EQ(error.rfind("The artwork of 96 x 96 pixels needs about ", 0), 0u) << error;
        EXPECT_NE(error.find(" MB of memory for this run and 3 MB is free: use a smaller print width or a "
                             "smaller image."),
                  std::string::npos)
            << error;
        EXPECT_TRUE(held.stages.empty());
        EXPECT_TRUE(host().job_held);
    }
    host().free_memory = [] { return int64_t(1) << 40; };
    request("run?inks=4&cm=8");
    wait_not_running();
    EXPECT_EQ(host().state.load(), kJobDone);
}

TEST(HighlightWhite, ReordersTheLastNearWhiteInk) {
    // In the first case ink 2 is near-white and moves behind ink 3, but stays ahead of the line
    // plate with k -2. In the second it is already the last ink, so neither order nor name
    // changes. With two near-white inks, as in the sixth case, the later one moves and the first
    // stays.
    std::vector<ReorderCase> cases = {
        {{{1, 0, 0, 0, "k1", 0},
          {2, 250, 248, 240, "k2", 0},
          {3, 200, 30, 30, "k3", 0},
          {-2, 0, 0, 0, "line", 0}},
         {1, 3, 2, -2},
         2},
        {{{1, 0, 0, 0, "k1", 0},
          {3, 200, 30, 30, "k3", 0},
          {2, 250, 248, 240, "k2", 0},
          {-2, 0, 0, 0, "line", 0}},
         {1, 3, 2, -2},
         0},
        {{{1, 250, 250, 250, "k1", 0}, {2, 0, 0, 0, "k2", 0}, {3, 9, 9, 9, "k3", 0}}, {2, 3, 1}, 1},
        {{{1, 230, 230, 209, "k1", 0}, {2, 0, 0, 0, "k2", 0}}, {1, 2}, 0},  // spread 21
        {{{1, 224, 230, 230, "k1", 0}, {2, 0, 0, 0, "k2", 0}}, {1, 2}, 0},  // minimum 224
        {{{1, 255, 255, 255, "k1", 0}, {2, 240, 240, 240, "k2", 0}, {3, 0, 0, 0, "k3", 0}}, {1, 3, 2}, 2},
        {{{-2, 255, 255, 255, "line", 0}, {1, 0, 0, 0, "k1", 0}}, {-2, 1}, 0},  // line art never counts
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        PlateList list{};
        for (const PlateSpec& s : cases[c].in) {
            Plate p{};
            p.k = s.k;
            p.r = s.r;
            p.g = s.g;
            p.b = s.b;
            std::snprintf(p.name, sizeof p.name, "%s", s.name);
            plate_list_push(list, p);
        }
        reorder_highlight_white(list);
        ASSERT_EQ(list.len, static_cast<int32_t>(cases[c].order.size()));
        for (int32_t i = 0; i < list.len; ++i) {
            EXPECT_EQ(list.data[i].k, cases[c].order[i]);
            // Checked on every plate, so a suffix on the wrong one fails too. No plate has k 0, so
            // marked 0 means that none may carry it.
            bool marked = std::strstr(list.data[i].name, " (highlight)") != nullptr;
            EXPECT_EQ(marked, list.data[i].k == cases[c].marked);
        }
        grow_free(list);
    }
}

TEST(HighlightWhite, SuffixKeepsTheNameWithin95Characters) {
    for (size_t len : {83u, 84u, 90u, 95u}) {
        SCOPED_TRACE(len);
        PlateList list{};
        Plate a{};
        a.k = 1;
        a.r = a.g = a.b = 250;
        // The plate was zeroed above, so the byte after the last 'n' ends the string.
        std::memset(a.name, 'n', len);
        plate_list_push(list, a);
        // A black ink behind the near-white one. Without it the near-white plate would already be
        // last and would get no suffix.
        Plate b{};
        b.k = 2;
        plate_list_push(list, b);
        reorder_highlight_white(list);
        std::string name = list.data[1].name;
        // The suffix has 12 characters: 83 + 12 = 95 just fits, 84 leaves room for 11, 90 for 5
        // and 95 for none.
        std::string expect =
            std::string(len, 'n') + std::string(" (highlight)").substr(0, len + 12 > 95 ? 95 - len : 12);
        EXPECT_EQ(name, expect);
        EXPECT_LE(name.size(), 95u);
        grow_free(list);
    }
}

}  // namespace
