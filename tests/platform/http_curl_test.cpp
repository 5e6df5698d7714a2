// The HTTP client against a real TLS server on loopback: certificates are
// made with openssl for each run, the server is Node's https, and the test's
// authority is handed to the client as an option.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/platform/http_curl.h"

namespace {

// Shared by the whole suite: SetUpTestSuite fills these once, the tests read the folder and port,
// and TearDownTestSuite cleans up. The -1 values let it skip a process or pipe that was never
// created.
std::string g_dir;
pid_t g_server = -1;
int g_server_stdin = -1;
int g_port = 0;

// True only if the shell ran the command and it exited with 0; its output is discarded.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A test authority, a server certificate from it for "localhost" only, and
// an unrelated authority.
bool make_certificates(const std::string& d) {
    // -nodes leaves the keys unencrypted, so openssl never stops to ask for a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost\n";
    // The order matters: the third command signs the second's request with the key made by the
    // first. The chain stops at the first failure.
    return run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
               "/ca.pem -days 2 -subj /CN=TestCA") &&
           run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
               "/server.csr -subj /CN=localhost") &&
           run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf") &&
           run("openssl req -x509" + ec + " -keyout " + d + "/other.key -out " + d +
               "/other.pem -days 2 -subj /CN=OtherCA");
}

class HttpClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/inkra-http-XXXXXX";
        g_dir = mkdtemp(tmpl);
        ASSERT_TRUE(make_certificates(g_dir));
        int out[2], in[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(in), 0);
        g_server = fork();
        if (g_server == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must drop its copy of the write end, or its standard input would never
            // reach end of file when the parent closes its own.
            close(in[1]);
            close(out[0]);
            const std::string key = g_dir + "/server.key", cert = g_dir + "/server.pem";
            execlp(INKRA_NODE, INKRA_NODE, INKRA_TLS_SERVER, key.c_str(), cert.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only if the exec fails. _exit keeps the forked copy from running on into the
            // tests or the parent's exit handlers.
            _exit(127);
        }
        close(in[0]);
        // With the parent's write end closed, a server that dies early gives end of file, so the
        // read of the port fails instead of hanging.
        close(out[1]);
        g_server_stdin = in[1];
        FILE* f = fdopen(out[0], "r");
        ASSERT_NE(f, nullptr);
        // Waits until the server has printed its port, so no test runs with port 0.
        ASSERT_EQ(std::fscanf(f, "%d", &g_port), 1);
        std::fclose(f);
        http_global_init();
    }
    static void TearDownTestSuite() {
        if (g_server_stdin >= 0) close(g_server_stdin);
        if (g_server > 0) {
            kill(g_server, SIGTERM);
            // Reaps the server before its folder is removed.
            waitpid(g_server, nullptr, 0);
        }
        std::filesystem::remove_all(g_dir);
    }

    struct Answer {
        int32_t status;
        std::string body;
    };
    // Makes one request over https and returns a copy of the answer. Status 0 means that no
    // acceptable response came; an HTTP error such as 404 keeps its own number.
    Answer get(const std::string& host_and_path, uint64_t cap = 8000, const char* ca = "ca.pem") {
        const std::string ca_file = g_dir + "/" + ca;
        // The options hold only a pointer into ca_file, so that string has to outlive the request.
        HttpClientOptions options{ca_file.c_str()};
        const std::string address = "https://" + host_and_path;
        HttpBuffer out{};
        int32_t status = http_get(&options, address.c_str(), &out, 20000, cap);
        EXPECT_NE(out.data, nullptr);  // always a terminated text
        // Copied by length before the buffer is freed.
        Answer a{status, std::string(reinterpret_cast<const char*>(out.data), out.length)};
        http_buffer_free(&out);
        return a;
    }
    static std::string local(const char* path) { return "localhost:" + std::to_string(g_port) + path; }
};

TEST_F(HttpClient, CompleteResponses) {
    Answer a = get(local("/card"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"nama\":\"Test\",\"whatsapp\":\"62\"}");
    EXPECT_EQ(get(local("/ua")).body, "ZELVANE/1.0 (Linux)");
    EXPECT_EQ(get(local("/nothing")).status, 404);
    // An https redirect is followed.
    a = get(local("/to-https"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"nama\":\"Test\",\"whatsapp\":\"62\"}");
}

// The cap is inclusive: 8000 bytes pass at a cap of 8000. A longer body fails the whole request
// instead of being cut, as with the 31 bytes of /card at a cap of 10.
TEST_F(HttpClient, BodyCap) {
    Answer a = get(local("/exact"), 8000);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), 8000u);
    EXPECT_EQ(get(local("/big"), 8000).status, 0);
    EXPECT_EQ(get(local("/card"), 10).status, 0);
}

// The two certificate cases ask for /card, which succeeds in CompleteResponses, so only the
// changed authority or host name can explain the refusal.
TEST_F(HttpClient, RefusedResponses) {
    struct Case {
        const char* what;
        std::string address;
        const char* ca;
    } cases[] = {
        {"redirect to plain http", local("/to-http"), "ca.pem"},
        {"endless redirects", local("/loop"), "ca.pem"},
        {"body cut short", local("/short"), "ca.pem"},
        {"certificate of an untrusted authority", local("/card"), "other.pem"},
        {"certificate for another host name", "127.0.0.1:" + std::to_string(g_port) + "/card", "ca.pem"},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.address, 8000, c.ca).status, 0) << c.what;

    // Calls http_get directly because get() puts https in front of every address.
    const std::string ca = g_dir + "/ca.pem";
    HttpClientOptions options{ca.c_str()};
    HttpBuffer out{};
    const std::string plain = "http://localhost:" + std::to_string(g_port) + "/card";
    EXPECT_EQ(http_get(&options, plain.c_str(), &out, 20000, 8000), 0) << "plain http address";
    // The buffer is released after a refused request too, just as get() does whatever the status.
    http_buffer_free(&out);
}

}  // namespace
