/*
 * Lets one process per user own a Unix socket address and lets later ones ask it to come to the
 * front. The address is worked out first; acquiring it then either yields a listening socket or
 * finds a running owner by connecting. A second process sends a short request, which the first
 * accepts, checks and answers. Both sides compare the peer's user with their own before trusting
 * the exchange. The owner releases the socket at the end.
 */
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
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr char kRequest[] = "front";
constexpr char kAnswer[] = "ok";
constexpr int kReadTimeoutMs = 500;

// Builds the address and its exact length. "@abc" becomes a NUL plus "abc" with 4 name bytes
// counted, while "/a/b" counts 5 with its terminator. The size check leaves room for that
// terminator.
bool make_sockaddr(const char* address, sockaddr_un* sa, socklen_t* len) {
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    size_t n = std::strlen(address);
    if (n == 0 || n >= sizeof sa->sun_path) return false;
    std::memcpy(sa->sun_path, address, n);
    // An abstract name starts with a NUL byte and has no terminator.
    if (address[0] == '@') sa->sun_path[0] = 0;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (address[0] == '@' ? 0 : 1));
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
int try_connect(const char* address, int* out) {
    sockaddr_un sa;
    socklen_t len;
    if (!make_sockaddr(address, &sa, &len)) return EINVAL;
    int fd = new_socket();
    if (fd < 0) return errno;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        // Saved first, because close may change errno.
        int e = errno;
        close(fd);
        return e;
    }
    *out = fd;
    return 0;
}

// Binds and listens; 0 or the errno.
int try_bind(const char* address, int* out) {
    sockaddr_un sa;
    socklen_t len;
    if (!make_sockaddr(address, &sa, &len)) return EINVAL;
    int fd = new_socket();
    if (fd < 0) return errno;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 8) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    // A client may vanish between the readiness notice and the accept; a non-blocking listener
    // then returns at once instead of stalling its caller.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    *out = fd;
    return 0;
}

bool runtime_dir_is_private(const char* dir) {
    struct stat st {};
    if (!dir || dir[0] != '/' || lstat(dir, &st) != 0) return false;
    // Mode 0700 passes and 0750 fails, since any group or other bit disqualifies the folder.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

// Uses a socket file in a private runtime folder, else an abstract name carrying the user id,
// which keeps users apart. A result that would be cut short is refused, as it could name a
// different address.
bool instance_address(char* out, size_t capacity) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    int n;
    if (runtime_dir_is_private(dir))
        n = std::snprintf(out, capacity, "%s/ZELVANE.Hub", dir);
    else
        n = std::snprintf(out, capacity, "@ZELVANE.Hub.%u", static_cast<unsigned>(geteuid()));
    if (n < 0 || static_cast<size_t>(n) >= capacity ||
        static_cast<size_t>(n) >= sizeof(sockaddr_un::sun_path)) {
        if (capacity) out[0] = 0;
        return false;
    }
    return true;
}

// Binding comes first because the system lets just one process succeed. Only when the address is
// in use does a connection tell a live owner from a leftover file, and an owner of another user
// counts as failure. On any result but kInstanceFirst, listen_fd stays -1.
InstanceRole instance_acquire(const char* address, int* listen_fd) {
    *listen_fd = -1;
    int e = try_bind(address, listen_fd);
    if (e == 0) return kInstanceFirst;
    if (e != EADDRINUSE) return kInstanceFailed;
    int fd;
    e = try_connect(address, &fd);
    if (e == 0) {
        bool same = peer_is_same_user(fd);
        close(fd);
        return same ? kInstanceSecond : kInstanceFailed;
    }
    // Nobody listens: a file left by a process that died. Only file
    // addresses get here (an abstract name goes with its last socket).
    if (address[0] == '@' || e != ECONNREFUSED) return kInstanceFailed;
    char lock_path[sizeof(sockaddr_un::sun_path) + 8];
    std::snprintf(lock_path, sizeof lock_path, "%s.lock", address);
    int lock = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return kInstanceFailed;
    InstanceRole role = kInstanceFailed;
    // The lock makes processes that found the same leftover file replace it one at a time; without
    // it, one could unlink the socket another had just bound.
    if (flock(lock, LOCK_EX) == 0) {
        // Another process may have taken over while this one waited.
        if (try_connect(address, &fd) == 0) {
            role = peer_is_same_user(fd) ? kInstanceSecond : kInstanceFailed;
            close(fd);
        } else {
            struct stat st {};
            // Only a socket of this user is removed. Anything else stays, the bind below fails and
            // so does the role.
            if (lstat(address, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) unlink(address);
            if (try_bind(address, listen_fd) == 0) role = kInstanceFirst;
        }
    }
    close(lock);
    return role;
}

// Only failed connections are retried, with a pause between attempts but none after the last: 3
// tries mean 2 pauses. Once connected, the outcome is final.
bool instance_request_front(const char* address, int32_t tries, int32_t delay_ms) {
    for (int32_t i = 0; i < tries; ++i) {
        int fd;
        if (try_connect(address, &fd) == 0) {
            bool ok = false;
            if (peer_is_same_user(fd) && send_all(fd, kRequest)) {
                // Ending the sending side lets the owner see the end of the request at once; the 5
                // bytes do not fill its buffer, so it would otherwise wait out its time limit.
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

// The file is removed even when listen_fd is negative, so only the process that owns the address
// may pass it here. An abstract name needs no removal.
void instance_release(int listen_fd, const char* address) {
    if (listen_fd >= 0) close(listen_fd);
    if (address && address[0] && address[0] != '@') unlink(address);
}
