#include "desktop/desktop_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "desktop/clipboard_gtk.h"
#include "desktop/message_gtk.h"
#include "desktop/webview_gtk.h"
#include "host/contact_card.h"
#include "host/page_host.h"
#include "host/platform/folders.h"
#include "host/platform/http_curl.h"
#include "host/platform/log.h"
#include "host/platform/single_instance.h"
#include "host/text_fields.h"
#include "resources/embedded.h"

namespace {

struct WebWindow {
    GtkWidget* window;  // null when closed
    GtkWidget* view;
    const char* page;
};

struct WindowData {
    int width, height;
    int min_width, min_height;  // 0: none
    bool resizable;
    const char* title;
    const char* page;
};

constexpr WindowData kMainData{
    1360, 820, 1080, 640, true, "Inkra — Color Separation · Zelvane", "index.html",
};
constexpr WindowData kStartData{560, 780, 0, 0, false, "Inkra", "start.html"};
constexpr guint kTickMs = 400;
constexpr int32_t kFrontTries = 50;
constexpr int32_t kFrontDelayMs = 100;
// How long a window manager has to raise a window before the window asks
// the task bar for attention instead.
constexpr guint kRaiseCheckMs = 500;
// The icon sizes GTK asks a program to give its windows.
constexpr int kIconSizes[] = {16, 32, 48, 64, 128};

WebWindow g_main{};
WebWindow g_start{};

WebWindow* record_of(HostWindow which) {
    if (which == kWindowMain) return &g_main;
    if (which == kWindowStart) return &g_start;
    return nullptr;
}

// A window manager may refuse to raise a window (focus stealing prevention)
// and says nothing when it does. A window that is not active a moment after
// the request gets the urgency hint, so that the task bar marks it; the hint
// goes when the window becomes active (on_active_changed).
gboolean check_raised(gpointer data) {
    GtkWidget* window = static_cast<GtkWidget*>(data);
    if (window != g_main.window && window != g_start.window) return G_SOURCE_REMOVE;  // closed since
    GtkWindow* w = GTK_WINDOW(window);
    if (gtk_window_is_active(w)) {
        log_line("jendela di depan:", gtk_window_get_title(w));
    } else {
        gtk_window_set_urgency_hint(w, TRUE);
        log_line("jendela tidak bisa ke depan, ditandai:", gtk_window_get_title(w));
    }
    return G_SOURCE_REMOVE;
}

void on_active_changed(GObject* window, GParamSpec*, gpointer) {
    if (gtk_window_is_active(GTK_WINDOW(window))) gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
}

void bring_to_front(GtkWidget* window) {
    if (!window) return;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_deiconify(w);
    // Above everything for a moment, so it rises over other programs' windows.
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_keep_above(w, FALSE);
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    // The reference keeps the address from being reused by another window
    // before the check runs.
    g_timeout_add_full(G_PRIORITY_DEFAULT, kRaiseCheckMs, check_raised, g_object_ref(window), g_object_unref);
}

// Every window made after this one call shows the program's icon: the logo's
// mark (the embedded icon.svg) drawn at each size of kIconSizes.
void set_default_icon() {
    const EmbeddedResource* icon = embedded_resource("icon.svg");
    GList* list = nullptr;
    for (int size : kIconSizes) {
        GdkPixbufLoader* loader = icon ? gdk_pixbuf_loader_new_with_type("svg", nullptr) : nullptr;
        if (!loader) break;
        gdk_pixbuf_loader_set_size(loader, size, size);
        bool ok = gdk_pixbuf_loader_write(loader, icon->data, icon->len, nullptr);
        ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
        GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (pixbuf) list = g_list_append(list, g_object_ref(pixbuf));
        g_object_unref(loader);
    }
    if (list)
        gtk_window_set_default_icon_list(list);
    else
        log_line("ikon jendela tidak dapat dibuat", "");
    g_list_free_full(list, g_object_unref);
}

// Every end of the main window, whatever caused it, goes through here. A job
// still held then was neither applied nor cancelled by the page (closed by
// the user, the view died, the window could not be built), and is cancelled,
// so the bridge is never left waiting on a window that is gone.
void on_window_destroyed(GtkWidget* window, gpointer data) {
    auto* record = static_cast<WebWindow*>(data);
    if (record->window != window) return;
    *record = WebWindow{};
    if (record == &g_main) main_window_closed();
}

void close_web_window(WebWindow* record) {
    if (record && record->window) gtk_widget_destroy(record->window);
}

void open_web_window(WebWindow* record, const WindowData& data) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return;
    gtk_widget_set_name(window, "inkra-window");
    gtk_window_set_title(GTK_WINDOW(window), data.title);
    int width = data.width, height = data.height;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        if (area.width > 0 && width > area.width) width = area.width;
        if (area.height > 0 && height > area.height) height = area.height;
    }
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (!data.resizable) gtk_widget_set_size_request(window, width, height);
    gtk_window_set_resizable(GTK_WINDOW(window), data.resizable);
    if (data.min_width > 0) {
        GdkGeometry hints{};
        hints.min_width = data.min_width;
        hints.min_height = data.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    *record = WebWindow{window, nullptr, data.page};
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), record);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
    GtkWidget* view = webview_create(data.page);
    if (!view) {
        log_line("webview gagal dibuat", "");
        // The main page cannot be shown: give the job back at once.
        if (record == &g_main)
            gtk_widget_destroy(window);
        else
            gtk_widget_show_all(window);
        return;
    }
    record->view = view;
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    bring_to_front(window);
    gtk_widget_grab_focus(view);
}

// A window closes from the main loop, never inside a signal of its own view
// (a page's message, the end of the view's web process).
gboolean close_later(gpointer data) {
    close_web_window(record_of(static_cast<HostWindow>(GPOINTER_TO_INT(data))));
    return G_SOURCE_REMOVE;
}

void hook_close_window(void*, HostWindow which) { g_idle_add(close_later, GINT_TO_POINTER(which)); }

void on_view_failed(GtkWidget* view) {
    if (g_main.view == view)
        hook_close_window(nullptr, kWindowMain);
    else if (g_start.view == view)
        hook_close_window(nullptr, kWindowStart);
}
void hook_copy(void*, const char* text, size_t length) { clipboard_set_text(text, length); }
void hook_open_link(void*, const char* address) { open_link(address); }

gboolean on_tick(gpointer) {
    if (hub_tick(g_main.window != nullptr)) {
        close_web_window(&g_start);
        open_web_window(&g_main, kMainData);
        if (!g_main.window) main_window_closed();
    }
    return G_SOURCE_CONTINUE;
}

void come_to_front() {
    if (g_main.window)
        bring_to_front(g_main.window);
    else if (g_start.window)
        bring_to_front(g_start.window);
    else
        open_web_window(&g_start, kStartData);
}

gboolean on_instance_request(gint fd, GIOCondition, gpointer) {
    if (instance_take_request(fd)) come_to_front();
    return G_SOURCE_CONTINUE;
}

void executable_folder(char* out, size_t capacity) {
    out[0] = 0;
    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = 0;
    char* slash = std::strrchr(path, '/');
    if (!slash) return;
    *slash = 0;
    concat_bounded(out, capacity, path, nullptr);
}

void dark_look() {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "#inkra-window { background-color: #0D0D0D; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// Without the lock the program cannot be sure that it is the only one at the
// job folder, so it does not start; the user is told why, in a message box
// when there is a display (the log line alone would go unseen).
void tell_lock_failure(int* argc, char*** argv, const char* folder, InstanceRole role, int error) {
    char detail[1200];
    std::snprintf(detail, sizeof detail, "%s (%s)", folder,
                  role == kInstanceForeign ? "bukan folder milik pengguna ini"
                  : error                  ? std::strerror(error)
                                           : "tidak ada folder rumah");
    log_line("kunci satu proses gagal", detail);
    if (!gtk_init_check(argc, argv)) return;
    char text[1600];
    if (!folder[0])
        std::snprintf(text, sizeof text,
                      "Inkra keeps one copy running per user with a lock in your home folder, and no home "
                      "folder is known for your account.");
    else if (role == kInstanceForeign)
        std::snprintf(
            text, sizeof text,
            "Inkra keeps one copy running per user with a lock in the folder %s, and that folder is "
            "not yours alone: it belongs to another user, or it is a link or a file. Move it out of "
            "the way, then start Inkra again.",
            folder);
    else
        std::snprintf(
            text, sizeof text,
            "Inkra could not make its lock in the folder %s (%s), so it cannot be sure that it is the "
            "only copy running. Check that the folder can be written, then start Inkra again.",
            folder, std::strerror(error));
    dark_look();
    set_default_icon();
    show_error_message("Inkra cannot start", text);
}

}  // namespace

int desktop_main(int argc, char** argv) {
    bool agent = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--agent") == 0) agent = true;

    // Whatever comes, the reason goes to the log file too, so its folder is
    // made first (with its parents: a fresh account may have no ~/.config).
    char app_data[700];
    if (app_data_folder(app_data, sizeof app_data)) g_mkdir_with_parents(app_data, 0755);

    char lock_folder[1024];
    int listen_fd = -1;
    int lock_error = 0;
    InstanceRole role = instance_folder(lock_folder, sizeof lock_folder)
                            ? instance_acquire(lock_folder, &listen_fd, &lock_error)
                            : kInstanceFailed;
    if (role == kInstanceSecond) {
        if (!agent) instance_request_front(lock_folder, kFrontTries, kFrontDelayMs);
        return 0;
    }
    if (role != kInstanceFirst) {
        tell_lock_failure(&argc, &argv, lock_folder, role, lock_error);
        return 1;
    }
    // Without a display no job could ever be shown: none is claimed.
    if (!gtk_init_check(&argc, &argv)) {
        log_line("tidak ada layar, berhenti", "");
        instance_release(listen_fd, lock_folder);
        return 1;
    }

    host_start(nullptr, nullptr);
    ContactConfig contact{};
    executable_folder(contact.exe_dir, sizeof contact.exe_dir);
    concat_bounded(contact.app_data, sizeof contact.app_data, app_data, nullptr);
    contact.get = http_get;
    load_contact_card(contact);
    http_global_init();
    start_contact_services(contact);

    set_platform_hooks(PlatformHooks{hook_close_window, hook_copy, hook_open_link, nullptr});
    dark_look();
    set_default_icon();
    webview_init(contact.app_data);
    webview_set_failure_handler(on_view_failed);

    g_timeout_add(kTickMs, on_tick, nullptr);
    g_unix_fd_add(listen_fd, G_IO_IN, on_instance_request, nullptr);
    if (!agent) come_to_front();
    gtk_main();
    return 0;
}
