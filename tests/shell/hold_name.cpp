// hold_name UID NAME: as the user UID (started as root), binds the abstract
// Unix-domain socket name NAME and listens on it, prints "ready" and keeps
// the name until its standard input closes. Stands for another local user
// who takes a name first. Exit 1 when the name cannot be bound.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hold_name UID NAME\n");
        return 2;
    }
    uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    if (setgid(uid) != 0 || setuid(uid) != 0) {
        std::perror("hold_name: setuid");
        return 1;
    }
    size_t n = std::strlen(argv[2]);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (n + 1 > sizeof sa.sun_path) return 2;
    std::memcpy(sa.sun_path + 1, argv[2], n);  // sun_path[0] = 0: an abstract name
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    // A name that another process on this machine has bound already (a
    // unit test squatting the same name) is taken all the same.
    bool taken = s >= 0 && (bind(s, reinterpret_cast<sockaddr*>(&sa), len) == 0 ? listen(s, 8) == 0
                                                                                : errno == EADDRINUSE);
    if (!taken) {
        std::perror("hold_name: bind");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
}
