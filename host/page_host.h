// What a web view and the desktop shell call: the answers to page requests,
// the page messages, and the hub's 400 ms tick. The platform's own actions
// (closing a window, the clipboard, opening a link) are hooks the shell
// supplies; every entry takes job_lock itself.
#pragma once

#include <cstddef>
#include <cstdint>

enum HostWindow : int32_t { kWindowNone = 0, kWindowMain = 1, kWindowStart = 2 };

struct PlatformHooks {
    void (*close_window)(void* user, HostWindow which);
    void (*copy_to_clipboard)(void* user, const char* text, size_t length);
    // Only https:// and mailto: addresses reach it.
    void (*open_link)(void* user, const char* address);
    void* user;
};

// Hooks may be null (each action is then skipped). Set before any message.
void set_platform_hooks(const PlatformHooks& hooks);

// Start-up of the portable core: the application-data folder (created),
// the desktop base folder + job folder (job_folder_init), the start log
// line. Null folders are resolved from the environment (platform/folders.h).
// The run settings start at their defaults.
void host_start(const char* desktop, const char* app_data);

struct ServedResponse {
    const char* content_type;  // static text
    uint8_t* body;             // malloc'd copy, free() it; null when length 0
    size_t length;
};

// The answer to a page request: "update" and "contact" here, else the
// router. path has no leading "/".
ServedResponse serve_request(const char* path);

// A message posted by a page; returns the window it asked to close (the
// close_window hook has then been called too).
HostWindow dispatch_message(const char* text);

// The hub tick: the heartbeat, then, while no main window is open, the job
// poll. True when a job was taken (the shell then closes the start window
// and opens the main window).
bool hub_tick(bool main_window_open);

// The main window was closed by the user: the held job is cancelled.
void main_window_closed();
