// The contact card and version record: validity and key rules, the record's
// cuts and cleaning, the atomic cache write, the load order of the two card
// files, and one refresh and one version check against a scripted client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/contact_card.h"
#include "host/page_host.h"
#include "tests/host/host_test_support.h"

namespace {

TEST(ContactCard, Validity) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"{\"whatsapp\":\"1\"}", true},
        {" \t\r\n{\"nama\":\"x\",\"whatsapp\":\"\"}", true},
        {"{\"nama\":\"x\"} trailing \"whatsapp\"", true},  // the key anywhere
        {"<html>{\"whatsapp\":\"1\"}</html>", false},      // an error page
        {"{\"nama\":\"x\"}", false},
        {"{whatsapp:1}", false},
        {"\v{\"whatsapp\":\"1\"}", false},  // only tab, LF, CR and space are skipped
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(card_is_valid(c.text), c.valid) << (c.text ? c.text : "(null)");
}

TEST(ContactCard, KeyLookup) {
    struct Case {
        const char* text;
        size_t max;
        bool found;
        const char* value;
    } cases[] = {
        {"{\"update_url\":\"https://a/b\"}", 599, true, "https://a/b"},
        {"{\"update_url\" :: \"x\"}", 599, true, "x"},  // blanks and colons skipped
        {"{\"update_url\":\t\"x\"}", 599, false, ""},   // a tab is not skipped
        {"{\"update_url\": 5}", 599, false, ""},        // not a string
        {"{\"other\":\"x\"}", 599, false, ""},
        {"{\"update_url\":\"open to the end", 599, true, "open to the end"},
        {"{\"update_url\":\"a\\\"b\"}", 599, true, "a\\"},  // no escapes
        {"{\"update_url\":\"abcdef\"}", 4, true, "abcd"},
        {"{\"update_url\":\"ab\xc3\xa9z\"}", 3, true, "ab"},  // never half a UTF-8 character
        {"{\"update_url\":\"\"}", 599, true, ""},
    };
    for (const Case& c : cases) {
        char out[600];
        EXPECT_EQ(json_key_value(c.text, "update_url", out, c.max), c.found) << c.text;
        EXPECT_STREQ(out, c.value) << c.text;
    }
}

TEST(VersionRecord, CutsAndCleaning) {
    char out[1400];
    ASSERT_TRUE(build_version_record(
        "{\"version\":\"1.2\",\"notes\":\"line one\nline\\ two\",\"url\":\"https://x.invalid/d\"}", out,
        sizeof out));
    EXPECT_STREQ(out,
                 "{\"current\":\"1.0\",\"latest\":\"1.2\",\"notes\":\"line oneline two\","
                 "\"url\":\"https://x.invalid/d\"}");

    // A version of 40 characters keeps 31; a plain-http url is dropped; no
    // notes give an empty text.
    std::string doc = "{\"version\":\"" + std::string(40, '9') + "\",\"url\":\"http://x.invalid/\"}";
    ASSERT_TRUE(build_version_record(doc.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), "{\"current\":\"1.0\",\"latest\":\"" + std::string(31, '9') +
                                    "\",\"notes\":\"\",\"url\":\"\"}");

    EXPECT_FALSE(build_version_record("{\"notes\":\"n\"}", out, sizeof out));
    EXPECT_FALSE(build_version_record("<html>", out, sizeof out));

    // The longest values still fit the record's 1400 bytes.
    doc = "{\"version\":\"" + std::string(31, 'v') + "\",\"notes\":\"" + std::string(700, 'n') +
          "\",\"url\":\"https://" + std::string(500, 'u') + "\"}";
    ASSERT_TRUE(build_version_record(doc.c_str(), out, sizeof out));
    EXPECT_NE(std::strstr(out, std::string(599, 'n').c_str()), nullptr);
    EXPECT_EQ(std::strstr(out, std::string(600, 'n').c_str()), nullptr);
}

class ContactFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/inkra-contact-XXXXXX";
        root = mkdtemp(tmpl);
        exe = root + "/exe";
        app = root + "/app";
        std::filesystem::create_directories(exe);
        std::filesystem::create_directories(app);
        config = ContactConfig{};
        std::strcpy(config.exe_dir, exe.c_str());
        std::strcpy(config.app_data, app.c_str());
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string served(const char* path) {
        ServedResponse r = serve_request(path);
        std::string body(reinterpret_cast<const char*>(r.body), r.length);
        std::free(r.body);
        return body;
    }
    std::string root, exe, app;
    ContactConfig config;
};

TEST_F(ContactFiles, AtomicWriteReplacesWholeOrNotAtAll) {
    std::string path = app + "/kontak-cache.json";
    ASSERT_TRUE(write_file_atomic(path.c_str(), "first", 5));
    ASSERT_TRUE(write_file_atomic(path.c_str(), "second", 6));
    EXPECT_EQ(read_file(path), "second");
    EXPECT_FALSE(file_exists(path + ".tmp"));

    // A link left in the temporary's place is replaced, its target untouched.
    write_file(root + "/target", "keep");
    ASSERT_EQ(symlink((root + "/target").c_str(), (path + ".tmp").c_str()), 0);
    ASSERT_TRUE(write_file_atomic(path.c_str(), "third", 5));
    EXPECT_EQ(read_file(path), "third");
    EXPECT_EQ(read_file(root + "/target"), "keep");

    // A failed write leaves the old file and no temporary.
    std::string missing = root + "/no-such-folder/kontak-cache.json";
    EXPECT_FALSE(write_file_atomic(missing.c_str(), "x", 1));
    EXPECT_FALSE(file_exists(missing + ".tmp"));
    // The target is a folder: the rename fails after the temporary was written.
    std::filesystem::create_directories(root + "/dir-target/inner");
    EXPECT_FALSE(write_file_atomic((root + "/dir-target").c_str(), "x", 1));
    EXPECT_FALSE(file_exists(root + "/dir-target.tmp"));
}

TEST_F(ContactFiles, CardLoadOrder) {
    const std::string cache = app + "/kontak-cache.json";
    const std::string config_file = exe + "/kontak.json";
    const std::string built_in = "{\"nama\":\"Zelvane\",\"whatsapp\":\"\",\"email\":\"\",\"website\":\"\"}";

    load_contact_card(config);
    EXPECT_EQ(served("contact"), built_in);

    write_file(config_file, "{\"nama\":\"Shop\",\"whatsapp\":\"62\"}");
    load_contact_card(config);
    EXPECT_EQ(served("contact"), "{\"nama\":\"Shop\",\"whatsapp\":\"62\"}");

    write_file(cache, "\r\n {\"nama\":\"Fresh\",\"whatsapp\":\"63\"}");
    load_contact_card(config);
    EXPECT_EQ(served("contact"), "\r\n {\"nama\":\"Fresh\",\"whatsapp\":\"63\"}");

    write_file(cache, "<html>502 Bad Gateway \"whatsapp\"</html>");
    load_contact_card(config);
    EXPECT_EQ(served("contact"), "{\"nama\":\"Shop\",\"whatsapp\":\"62\"}");

    // Neither a link nor a FIFO in a card file's place is read (nor waited on).
    std::filesystem::remove(cache);
    write_file(root + "/elsewhere.json", "{\"nama\":\"Link\",\"whatsapp\":\"1\"}");
    ASSERT_EQ(symlink((root + "/elsewhere.json").c_str(), cache.c_str()), 0);
    std::filesystem::remove(config_file);
    ASSERT_EQ(mkfifo(config_file.c_str(), 0600), 0);
    load_contact_card(config);
    EXPECT_EQ(served("contact"), built_in);
}

// A scripted client: counts calls and answers with a fixed status and body.
struct Scripted {
    int calls = 0;
    int32_t status = 200;
    std::string body;
    std::string address;
    uint64_t cap = 0;
};

int32_t scripted_get(void* user, const char* address, HttpBuffer* out, int32_t timeout_ms, uint64_t cap) {
    auto* s = static_cast<Scripted*>(user);
    ++s->calls;
    s->address = address;
    s->cap = cap;
    EXPECT_EQ(timeout_ms, 20000);
    if (!http_buffer_append(out, s->body.data(), s->body.size(), cap)) {
        http_buffer_terminate(out);
        return 0;
    }
    http_buffer_terminate(out);
    return s->status;
}

TEST_F(ContactFiles, RefreshWritesTheCacheOnlyForAValidCard) {
    const std::string cache = app + "/kontak-cache.json";
    Scripted s;
    config.get = scripted_get;
    config.get_user = &s;

    // No kontak.json, or a plain-http address: nothing is fetched.
    EXPECT_FALSE(contact_refresh_once(config));
    write_file(exe + "/kontak.json", "{\"whatsapp\":\"1\",\"update_url\":\"http://x.invalid/card\"}");
    EXPECT_FALSE(contact_refresh_once(config));
    EXPECT_EQ(s.calls, 0);

    write_file(exe + "/kontak.json", "{\"whatsapp\":\"1\",\"update_url\":\"https://x.invalid/card\"}");
    load_contact_card(config);
    s.body = "{\"nama\":\"New\",\"whatsapp\":\"2\"}";
    ASSERT_TRUE(contact_refresh_once(config));
    EXPECT_EQ(s.address, "https://x.invalid/card");
    EXPECT_EQ(s.cap, kCardCap);
    EXPECT_EQ(read_file(cache), s.body);
    // The card in memory stays until the next start.
    EXPECT_EQ(served("contact"), "{\"whatsapp\":\"1\",\"update_url\":\"https://x.invalid/card\"}");

    struct Bad {
        int32_t status;
        std::string body;
    } bad[] = {{200, "<html>oops</html>"},
               {404, "{\"whatsapp\":\"3\"}"},
               {200, ""},
               {200, "{\"whatsapp\":\"" + std::string(8000, '9') + "\"}"}};
    for (const Bad& b : bad) {
        s.status = b.status;
        s.body = b.body;
        EXPECT_FALSE(contact_refresh_once(config)) << b.status << " " << b.body.size();
        EXPECT_EQ(read_file(cache), "{\"nama\":\"New\",\"whatsapp\":\"2\"}");
    }
}

TEST_F(ContactFiles, VersionCheckPublishesAndKeepsTheLastRecord) {
    Scripted s;
    config.get = scripted_get;
    config.get_user = &s;
    write_file(exe + "/kontak.json", "{\"whatsapp\":\"1\",\"version_url\":\"https://x.invalid/v\"}");
    // No escapes: the notes end at the escaped quote, its backslash removed.
    s.body = "{\"version\":\"1.1\",\"notes\":\"say \\\"hi\\\"\",\"url\":\"https://x.invalid/get\"}";
    ASSERT_TRUE(version_check_once(config));
    EXPECT_EQ(s.cap, kVersionCap);
    const std::string record =
        "{\"current\":\"1.0\",\"latest\":\"1.1\",\"notes\":\"say \",\"url\":\"https://x.invalid/get\"}";
    EXPECT_EQ(served("update"), record);

    s.status = 500;
    EXPECT_FALSE(version_check_once(config));
    s.status = 200;
    s.body = "{\"notes\":\"no version\"}";
    EXPECT_FALSE(version_check_once(config));
    EXPECT_EQ(served("update"), record);
}

}  // namespace

namespace {

// Both services on their own threads while this thread keeps serving
// "update", as the UI thread does: the record appears whole (under
// ThreadSanitizer this is the check of version_lock).
std::atomic<int> g_service_calls{0};

int32_t service_get(void*, const char* address, HttpBuffer* out, int32_t, uint64_t cap) {
    ++g_service_calls;
    std::string body = std::strstr(address, "/v") ? "{\"version\":\"2.0\",\"url\":\"https://x.invalid/new\"}"
                                                  : "{\"nama\":\"Thread\",\"whatsapp\":\"7\"}";
    bool ok = http_buffer_append(out, body.data(), body.size(), cap);
    http_buffer_terminate(out);
    return ok ? 200 : 0;
}

TEST_F(ContactFiles, ServicesRunBesideTheUiThread) {
    write_file(exe + "/kontak.json",
               "{\"whatsapp\":\"1\",\"update_url\":\"https://x.invalid/c\",\"version_url\":\"https://"
               "x.invalid/v\"}");
    config.get = service_get;
    ASSERT_TRUE(start_contact_services(config));
    const std::string record =
        "{\"current\":\"1.0\",\"latest\":\"2.0\",\"notes\":\"\",\"url\":\"https://x.invalid/new\"}";
    std::string seen;
    for (int i = 0; i < 2000 && (seen != record || !file_exists(app + "/kontak-cache.json")); ++i) {
        seen = served("update");
        EXPECT_TRUE(seen == record || seen == "{\"current\":\"1.0\"}") << seen;
        usleep(2000);
    }
    EXPECT_EQ(seen, record);
    EXPECT_EQ(read_file(app + "/kontak-cache.json"), "{\"nama\":\"Thread\",\"whatsapp\":\"7\"}");
    EXPECT_EQ(g_service_calls.load(), 2);
}

}  // namespace
