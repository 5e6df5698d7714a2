#include "host/platform/log.h"

#include <cstring>
#include <mutex>

#include "host/platform/folders.h"
#include "host/platform/portable_io.h"

namespace {

char g_log_path[1024];
std::once_flag g_log_once;

// Pieces are small here (a line of text), so one write per piece suffices
// unless the system writes less.
void write_raw(int32_t fd, const char* text, size_t n) {
    while (n > 0) {
        int32_t w = pio_write(fd, text, static_cast<int32_t>(n > 4096 ? 4096 : n));
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// Messages and details carry outside text (request fields, page reports):
// a control byte would break the one-line-per-event form or forge a line,
// so each is written as a blank.
void write_text(int32_t fd, const char* text) {
    if (!text) return;
    char buf[256];
    size_t n = 0;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        buf[n++] = c < 32 || c == 127 ? ' ' : static_cast<char>(c);
        if (n == sizeof buf) {
            write_raw(fd, buf, n);
            n = 0;
        }
    }
    write_raw(fd, buf, n);
}

void write_body(int32_t fd, const char* message, const char* detail) {
    write_text(fd, message);
    if (detail) {
        write_text(fd, " ");
        write_text(fd, detail);
    }
    write_raw(fd, "\n", 1);
}

void build_path() {
    char folder[1024];
    g_log_path[0] = 0;
    // Without an application-data folder the lines reach standard error only.
    if (!app_data_folder(folder, sizeof folder)) return;
    size_t n = std::strlen(folder);
    static const char kName[] = "/ZELVANE.log";
    if (n + sizeof kName > sizeof g_log_path) return;
    std::memcpy(g_log_path, folder, n);
    std::memcpy(g_log_path + n, kName, sizeof kName);
}

}  // namespace

void log_line(const char* message, const char* detail) {
    std::call_once(g_log_once, build_path);
    int32_t fd = g_log_path[0] ? pio_open(g_log_path, kPioLogAppend, 0644) : -1;
    write_raw(2, "zelvane: ", 9);
    write_body(2, message, detail);
    if (fd < 0) return;
    char pid[16];
    int32_t p = pio_getpid();
    int len = 0;
    char digits[12];
    do {
        digits[len++] = static_cast<char>('0' + p % 10);
        p /= 10;
    } while (p > 0 && len < 11);
    pid[0] = '[';
    for (int i = 0; i < len; ++i) pid[1 + i] = digits[len - 1 - i];
    pid[1 + len] = ']';
    pid[2 + len] = ' ';
    pid[3 + len] = 0;
    write_raw(fd, pid, std::strlen(pid));
    write_body(fd, message, detail);
    pio_close(fd);
}
