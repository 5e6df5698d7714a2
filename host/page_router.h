// The answers to the pages' requests under the program's own origin: the two
// embedded pages, the job's preview pixels, the info/status/setup JSON
// documents and the run? endpoint. Documents have no white space and a fixed
// member order; they are written into the host's one reusable JSON buffer.
// Called with job_lock held.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "host/host_state.h"
#include "host/text_fields.h"  // append_json_string

struct ApiResponse {
    const char* content_type;  // static text
    const uint8_t* body;       // not owned; valid until the next request
    uint64_t length;
};

// path: the rest of the address after the origin, query included, no
// leading "/". Always fills out; unknown paths get "?" as text/plain.
void route_page_request(HostState& h, ApiResponse* out, const char* path);

void write_info_json(HostState& h, ApiResponse* out);
// state, progress, stage; "error" in the error state; "seconds" and
// "result" whenever a result is served: in the done state and, after a
// failed re-run, beside the error (the last good result).
void write_status_json(HostState& h, ApiResponse* out);
void write_setup_json(HostState& h, ApiResponse* out);
