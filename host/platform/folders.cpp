#include "host/platform/folders.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/platform/portable_io.h"

extern char** environ;

namespace {

// An absolute path that is not the root, without trailing slashes, copied
// with an optional suffix. False (and "") when it does not qualify or fit.
bool take_folder(const char* base, const char* suffix, char* out, size_t capacity) {
    if (capacity) out[0] = 0;
    if (!base || base[0] != '/') return false;
    size_t n = std::strlen(base);
    while (n > 1 && base[n - 1] == '/') --n;
    if (n <= 1) return false;
    size_t s = suffix ? std::strlen(suffix) : 0;
    if (n + s + 1 > capacity) return false;
    std::memcpy(out, base, n);
    if (s) std::memcpy(out + n, suffix, s);
    out[n + s] = 0;
    return true;
}

// Runs `xdg-user-dir DESKTOP` without a shell and takes its first line.
bool xdg_user_dir_desktop(char* out, size_t capacity) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char arg0[] = "xdg-user-dir";
    char arg1[] = "DESKTOP";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "xdg-user-dir", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[1024];
    size_t len = 0;
    if (rc == 0) {
        ssize_t n;
        while (len < sizeof buf - 1 && (n = read(fds[0], buf + len, sizeof buf - 1 - len)) > 0)
            len += static_cast<size_t>(n);
        int status;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) len = 0;
    }
    close(fds[0]);
    buf[len] = 0;
    char* nl = std::strchr(buf, '\n');
    if (nl) *nl = 0;
    // The tool prints the home folder when no desktop is configured: that is
    // no desktop, so the caller falls back to ~/Desktop.
    const char* home = pio_getenv("HOME");
    if (home && std::strcmp(home, buf) == 0) return false;
    return take_folder(buf, nullptr, out, capacity);
}

}  // namespace

bool app_data_root(char* out, size_t capacity) {
    if (take_folder(pio_getenv("APPDATA"), nullptr, out, capacity)) return true;
    if (take_folder(pio_getenv("XDG_CONFIG_HOME"), nullptr, out, capacity)) return true;
    return take_folder(pio_getenv("HOME"), "/.config", out, capacity);
}

bool app_data_folder(char* out, size_t capacity) {
    char root[1024];
    if (!app_data_root(root, sizeof root)) {
        if (capacity) out[0] = 0;
        return false;
    }
    return take_folder(root, "/ZELVANE", out, capacity);
}

bool home_folder(char* out, size_t capacity) {
    if (take_folder(pio_getenv("HOME"), nullptr, out, capacity)) return true;
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    return take_folder(found->pw_dir, nullptr, out, capacity);
}

bool desktop_folder(char* out, size_t capacity) {
    if (take_folder(pio_getenv("XDG_DESKTOP_DIR"), nullptr, out, capacity)) return true;
    if (xdg_user_dir_desktop(out, capacity)) return true;
    return take_folder(pio_getenv("HOME"), "/Desktop", out, capacity);
}
