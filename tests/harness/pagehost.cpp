// pagehost: the real host core, headless, behind a loopback HTTP server, for
// the bridge, page and shell tests.
//
//   pagehost --desktop DIR --appdata DIR [--engine real|test]
//
// DIR of --desktop is the desktop (the job folder is DIR/ZELVANE/job); DIR of
// --appdata stands for the application-data root (APPDATA; the log goes to
// DIR/ZELVANE/ZELVANE.log). The hub tick runs every 400 ms. The server
// listens on 127.0.0.1 on a free port and prints one line
// http://127.0.0.1:PORT/TOKEN/ with a fresh random TOKEN; every other path is
// answered 403. --engine test runs ink separations on the stand-in engine of
// test_engine.h (known plates, quick, deterministic); real is the default.
//   GET  /TOKEN/<path>    serve_request(path with its query), its content
//                         type and "Cache-Control: no-store"
//   POST /TOKEN/message   dispatch_message(body) -> {"close":"main"|"start"|null}
// The program ends when its standard input closes. A taken job (the shell
// would open the main window; no poll then until a message closes it) and
// the clipboard and link actions are reported on standard error as
// "pagehost: job taken", "pagehost: clipboard N" and "pagehost: open ADDRESS".
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "host/host_state.h"
#include "host/page_host.h"
#include "tests/harness/test_engine.h"

namespace {

constexpr size_t kMaxMessage = 1 << 20;
// Requests beyond these bounds are answered 414 (the target) or 431 (the
// header fields) without reaching the core. The connection memory is large
// enough for the library to keep one record per query field up to
// kMaxQueryFields, and the library answers 414/431 itself for a request
// line or header block that does not fit its buffer. (A target packed with
// several thousand empty fields still runs the library out of connection
// memory before any handler is called; it then closes the connection.)
constexpr size_t kMaxTarget = 32 * 1024;
constexpr size_t kMaxQueryFields = 2000;
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kConnectionMemory = 256 * 1024;  // room for the records of kMaxQueryFields

std::string g_prefix;  // "/TOKEN/"
std::atomic<bool> g_main_open{false};

struct Request {
    std::string uri;  // raw request target, query included
    std::string body;
    bool too_large = false;
    bool target_too_long = false;
    bool headers_seen = false;  // the first call carries only the headers
};

// Every live record, so that those of requests the library drops without a
// completion call (a connection it closes while reading) are freed at exit.
std::mutex g_records_lock;
std::set<Request*> g_records;

void* on_uri(void* cls, const char* uri, struct MHD_Connection* connection) {
    (void)cls, (void)connection;
    auto* r = new Request;
    r->uri = uri ? uri : "";
    size_t fields = r->uri.find('?') == std::string::npos ? 0 : 1;
    for (char c : r->uri) fields += c == '&';
    r->target_too_long = r->uri.size() > kMaxTarget || fields > kMaxQueryFields;
    std::lock_guard<std::mutex> lock(g_records_lock);
    g_records.insert(r);
    return r;
}

void free_record(Request* r) {
    {
        std::lock_guard<std::mutex> lock(g_records_lock);
        g_records.erase(r);
    }
    delete r;
}

void on_completed(void* cls, struct MHD_Connection* connection, void** req_cls,
                  enum MHD_RequestTerminationCode code) {
    (void)cls, (void)connection, (void)code;
    free_record(static_cast<Request*>(*req_cls));
    *req_cls = nullptr;
}

MHD_Result add_header_bytes(void* cls, enum MHD_ValueKind kind, const char* key, const char* value) {
    (void)kind;
    *static_cast<size_t*>(cls) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
    return MHD_YES;
}

MHD_Result answer(struct MHD_Connection* connection, unsigned status, const char* type, void* body,
                  size_t length, enum MHD_ResponseMemoryMode mode) {
    struct MHD_Response* resp = MHD_create_response_from_buffer(length, length ? body : nullptr,
                                                                length ? mode : MHD_RESPMEM_PERSISTENT);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_Result rc = MHD_queue_response(connection, status, resp);
    MHD_destroy_response(resp);
    return rc;
}

MHD_Result answer_text(struct MHD_Connection* connection, unsigned status, const char* text) {
    return answer(connection, status, "text/plain", const_cast<char*>(text), std::strlen(text),
                  MHD_RESPMEM_PERSISTENT);
}

MHD_Result on_request(void* cls, struct MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char* upload_data, size_t* upload_data_size,
                      void** req_cls) {
    (void)cls, (void)url, (void)version;
    auto* r = static_cast<Request*>(*req_cls);
    if (r && !r->headers_seen) {
        if (r->target_too_long)
            return answer_text(connection, MHD_HTTP_URI_TOO_LONG, "request target too long");
        size_t header_bytes = 0;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, add_header_bytes, &header_bytes);
        if (header_bytes > kMaxHeaderBytes)
            return answer_text(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                               "header fields too large");
    }
    bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    bool post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
    bool ours = r && r->uri.compare(0, g_prefix.size(), g_prefix) == 0;
    std::string path = ours ? r->uri.substr(g_prefix.size()) : std::string();
    if (post && ours && path == "message") {
        if (!r->headers_seen) {
            r->headers_seen = true;
            return MHD_YES;
        }
        if (*upload_data_size) {
            if (r->body.size() + *upload_data_size > kMaxMessage)
                r->too_large = true;
            else
                r->body.append(upload_data, *upload_data_size);
            *upload_data_size = 0;
            return MHD_YES;
        }
        if (r->too_large) return answer_text(connection, MHD_HTTP_CONTENT_TOO_LARGE, "too large");
        HostWindow closed = dispatch_message(r->body.c_str());
        if (closed == kWindowMain) g_main_open.store(false);
        const char* json = closed == kWindowMain    ? "{\"close\":\"main\"}"
                           : closed == kWindowStart ? "{\"close\":\"start\"}"
                                                    : "{\"close\":null}";
        return answer(connection, MHD_HTTP_OK, "application/json", const_cast<char*>(json), std::strlen(json),
                      MHD_RESPMEM_PERSISTENT);
    }
    if (*upload_data_size) {  // a body nobody reads
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (!get || !ours) return answer_text(connection, MHD_HTTP_FORBIDDEN, "forbidden");
    ServedResponse s = serve_request(path.c_str());
    return answer(connection, MHD_HTTP_OK, s.content_type, s.body, s.length, MHD_RESPMEM_MUST_FREE);
}

void on_clipboard(void*, const char*, size_t length) {
    std::fprintf(stderr, "pagehost: clipboard %zu\n", length);
}
void on_link(void*, const char* address) { std::fprintf(stderr, "pagehost: open %s\n", address); }

bool random_token(std::string* out) {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    static const char kHex[] = "0123456789abcdef";
    out->clear();
    for (unsigned char b : bytes) {
        out->push_back(kHex[b >> 4]);
        out->push_back(kHex[b & 15]);
    }
    return true;
}

int usage() {
    std::fputs("usage: pagehost --desktop DIR --appdata DIR [--engine real|test]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* desktop = nullptr;
    const char* appdata = nullptr;
    const char* engine = "real";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--desktop") == 0)
            desktop = argv[i + 1];
        else if (std::strcmp(argv[i], "--appdata") == 0)
            appdata = argv[i + 1];
        else if (std::strcmp(argv[i], "--engine") == 0)
            engine = argv[i + 1];
        else
            return usage();
    }
    if (!desktop || !appdata || desktop[0] != '/' || appdata[0] != '/') return usage();
    if (std::strcmp(engine, "real") != 0 && std::strcmp(engine, "test") != 0) return usage();
    setenv("APPDATA", appdata, 1);
    std::string app_folder = std::string(appdata) + "/ZELVANE";
    set_platform_hooks(PlatformHooks{nullptr, on_clipboard, on_link, nullptr});
    host_start(desktop, app_folder.c_str());
    if (std::strcmp(engine, "test") == 0) {
        std::lock_guard<std::mutex> lock(job_lock);
        host().engine = test_separation;
    }

    std::string token;
    if (!random_token(&token)) return 1;
    g_prefix = "/" + token + "/";

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, on_request, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_URI_LOG_CALLBACK, on_uri,
        nullptr, MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kConnectionMemory, MHD_OPTION_END);
    if (!d) {
        std::fputs("pagehost: cannot listen\n", stderr);
        return 1;
    }
    const union MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    if (!info || !info->port) {
        MHD_stop_daemon(d);
        return 1;
    }
    std::printf("http://127.0.0.1:%u/%s/\n", static_cast<unsigned>(info->port), token.c_str());
    std::fflush(stdout);

    // The hub tick every 400 ms until standard input closes.
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int n = poll(&p, 1, 400);
        if (n > 0) {
            char buf[256];
            ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got <= 0) break;
            continue;
        }
        if (n < 0) continue;
        if (hub_tick(g_main_open.load())) {
            g_main_open.store(true);
            std::fputs("pagehost: job taken\n", stderr);
        }
    }
    MHD_stop_daemon(d);
    for (Request* r : g_records) delete r;
    g_records.clear();
    return 0;
}
