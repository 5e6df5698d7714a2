/*
 * Connects the desktop shell and its web views to the portable core. Page addresses arrive through
 * serve_request, page messages through dispatch_message and the timer through hub_tick; host_start
 * has to come first, as it sets up the settings and job folder they use. Work on the shared
 * HostState runs under job_lock, which the router and job runner expect to be held already.
 * Window, clipboard and link actions go back out through g_hooks, which no lock guards.
 */
#include "host/page_host.h"

#include <cstdlib>
#include <cstring>

#include "host/contact_card.h"
#include "host/host_state.h"
#include "host/job_folder.h"
#include "host/job_runner.h"
#include "host/page_router.h"
#include "host/platform/folders.h"
#include "host/platform/log.h"
#include "host/platform/portable_io.h"
#include "host/run_settings.h"
#include "host/text_fields.h"
#include "resources/embedded.h"

namespace {

PlatformHooks g_hooks{};

// The embedded bridge script that "copyscript" puts on the clipboard.
constexpr char kBridgeScript[] = "bridge.js";

// The caller gets its own bytes because a routed body can point into HostState, where the next
// request may overwrite it.
ServedResponse copy_answer(const char* type, const void* body, uint64_t length) {
    ServedResponse r{type, nullptr, 0};
    if (length == 0) return r;
    r.body = static_cast<uint8_t*>(checked_malloc(static_cast<size_t>(length)));
    std::memcpy(r.body, body, static_cast<size_t>(length));
    r.length = static_cast<size_t>(length);
    return r;
}

// An address the system opener gets must be one token: no control byte,
// no white space (which an opener or a mail client could split or read as
// a further header).
bool plain_address(const char* address) {
    // Bytes are compared unsigned: 0xC3, which can start a UTF-8 letter, counts as 195 and passes,
    // where a signed char would make it -61 and refuse it.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(address); *p; ++p)
        if (*p <= ' ' || *p == 127) return false;
    return true;
}

void close_window(HostWindow which) {
    if (g_hooks.close_window) g_hooks.close_window(g_hooks.user, which);
}

}  // namespace

void set_platform_hooks(const PlatformHooks& hooks) { g_hooks = hooks; }

void host_start(const char* desktop, const char* app_data) {
    std::lock_guard<std::mutex> lock(job_lock);
    HostState& h = host();
    init_host_run_settings(&h.settings);
    char folder[1024];
    if (app_data) {
        concat_bounded(folder, sizeof folder, app_data, nullptr);
        pio_mkdir(folder, 0755);
    } else if (app_data_folder(folder, sizeof folder)) {
        pio_mkdir(folder, 0755);
    }
    char desk[1024];
    char base[1024];
    base[0] = 0;
    if (desktop)
        concat_bounded(desk, sizeof desk, desktop, nullptr);
    else
        desktop_folder(desk, sizeof desk);
    // Without a desktop folder, base stays empty instead of becoming /ZELVANE at the root of the
    // file system.
    if (desk[0]) concat_bounded(base, sizeof base, desk, "/ZELVANE");
    job_folder_init(h, base);
    log_line("Inkra 1.0 Linux mulai, folder", h.base_dir);
}

ServedResponse serve_request(const char* path) {
    if (!path) path = "";
    if (has_prefix(path, "update")) {
        std::lock_guard<std::mutex> lock(version_lock);
        const char* record = version_record();
        return copy_answer("application/json", record, std::strlen(record));
    }
    if (has_prefix(path, "contact"))
        return copy_answer("application/json", contact_card(), std::strlen(contact_card()));
    // The lock outlives the return expression, so the body is copied before the job thread or
    // another request can change it.
    std::lock_guard<std::mutex> lock(job_lock);
    ApiResponse out{};
    route_page_request(host(), &out, path);
    return copy_answer(out.content_type, out.body, out.length);
}

HostWindow dispatch_message(const char* text) {
    if (!text) return kWindowNone;
    if (has_prefix(text, "closestart")) {
        close_window(kWindowStart);
        return kWindowStart;
    }
    if (has_prefix(text, "openurl?")) {
        const char* address = text + 8;
        if ((has_prefix(address, "https://") || has_prefix(address, "mailto:")) && plain_address(address) &&
            g_hooks.open_link)
            g_hooks.open_link(g_hooks.user, address);
        return kWindowNone;
    }
    if (has_prefix(text, "copyscript")) {
        const EmbeddedResource* r = embedded_resource(kBridgeScript);
        if (r && g_hooks.copy_to_clipboard)
            g_hooks.copy_to_clipboard(g_hooks.user, reinterpret_cast<const char*>(r->data), r->len);
        return kWindowNone;
    }
    int close;
    {
        // The lock ends before close_window is called: a hook that destroys the window at once
        // would re-enter through main_window_closed, which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(job_lock);
        close = handle_page_message(host(), text);
    }
    if (!close) return kWindowNone;
    close_window(kWindowMain);
    return kWindowMain;
}

bool hub_tick(bool main_window_open) {
    std::lock_guard<std::mutex> lock(job_lock);
    HostState& h = host();
    write_heartbeat(h, pio_time64());
    // The order of the test matters: with a main window open, poll_job is not called, so no second
    // job is taken.
    return !main_window_open && poll_job(h);
}

void main_window_closed() {
    std::lock_guard<std::mutex> lock(job_lock);
    // After an apply or cancel message the job is no longer held, and cancel_job returns without
    // writing a second answer.
    cancel_job(host());
}
