#include "host/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/platform/folders.h"

namespace {

constexpr char kFolderName[] = "/.ZELVANE";
constexpr char kSocketName[] = "ZELVANE.Hub";
constexpr char kLockName[] = "ZELVANE.Hub.lock";
constexpr char kRequest[] = "front";
constexpr char kAnswer[] = "ok";
constexpr int kReadTimeoutMs = 500;

// Opens the lock folder, making it first when make is set, and checks it on
// the descriptor: a folder (not a link) of this user's, with no access for
// group or others (taken away when it had some). -1 with *role
// kInstanceForeign when it is not the user's, else kInstanceFailed with the
// errno in *error.
int open_folder(const char* folder, bool make, InstanceRole* role, int* error) {
    *role = kInstanceFailed;
    *error = 0;
    if (!folder || folder[0] != '/') {
        *error = EINVAL;
        return -1;
    }
    if (make && mkdir(folder, 0700) != 0 && errno != EEXIST) {
        *error = errno;
        return -1;
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        if (errno == ENOTDIR || errno == ELOOP) *role = kInstanceForeign;  // a file or a link
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = errno;
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        *role = kInstanceForeign;
    } else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        *error = errno;
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

// The socket's address inside the open folder.
bool make_sockaddr(int dir, sockaddr_un* sa, socklen_t* len) {
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    int n = std::snprintf(sa->sun_path, sizeof sa->sun_path, "/proc/self/fd/%d/%s", dir, kSocketName);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof sa->sun_path) return false;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
    return true;
}

int new_socket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// The kernel recorded these credentials when the connection was made, so they do not depend on
// anything the peer sends.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid();
}

// Waits up to timeout_ms for data and reads what has come, terminated.
ssize_t read_with_timeout(int fd, char* buffer, size_t capacity, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    size_t got = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (got + 1 < capacity) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int elapsed =
            static_cast<int>((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (elapsed >= timeout_ms) break;
        // Only the remaining time is waited: with a limit of 500 ms and 120 ms gone, 380 ms. A
        // peer that sends byte by byte thus cannot extend the total.
        int r = poll(&p, 1, timeout_ms - elapsed);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = recv(fd, buffer + got, capacity - 1 - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    buffer[got] = 0;
    return static_cast<ssize_t>(got);
}

bool send_all(int fd, const char* text) {
    size_t n = std::strlen(text);
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        ssize_t w = send(fd, text, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        text += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// 0: connected (fd returned through out), else the errno of the attempt.
int try_connect(int dir, int* out) {
    sockaddr_un sa;
    socklen_t len;
    if (!make_sockaddr(dir, &sa, &len)) return ENAMETOOLONG;
    int fd = new_socket();
    if (fd < 0) return errno;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    *out = fd;
    return 0;
}

// Binds and listens; 0 or the errno.
int try_bind(int dir, int* out) {
    sockaddr_un sa;
    socklen_t len;
    if (!make_sockaddr(dir, &sa, &len)) return ENAMETOOLONG;
    int fd = new_socket();
    if (fd < 0) return errno;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 8) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    *out = fd;
    return 0;
}

// The second-process road: someone listens. Only a process of this user
// counts (in a folder nobody else can enter, only root could be another).
InstanceRole role_of_listener(int fd, int* error) {
    bool same = peer_is_same_user(fd);
    close(fd);
    if (same) return kInstanceSecond;
    *error = EACCES;
    return kInstanceFailed;
}

InstanceRole acquire_in(int dir, int* listen_fd, int* error) {
    int e = try_bind(dir, listen_fd);
    if (e == 0) return kInstanceFirst;
    *error = e;
    if (e != EADDRINUSE) return kInstanceFailed;
    int fd;
    e = try_connect(dir, &fd);
    if (e == 0) return role_of_listener(fd, error);
    *error = e;
    if (e != ECONNREFUSED) return kInstanceFailed;
    // Nobody listens: a socket left by a process that died.
    int lock = openat(dir, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
        *error = errno;
        return kInstanceFailed;
    }
    InstanceRole role = kInstanceFailed;
    if (flock(lock, LOCK_EX) != 0) {
        *error = errno;
    } else if (try_connect(dir, &fd) == 0) {
        // Another process took over while this one waited.
        role = role_of_listener(fd, error);
    } else {
        // Only a socket of this user's is removed, never anything else.
        struct stat st {};
        if (fstatat(dir, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == geteuid())
            unlinkat(dir, kSocketName, 0);
        e = try_bind(dir, listen_fd);
        *error = e;
        if (e == 0) role = kInstanceFirst;
    }
    close(lock);
    return role;
}

}  // namespace

bool instance_folder(char* out, size_t capacity) {
    char home[1024];
    int n = home_folder(home, sizeof home) ? std::snprintf(out, capacity, "%s%s", home, kFolderName) : -1;
    if (n < 0 || static_cast<size_t>(n) >= capacity) {
        if (capacity) out[0] = 0;
        return false;
    }
    return true;
}

InstanceRole instance_acquire(const char* folder, int* listen_fd, int* error) {
    int ignored;
    if (!error) error = &ignored;
    *listen_fd = -1;
    InstanceRole role;
    int dir = open_folder(folder, true, &role, error);
    if (dir < 0) return role;
    role = acquire_in(dir, listen_fd, error);
    close(dir);
    return role;
}

bool instance_request_front(const char* folder, int32_t tries, int32_t delay_ms) {
    for (int32_t i = 0; i < tries; ++i) {
        InstanceRole role;
        int error;
        int dir = open_folder(folder, false, &role, &error);
        int fd = -1;
        bool connected = dir >= 0 && try_connect(dir, &fd) == 0;
        if (dir >= 0) close(dir);
        if (connected) {
            bool ok = false;
            if (peer_is_same_user(fd) && send_all(fd, kRequest)) {
                shutdown(fd, SHUT_WR);
                char answer[8];
                ok = read_with_timeout(fd, answer, sizeof answer, 5000) > 0 &&
                     std::strcmp(answer, kAnswer) == 0;
            }
            close(fd);
            return ok;
        }
        if (i + 1 < tries) usleep(static_cast<useconds_t>(delay_ms) * 1000);
    }
    return false;
}

// The answer goes out before the caller acts on the result, so it confirms receipt of the request
// and not that a window has come forward.
bool instance_take_request(int listen_fd) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    bool front = false;
    if (peer_is_same_user(fd)) {
        char request[16];
        read_with_timeout(fd, request, sizeof request, kReadTimeoutMs);
        front = std::strcmp(request, kRequest) == 0;
        if (front) send_all(fd, kAnswer);
    }
    close(fd);
    return front;
}

void instance_release(int listen_fd, const char* folder) {
    // The name goes before the socket closes, so that a process starting
    // meanwhile binds a socket of its own rather than lose it to this unlink.
    if (listen_fd < 0) return;
    InstanceRole role;
    int error;
    int dir = open_folder(folder, false, &role, &error);
    if (dir >= 0) {
        unlinkat(dir, kSocketName, 0);
        close(dir);
    }
    close(listen_fd);
}
