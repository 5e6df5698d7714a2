// The router's table and the three JSON documents, checked as whole texts.
#include "host/page_router.h"
#include "host/platform/portable_io.h"

#include <cstring>

#include "host/host_state.h"
#include "host/job_folder.h"
#include "host/text_fields.h"
#include "tests/host/host_test_support.h"

namespace {

// Sends request paths to route_page_request and checks the type and text of the replies, often as
// whole documents, so that one changed character or decimal place shows. Tests that need a certain
// state set host fields or write files in the fixture's folder, then read the reply back through
// route and body. Host state carries over from one request to the next inside a test, so the order
// of the steps matters.
class PageRouterTest : public HostTest {
  protected:
    ApiResponse route(const char* path) {
        ApiResponse out{};
        route_page_request(host(), &out, path);
        return out;
    }
    std::string body(const char* path) {
        ApiResponse out = route(path);
        return std::string(reinterpret_cast<const char*>(out.body), out.length);
    }
};

// The router matches prefixes: information is answered just like info, while a path that ends
// before its key is complete, such as sta or ru, falls through to the plain text question mark.
TEST_F(PageRouterTest, RoutesByLeadingCharacters) {
    struct {
        const char* path;
        const char* type;
        const char* body;  // null: not checked
    } cases[] = {
        {"", "text/html; charset=utf-8", nullptr},
        {"index.html?x=1", "text/html; charset=utf-8", nullptr},
        {"start.html", "text/html; charset=utf-8", nullptr},
        {"information", "application/json", nullptr},
        {"statusbar", "application/json", nullptr},
        {"setup", "application/json", nullptr},
        {"original", "application/octet-stream", ""},
        {"run?inks=4", "text/plain", "ok"},
        {"sta", "text/plain", "?"},
        {"ru", "text/plain", "?"},
        {"view?vx=0", "application/octet-stream", nullptr},
        {"edit?op=undo", "application/json", nullptr},
        {"../secret", "text/plain", "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ApiResponse out = route(c.path);
        EXPECT_STREQ(out.content_type, c.type);
        if (c.body) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.body), out.length), c.body);
        }
    }
    EXPECT_EQ(body("information"), body("info"));
}

TEST_F(PageRouterTest, InfoBeforeAnyJob) {
    EXPECT_EQ(
        body("info"),
        "{\"w\":0,\"h\":0,\"ow\":0,\"oh\":0,\"name\":\"\",\"acm\":0.0,\"settings\":{\"bg\":0,\"cm\":30.0,"
        "\"inks\":12,\"lpi\":45,\"angle\":22.5,\"mode\":0,\"knock\":50,\"mesh\":77,\"eff\":2,\"lib\":0,"
        "\"ub\":1,\"line\":1,\"clean\":1,\"film\":0,\"hires\":1,\"tiff\":0,\"ubd\":100,\"ubc\":-1,\"hw\":0},"
        "\"filmDir\":\"" +
            base + "/Film\"}");
}

TEST_F(PageRouterTest, InfoOfAJobAndParsedSettings) {
    write_job(job, "w=4&h=2&cm=25.04", rgba_pattern(4, 2), "Say \"hi\"\\");
    ASSERT_TRUE(poll_job(host()));
    host().state.store(kJobRunning);  // parse only: no thread is started
    // Sent in the running state, where settings must stay as they are: inks keeps its default of
    // 12 although the path asks for 5.
    body(
        "run?bg=1&inks=5&lpi=55.5&angle=45&mode=2&knock=33.4&mesh=120&eff=1&lib=1&ub=0&line=0&clean=0"
        "&film=1&hires=0&tiff=1&ubd=55&ubc=12.5&hw=1");
    EXPECT_EQ(host().settings.inks, 12);  // running: nothing parsed
    host().state.store(kJobError);
    host().job_held = 0;  // nothing to start
    // The same path is parsed now that the state is no longer running, and with job_held at 0 it
    // changes settings only.
    body(
        "run?bg=1&inks=5&lpi=55.5&angle=45&mode=2&knock=33.4&mesh=120&eff=1&lib=1&ub=0&line=0&clean=0"
        "&film=1&hires=0&tiff=1&ubd=55&ubc=12.5&hw=1");
    // Numbers are rounded on the way: cm 25.04 prints as 25.0, lpi 55.5 becomes 56, knock 33.4
    // becomes 33 and ubc 12.5 becomes 13, so these halves go up. Quotes and the backslash in the
    // name come back escaped.
    EXPECT_EQ(
        body("info"),
        "{\"w\":4,\"h\":2,\"ow\":4,\"oh\":2,\"name\":\"Say \\\"hi\\\"\\\\\",\"acm\":25.0,\"settings\":{"
        "\"bg\":1,\"cm\":25.0,\"inks\":5,\"lpi\":56,\"angle\":45.0,\"mode\":2,\"knock\":33,\"mesh\":120,"
        "\"eff\":1,\"lib\":1,\"ub\":0,\"line\":0,\"clean\":0,\"film\":1,\"hires\":0,\"tiff\":1,\"ubd\":55,"
        "\"ubc\":13,\"hw\":1},\"filmDir\":\"" +
            base + "/Film\"}");
    EXPECT_EQ(body("original"), rgba_pattern(4, 2));
}

TEST_F(PageRouterTest, StatusInEachState) {
    HostState& h = host();
    EXPECT_EQ(body("status"), "{\"state\":\"idle\",\"progress\":0.000,\"stage\":\"\"}");
    h.progress.store(0.45);
    h.stage.store("palette");
    h.state.store(kJobRunning);
    EXPECT_EQ(body("status"), "{\"state\":\"running\",\"progress\":0.450,\"stage\":\"palette\"}");
    std::strcpy(h.error, "Bad \"angle\"");
    h.state.store(kJobError);
    EXPECT_EQ(
        body("status"),
        "{\"state\":\"error\",\"progress\":0.450,\"stage\":\"palette\",\"error\":\"Bad \\\"angle\\\"\"}");
    // An unknown state number reads as idle, and the error text still held by the host is left
    // out.
    h.state.store(7);
    EXPECT_EQ(body("status"), "{\"state\":\"idle\",\"progress\":0.450,\"stage\":\"palette\"}");
    h.state.store(kJobDone);  // done without a result: no result member
    EXPECT_EQ(body("status"), "{\"state\":\"done\",\"progress\":0.450,\"stage\":\"palette\"}");

    // 20 x 10 film: 50 of 200 bytes at 128 or more gives 25.0; 127 does not count.
    SeparationResult* r = fake_result(
        20, 10, {{1, 200, 30, 30, "Red \"1\"\\\t", 127}, {kPlateLineArt, 0, 0, 0, "Schwarz \xc3\xbc", 0}},
        Rgb{12, 34, 56});
    // Sets the first 50 of the line art plate's 200 zero bytes to 128, the lowest value that
    // counts: 50 / 200 gives 25.0. The other plate is filled with 127 and gives 0.0.
    std::memset(r->plates.data[1].coverage.data, 128, 50);
    r->scale = 2;
    // Chosen to show rounding: 599.96 prints as 600.0, the mean 3.14159 as 3.14, and 1.25 seconds
    // as 1.3, a half that goes up.
    r->film_dpi = 599.96;
    r->analysis.stats.classified.mean = 3.14159;
    add_warning(r, "Low \"res\"");
    h.result = r;
    h.seconds = 1.25;
    h.progress.store(1.0);
    h.stage.store(nullptr);
    // The tab in the first name comes out as a space, while the UTF-8 bytes of the second pass
    // through unchanged.
    EXPECT_EQ(
        body("status"),
        "{\"state\":\"done\",\"progress\":1.000,\"stage\":\"\",\"seconds\":1.3,\"result\":{\"W2\":20,"
        "\"H2\":10,\"F\":2,\"filmDpi\":600.0,\"dE\":3.14,\"substrate\":[12,34,56],\"layers\":[{\"name\":"
        "\"Red \\\"1\\\"\\\\ \",\"k\":1,\"rgb\":[200,30,30],\"cov\":0.0},{\"name\":\"Schwarz \xc3\xbc\","
        "\"k\":-2,\"rgb\":[0,0,0],\"cov\":25.0}],\"undo\":0,\"warn\":[\"Low \\\"res\\\"\"]}}");
    // An empty palette shows a white substrate; no warnings an empty array.
    grow_free(r->analysis.palette);
    grow_free(r->warning_list);
    // The count is held apart from the list's storage, so it has to go to 0 along with it.
    r->warning_count = 0;
    std::string s = body("status");
    EXPECT_NE(s.find("\"substrate\":[255,255,255]"), std::string::npos);
    EXPECT_NE(s.find("\"warn\":[]}}"), std::string::npos);
}

// A film of 0 x 0 has no bytes to divide by, so the share is 0.0 even for a plate filled with 255.
TEST_F(PageRouterTest, EmptyFilmShowsZeroCoverage) {
    host().result = fake_result(0, 0, {{1, 1, 2, 3, "a", 255}});
    host().state.store(kJobDone);
    EXPECT_NE(body("status").find("\"cov\":0.0}"), std::string::npos);
}

TEST_F(PageRouterTest, SetupReadsTheConnectionStamp) {
    EXPECT_EQ(body("setup"), "{\"connected\":false,\"ago\":-1}");
    write_file(base + "/.connected", "");
    EXPECT_EQ(body("setup"), "{\"connected\":false,\"ago\":-1}");
    write_file(base + "/.connected", "x123");
    EXPECT_EQ(body("setup"), "{\"connected\":false,\"ago\":-1}");
    int32_t t = static_cast<int32_t>(time(nullptr)) - 100;
    write_file(base + "/.connected", std::to_string(t) + "\n");
    std::string s = body("setup");
    ASSERT_EQ(s.rfind("{\"connected\":true,\"ago\":", 0), 0u);
    int ago = std::stoi(s.substr(std::strlen("{\"connected\":true,\"ago\":")));
    // The stamp is 100 seconds old when written; the upper bound leaves two seconds for the clock
    // to move on.
    EXPECT_GE(ago, 100);
    EXPECT_LE(ago, 102);
    // A stamp that would overflow is no stamp.
    write_file(base + "/.connected", "99999999999999999999");
    EXPECT_EQ(body("setup"), "{\"connected\":false,\"ago\":-1}");
    // After 2038 the stamp is still a time.
    pio_set_clock64([]() -> int64_t { return 2147483660LL; });
    // Clock and stamp both lie above 2147483647, the largest signed 32-bit value; 2147483660 -
    // 2147483650 is the 10 expected.
    write_file(base + "/.connected", "2147483650");
    EXPECT_EQ(body("setup"), "{\"connected\":true,\"ago\":10}");
    pio_set_clock64(nullptr);
}

}  // namespace
