// The embedded browser: one web context for the process, and one view per
// window showing a page of the program's own origin.
//
// The origin is the scheme "zelvane" with the host "app" (ORIGIN below),
// registered secure and CORS-enabled and answered from memory by
// serve_request with the router's content type, "Cache-Control: no-store"
// and a Content-Security-Policy that admits only the origin itself (plus
// data: for fonts and images, inline style and script). A view never leaves
// the origin: navigation elsewhere and new windows are refused, there is no
// context menu, no developer tools and no zoom. Pages post their messages
// to window.webkit.messageHandlers.vane; each string goes to
// dispatch_message. GTK main thread only.
#pragma once

#include <gtk/gtk.h>

constexpr char kPageOrigin[] = "zelvane://app/";

// The context, its data folders under app_data (localStorage lasts from
// one start to the next) and the scheme. Once, before any view.
void webview_init(const char* app_data);

// Called when a view's web process ends (it crashed or was killed): the
// view is dead and its window should go.
using WebviewFailedFn = void (*)(GtkWidget* view);
void webview_set_failure_handler(WebviewFailedFn fn);

// A new view that loads kPageOrigin + page; null when none can be made.
GtkWidget* webview_create(const char* page);
