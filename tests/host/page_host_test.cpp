// The core entry points a web view calls, and a whole headless job through
// them with the real engine in raster mode.
#include "host/page_host.h"

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "host/host_state.h"
#include "host/job_folder.h"
#include "resources/embedded.h"
#include "tests/host/host_test_support.h"

namespace {

// Keeps one text entry per hook call, in call order, so a test can compare the sequence as well as
// the arguments.
struct HookLog {
    std::vector<std::string> calls;
};

// A value other than kWindowMain is logged as the start window.
void hook_close(void* user, HostWindow which) {
    static_cast<HookLog*>(user)->calls.push_back(which == kWindowMain ? "close main" : "close start");
}
// Logs the length without the text, which is enough to match the call against the size of the
// embedded script.
void hook_clip(void* user, const char* text, size_t length) {
    static_cast<HookLog*>(user)->calls.push_back("clip " + std::to_string(length));
}
void hook_link(void* user, const char* address) {
    static_cast<HookLog*>(user)->calls.push_back(std::string("open ") + address);
}

class PageHostTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // The hooks receive the address of a member of this fixture, so they must not stay
        // registered after the test object is gone. TearDown therefore clears them first, while
        // the log still exists.
        set_platform_hooks(PlatformHooks{hook_close, hook_clip, hook_link, &hooks});
    }
    void TearDown() override {
        set_platform_hooks(PlatformHooks{});
        HostTest::TearDown();
    }
    // Fetches one answer as a string. The body is copied by its length, not up to a zero byte,
    // because raw pixels pass through here too. The caller owns the buffer and releases it with
    // free once the copy is made.
    std::string get(const char* path, std::string* type = nullptr) {
        ServedResponse r = serve_request(path);
        std::string body(reinterpret_cast<const char*>(r.body), r.length);
        if (type) *type = r.content_type;
        std::free(r.body);
        return body;
    }
    HookLog hooks;
};

TEST_F(PageHostTest, UpdateAndContactAnswersBeforeTheirServicesExist) {
    std::string type;
    EXPECT_EQ(get("update", &type), "{\"current\":\"1.0\"}");
    EXPECT_EQ(type, "application/json");
    // What follows the question mark does not change which answer is chosen.
    EXPECT_EQ(get("contact?x", &type),
              "{\"nama\":\"Zelvane\",\"whatsapp\":\"\",\"email\":\"\",\"website\":\"\"}");
    EXPECT_EQ(type, "application/json");
    // An unknown path still gets a body and a content type, so get needs no special case for it.
    EXPECT_EQ(get("nothing", &type), "?");
    EXPECT_EQ(type, "text/plain");
}

TEST_F(PageHostTest, MessagesReachTheirHooks) {
    EXPECT_EQ(dispatch_message("closestart"), kWindowStart);
    // An accepted address and an ignored one both return kWindowNone. The difference shows in the
    // hook log compared at the end, where an address wrongly let through would add an "open"
    // entry.
    EXPECT_EQ(dispatch_message("openurl?https://example.invalid/a"), kWindowNone);
    EXPECT_EQ(dispatch_message("openurl?mailto:help@example.invalid"), kWindowNone);
    EXPECT_EQ(dispatch_message("openurl?http://example.invalid/"), kWindowNone);  // ignored
    EXPECT_EQ(dispatch_message("openurl?file:///etc/passwd"), kWindowNone);       // ignored
    EXPECT_EQ(dispatch_message("openurl?javascript:alert(1)"), kWindowNone);      // ignored
    // Control bytes and white space anywhere in the address: ignored.
    for (const char* bad :
         {"openurl?https://example.invalid/a b", "openurl?https://example.invalid/\n",
          "openurl?mailto:a@example.invalid\r\nBcc:x@example.invalid", "openurl?https://example.invalid/\t",
          "openurl?https://example.invalid/\x7f", "openurl?https://example.invalid/\x01"})
        EXPECT_EQ(dispatch_message(bad), kWindowNone) << bad;
    EXPECT_EQ(dispatch_message("cancel"), kWindowMain);  // no job: only closes the window
    EXPECT_EQ(dispatch_message("apply"), kWindowNone);
    EXPECT_EQ(dispatch_message("unknown"), kWindowNone);
    EXPECT_EQ(dispatch_message("copyscript"), kWindowNone);
    const EmbeddedResource* script = embedded_resource("bridge.js");
    ASSERT_NE(script, nullptr);
    // The full expected sequence: the messages that are ignored, unknown or have no job to apply
    // leave no entry in it.
    std::vector<std::string> want = {"close start", "open https://example.invalid/a",
                                     "open mailto:help@example.invalid", "close main",
                                     "clip " + std::to_string(script->len)};
    EXPECT_EQ(hooks.calls, want);
}

// The bridge script reads answers up to the film bound that every run is
// held to, sends no layer above the host's source bound, and judges a
// heartbeat live by the host's own rule: each pair of numbers is one.
TEST(BridgeScript, SharesTheHostsBounds) {
    const EmbeddedResource* script = embedded_resource("bridge.js");
    ASSERT_NE(script, nullptr);
    std::string text(reinterpret_cast<const char*>(script->data), script->len);
    // Reads a number out of the script text. The 9 is the length of "const " (6) plus " = " (3),
    // so for HEARTBEAT_LIMIT_S, 17 characters long, parsing starts 26 characters after the match.
    // stoll stops at the first character that is not a digit, so the constant must be written as a
    // plain number, not a product. A missing name gives -1.
    auto constant = [&](const std::string& name) -> long long {
        size_t at = text.find("const " + name + " = ");
        return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 9));
    };
    EXPECT_EQ(constant("MAX_FILM_PIXELS"), kMaxFilmPixels);
    EXPECT_EQ(constant("MAX_SOURCE_PIXELS"), static_cast<long long>(kMaxJobPixels));
    EXPECT_EQ(constant("HEARTBEAT_LIMIT_S"), kHeartbeatLiveSeconds);
    EXPECT_EQ(constant("HEARTBEAT_AHEAD_S"), kHeartbeatAheadSeconds);
}

TEST_F(PageHostTest, TickClaimsOnlyWhileNoMainWindowIsOpen) {
    write_job(job, "w=4&h=2&tool=inkra", rgba_pattern(4, 2));
    EXPECT_FALSE(hub_tick(true));  // the main window is open: no poll
    EXPECT_TRUE(file_exists(job + "/job.txt"));
    EXPECT_TRUE(hub_tick(false));
    EXPECT_TRUE(host().job_held);
    EXPECT_FALSE(hub_tick(false));                 // held: nothing more to take
    EXPECT_TRUE(file_exists(job + "/alive.txt"));  // the heartbeat of the held job
    // Closing the main window while a job is held counts as cancelling: the answer file is written
    // and the job is released.
    main_window_closed();
    EXPECT_EQ(read_file(job + "/result.txt"), "ok=0&cancel=1\n");
    EXPECT_FALSE(host().job_held);
}

// A job folder prepared as the bridge does, claimed by the tick, separated in
// raster mode by the real engine, polled to done and applied.
TEST_F(PageHostTest, WholeHeadlessJobInRasterMode) {
    // These sizes must agree with the w and h fields passed to write_job below.
    const int w = 48, h = 32;
    std::string px(static_cast<size_t>(w) * h * 4, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Four bytes per pixel, row by row: x=1, y=2 starts at (2*48+1)*4 = 388. The largest
            // values are 47*5 = 235, 31*7 = 217 and 200, so no colour channel wraps round.
            char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = static_cast<char>(x * 5);
            p[1] = static_cast<char>(y * 7);
            p[2] = static_cast<char>(200 - x);
            // The four leftmost columns are fully transparent and the rest opaque, so the run
            // meets both extremes of alpha.
            p[3] = static_cast<char>(x < 4 ? 0 : 255);
        }
    write_job(job, "w=48&h=32&v=1.1&tool=inkra&bridge=1&cm=10.0", px, "Tiger");
    ASSERT_TRUE(hub_tick(false));
    // rfind with position 0 tests for a prefix, leaving the fields after acm unchecked.
    EXPECT_EQ(get("info").rfind("{\"w\":48,\"h\":32,\"ow\":48,\"oh\":32,\"name\":\"Tiger\",\"acm\":10.0,", 0),
              0u);
    EXPECT_EQ(get("original"), px);
    // The answer "ok" means the run was started, not finished. Its outcome is read from status.
    EXPECT_EQ(get("run?bg=0&cm=10&inks=12&lpi=45&angle=22.5&mode=2&knock=50&mesh=77&eff=2&lib=0&ub=1&line=1"
                  "&clean=1&film=0&hires=1&tiff=0&ubd=100&ubc=-1&hw=0"),
              "ok");
    std::string status;
    // Waits at least 20 seconds (4000 times 5 ms) before giving up. Any state other than running
    // ends the loop, so a failed run is reported at once by the check below, with its status text.
    for (int i = 0; i < 4000; ++i) {
        status = get("status");
        if (status.find("\"state\":\"running\"") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(status.rfind("{\"state\":\"done\"", 0), 0u) << status;
    EXPECT_EQ(dispatch_message("apply"), kWindowMain);
    std::string answer = read_file(job + "/result.txt");
    ASSERT_EQ(answer.rfind("ok=1&W2=", 0), 0u) << answer;
    // atoi stops at the next "&", so the number needs no end marker. The output size is read from
    // the answer because it need not equal the 48 by 32 of the source.
    int w2 = std::atoi(answer.c_str() + answer.find("W2=") + 3);
    int h2 = std::atoi(answer.c_str() + answer.find("H2=") + 3);
    EXPECT_GT(w2, 0);
    EXPECT_GT(h2, 0);
    EXPECT_NE(answer.find("&raster=1\n"), std::string::npos);
    EXPECT_NE(answer.find("\nD|" + base + "/Film\n"), std::string::npos);
    // The leading newline ties the match to the start of a line in the answer.
    size_t r = answer.find("\nR|L0.a|");
    ASSERT_NE(r, std::string::npos) << answer;
    // The layer file is raw, with four bytes per output pixel and no header. The cast comes first
    // so that the product is computed as size_t.
    EXPECT_EQ(read_file(job + "/L0.a").size(), static_cast<size_t>(w2) * h2 * 4);
    EXPECT_FALSE(host().job_held);
    EXPECT_EQ(hooks.calls.back(), "close main");
}

}  // namespace
