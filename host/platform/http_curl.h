// The HTTP client over libcurl: GET over https only (redirects too, at most
// kHttpMaxRedirects of them), the peer's certificate and host name verified,
// one total time-out, the body cap enforced while it arrives. A body over the
// cap, a body cut short, a time-out or any transport error gives 0.
#pragma once

#include <cstdint>

#include "host/platform/http.h"

constexpr int32_t kHttpMaxRedirects = 3;

struct HttpClientOptions {
    // A PEM file of the only trusted authorities, or null for the system's.
    const char* ca_file;
};

// Once per process, before any thread may call http_get.
void http_global_init();

// An HttpGetFn: user is a const HttpClientOptions* or null.
int32_t http_get(void* user, const char* address, HttpBuffer* out, int32_t timeout_ms, uint64_t cap);
