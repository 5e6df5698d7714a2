/*
 * Performs one blocking GET per call on its own libcurl handle. The transfer hands body pieces to
 * a callback that appends them to the caller's buffer under the cap, and the status is read only
 * once the whole transfer has succeeded.
 */
#include "host/platform/http_curl.h"

#include <curl/curl.h>

namespace {

constexpr char kUserAgent[] = "ZELVANE/1.0 (Linux)";

struct Sink {
    HttpBuffer* out;
    uint64_t cap;
};

// A refused piece leaves the earlier ones in the buffer, so out can hold part of a body although
// http_get returns 0.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // Returning less than n stops the transfer with a write error.
    return http_buffer_append(sink->out, data, n, sink->cap) ? n : 0;
}

}  // namespace

void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

int32_t http_get(void* user, const char* address, HttpBuffer* out, int32_t timeout_ms, uint64_t cap) {
    const auto* options = static_cast<const HttpClientOptions*>(user);
    int32_t status = 0;
    CURL* curl = curl_easy_init();
    if (curl) {
        Sink sink{out, cap};
        curl_easy_setopt(curl, CURLOPT_URL, address);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(kHttpMaxRedirects));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options && options->ca_file) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, options->ca_file);
            // Clearing the directory too keeps a default certificate directory from adding
            // authorities to those in the given file.
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name look-ups
        curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        // A body that ends before its announced length is CURLE_PARTIAL_FILE,
        // so only a complete response reaches CURLE_OK.
        if (curl_easy_perform(curl) == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            status = static_cast<int32_t>(code);
        }
        curl_easy_cleanup(curl);
    }
    // Runs on the failure paths too, even when no handle could be made, so the caller can read out
    // as text whatever the status.
    http_buffer_terminate(out);
    return status;
}
