#include "desktop/clipboard_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <climits>

#include "host/platform/log.h"
#include "host/text_fields.h"

void clipboard_set_text(const char* text, size_t length) {
    if (!text || length > static_cast<size_t>(INT_MAX)) return;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text, static_cast<gint>(length));
    gtk_clipboard_store(clipboard);
}

void open_link(const char* address) {
    if (!address || !(has_prefix(address, "https://") || has_prefix(address, "mailto:"))) return;
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address, nullptr, &error)) {
        log_line("tautan gagal dibuka:", error ? error->message : address);
        if (error) g_error_free(error);
    }
}
