// The single-instance lock between real processes: the first binds, a second
// of the same user is told so and its "come to the front" request arrives; a
// socket file left by a dead process is taken over; a process of another
// user can neither send the request nor pass for the first.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/platform/single_instance.h"
#include "tests/host/host_test_support.h"

namespace {

// A first process in a child: holds the lock and reports, for each
// connection, whether it was a valid request ('Y' or 'N') through a pipe.
struct FirstProcess {
    pid_t pid = -1;
    int report = -1;

    bool start(const std::string& address) {
        int ready[2], rep[2];
        if (pipe(ready) != 0 || pipe(rep) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(rep[0]);
            int fd;
            char role = instance_acquire(address.c_str(), &fd) == kInstanceFirst ? 'F' : 'X';
            if (write(ready[1], &role, 1) != 1 || role != 'F') _exit(1);
            for (;;) {
                fd_set set;
                FD_ZERO(&set);
                FD_SET(fd, &set);
                if (select(fd + 1, &set, nullptr, nullptr, nullptr) <= 0) continue;
                char got = instance_take_request(fd) ? 'Y' : 'N';
                if (write(rep[1], &got, 1) != 1) _exit(1);
            }
        }
        close(ready[1]);
        close(rep[1]);
        report = rep[0];
        char role = 0;
        bool ok = read(ready[0], &role, 1) == 1 && role == 'F';
        close(ready[0]);
        return ok;
    }
    // The next report, or 0 when none comes within 5 s.
    char next_report() {
        pollfd p{report, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 5000) != 1 || read(report, &c, 1) != 1) return 0;
        return c;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (report >= 0) close(report);
        report = -1;
    }
    ~FirstProcess() { stop(); }
};

class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/inkra-instance-XXXXXX";
        dir = mkdtemp(tmpl);
        file_address = dir + "/ZELVANE.Hub";
        abstract_address = "@ZELVANE.Hub.test." + std::to_string(getpid());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir, file_address, abstract_address;
};

TEST_F(SingleInstance, SecondProcessReachesTheFirst) {
    for (const std::string& address : {file_address, abstract_address}) {
        FirstProcess first;
        ASSERT_TRUE(first.start(address)) << address;
        int fd = -1;
        EXPECT_EQ(instance_acquire(address.c_str(), &fd), kInstanceSecond) << address;
        EXPECT_EQ(fd, -1);
        // The liveness probe of acquire is no request.
        EXPECT_EQ(first.next_report(), 'N');
        EXPECT_TRUE(instance_request_front(address.c_str(), 3, 10)) << address;
        EXPECT_EQ(first.next_report(), 'Y');

        // Once the first has gone, the next process is the first.
        first.stop();
        ASSERT_EQ(instance_acquire(address.c_str(), &fd), kInstanceFirst) << address;
        EXPECT_FALSE(instance_request_front((address + "-none").c_str(), 2, 10));
        instance_release(fd, address.c_str());
        if (address[0] != '@') {
            EXPECT_FALSE(file_exists(address));
        }
    }
}

TEST_F(SingleInstance, StaleSocketFileIsTakenOver) {
    // A socket file bound by a process that is gone (nobody listens on it).
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, file_address.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(s);
    ASSERT_TRUE(file_exists(file_address));

    int fd = -1;
    ASSERT_EQ(instance_acquire(file_address.c_str(), &fd), kInstanceFirst);
    int second = -1;
    EXPECT_EQ(instance_acquire(file_address.c_str(), &second), kInstanceSecond);
    instance_release(fd, file_address.c_str());

    // Something that is not a socket in its place is never removed.
    write_file(file_address, "not a socket");
    EXPECT_EQ(instance_acquire(file_address.c_str(), &fd), kInstanceFailed);
    EXPECT_EQ(read_file(file_address), "not a socket");
}

TEST_F(SingleInstance, AnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    FirstProcess first;
    ASSERT_TRUE(first.start(abstract_address));
    pid_t child = fork();
    if (child == 0) {
        if (setuid(65534) != 0) _exit(3);
        int fd = -1;
        // The name is held by another user: no second-process road either.
        if (instance_acquire(abstract_address.c_str(), &fd) != kInstanceFailed) _exit(4);
        _exit(instance_request_front(abstract_address.c_str(), 1, 10) ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(first.next_report(), 'N');  // acquire's probe
    EXPECT_EQ(first.next_report(), 'N');  // the request itself

    // And a first process of another user does not pass for this user's.
    first.stop();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t other = fork();
    if (other == 0) {
        close(ready[0]);
        if (setuid(65534) != 0) _exit(3);
        int fd;
        char role = instance_acquire(abstract_address.c_str(), &fd) == kInstanceFirst ? 'F' : 'X';
        if (write(ready[1], &role, 1) != 1) _exit(1);
        for (;;) {
            if (instance_take_request(fd)) break;
            usleep(10000);
        }
        _exit(0);
    }
    close(ready[1]);
    char role = 0;
    ASSERT_EQ(read(ready[0], &role, 1), 1);
    close(ready[0]);
    ASSERT_EQ(role, 'F');
    int fd = -1;
    EXPECT_EQ(instance_acquire(abstract_address.c_str(), &fd), kInstanceFailed);
    EXPECT_FALSE(instance_request_front(abstract_address.c_str(), 1, 10));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST(SingleInstanceAddress, PrivateRuntimeFolderOrAbstractName) {
    char tmpl[] = "/tmp/inkra-runtime-XXXXXX";
    std::string runtime = mkdtemp(tmpl);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string old = saved ? saved : "";
    char out[108];
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_TRUE(instance_address(out, sizeof out));
    EXPECT_EQ(std::string(out), runtime + "/ZELVANE.Hub");
    // A folder others may enter is not the user's own: the abstract name.
    chmod(runtime.c_str(), 0755);
    ASSERT_TRUE(instance_address(out, sizeof out));
    EXPECT_EQ(std::string(out), "@ZELVANE.Hub." + std::to_string(geteuid()));
    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    ASSERT_TRUE(instance_address(out, sizeof out));
    EXPECT_EQ(out[0], '@');
    if (saved)
        setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtime);
}

}  // namespace
