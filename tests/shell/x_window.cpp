// x_window: what the window test asks of the X server.
//   x_window refusing-wm   acts as a window manager that refuses every
//                          request to raise or focus a window: it announces
//                          _NET_ACTIVE_WINDOW (so programs ask it instead of
//                          taking the focus themselves), leaves the focus on
//                          no window, and answers no request. It prints
//                          "ready" once announced and runs until SIGTERM,
//                          when it withdraws the announcement.
//   x_window urgent WINDOW prints 1 when the window's WM_HINTS carry the
//                          urgency hint, else 0.
//   x_window icons WINDOW  prints one line per image of the window's
//                          _NET_WM_ICON: "WxH centre=RRGGBB side=RRGGBB", the
//                          colours at (w/2, h/2) and (w*10/26, h*10/26).
//   x_window blur          leaves the keyboard focus on no window.
// Exit 0 on success, 1 on failure (no display, no such property), 2 on usage.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_term(int) { g_stop = 1; }

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

int refusing_wm(Display* d) {
    Window root = DefaultRootWindow(d);
    Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    Atom supporting = atom(d, "_NET_SUPPORTING_WM_CHECK");
    XChangeProperty(d, check, supporting, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    const char name[] = "refusing-wm";
    XChangeProperty(d, check, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), sizeof name - 1);
    Atom supported[] = {atom(d, "_NET_ACTIVE_WINDOW"), atom(d, "_NET_WM_STATE")};
    XChangeProperty(d, root, atom(d, "_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), 2);
    XChangeProperty(d, root, supporting, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    XSetInputFocus(d, None, RevertToNone, CurrentTime);
    XSync(d, False);
    std::printf("ready\n");
    std::fflush(stdout);
    std::signal(SIGTERM, on_term);
    std::signal(SIGINT, on_term);
    while (!g_stop) pause();
    XDeleteProperty(d, root, supporting);
    XDeleteProperty(d, root, atom(d, "_NET_SUPPORTED"));
    XDestroyWindow(d, check);
    XSync(d, False);
    return 0;
}

int urgent(Display* d, Window w) {
    XWMHints* hints = XGetWMHints(d, w);
    if (!hints) {
        std::printf("0\n");
        return 0;
    }
    std::printf("%d\n", (hints->flags & XUrgencyHint) ? 1 : 0);
    XFree(hints);
    return 0;
}

unsigned long rgb_at(const unsigned long* image, unsigned long width, unsigned long x, unsigned long y) {
    return image[y * width + x] & 0xffffff;
}

int icons(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, atom(d, "_NET_WM_ICON"), 0, 1L << 24, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success ||
        !data || format != 32) {
        if (data) XFree(data);
        std::fprintf(stderr, "x_window: no _NET_WM_ICON\n");
        return 1;
    }
    // Format 32 comes back as longs: width, height, then width * height ARGB.
    const unsigned long* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
        unsigned long iw = v[at], ih = v[at + 1];
        if (iw == 0 || ih == 0 || at + 2 + iw * ih > count) break;
        const unsigned long* image = v + at + 2;
        std::printf("%lux%lu centre=%06lX side=%06lX\n", iw, ih, rgb_at(image, iw, iw / 2, ih / 2),
                    rgb_at(image, iw, iw * 10 / 26, ih * 10 / 26));
        at += 2 + iw * ih;
    }
    XFree(data);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* what = argc > 1 ? argv[1] : "";
    bool with_window = std::strcmp(what, "urgent") == 0 || std::strcmp(what, "icons") == 0;
    bool alone = std::strcmp(what, "refusing-wm") == 0 || std::strcmp(what, "blur") == 0;
    if (!(with_window && argc == 3) && !(alone && argc == 2)) {
        std::fprintf(stderr, "usage: x_window refusing-wm | urgent WINDOW | icons WINDOW | blur\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x_window: no display\n");
        return 1;
    }
    int rc = 0;
    if (std::strcmp(what, "refusing-wm") == 0) {
        rc = refusing_wm(d);
    } else if (std::strcmp(what, "blur") == 0) {
        XSetInputFocus(d, None, RevertToNone, CurrentTime);
        XSync(d, False);
    } else {
        Window w = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
        rc = std::strcmp(what, "urgent") == 0 ? urgent(d, w) : icons(d, w);
    }
    XCloseDisplay(d);
    return rc;
}
