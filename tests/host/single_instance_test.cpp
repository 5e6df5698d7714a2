// The single-instance lock between real processes: the first binds, a second
// of the same user is told so and its "come to the front" request arrives,
// whatever else either process's environment says; a socket left by a dead
// process is taken over; the lock folder is the user's alone; a process of
// another user can neither take the lock first, nor reach it, nor pass for
// the first.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "host/platform/single_instance.h"
#include "tests/host/host_test_support.h"

namespace {

constexpr uid_t kNobody = 65534;

// The lock folder this process would use.
std::string own_instance_folder() {
    char out[1024];
    return instance_folder(out, sizeof out) ? std::string(out) : std::string();
}

// A process in a child: prepare() runs first (its environment, its user),
// then it takes the lock in folder (or in its own instance_folder when
// folder is empty) and reports, for each connection, whether it was a
// valid request ('Y' or 'N') through a pipe.
struct FirstProcess {
    pid_t pid = -1;
    int report = -1;

    bool start(const std::string& folder, const std::function<void()>& prepare = {}) {
        int ready[2], rep[2];
        if (pipe(ready) != 0 || pipe(rep) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(rep[0]);
            if (prepare) prepare();
            std::string where = folder.empty() ? own_instance_folder() : folder;
            int fd;
            char role = instance_acquire(where.c_str(), &fd) == kInstanceFirst ? 'F' : 'X';
            if (write(ready[1], &role, 1) != 1 || role != 'F') _exit(1);
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, -1) <= 0) continue;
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

// Runs body in a child process and returns its exit code (-1 when it did
// not exit normally).
int in_child(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void become_nobody() {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
}

// A process of the other user that binds the abstract name and keeps it;
// its pid, or -1.
pid_t hold_abstract_name_as_nobody(const std::string& name) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        become_nobody();
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        // A name already bound is taken all the same: another test on this
        // machine that squats the same name must not fail this one.
        bool taken =
            bind(s, reinterpret_cast<sockaddr*>(&sa), len) == 0 ? listen(s, 8) == 0 : errno == EADDRINUSE;
        char ok = taken ? 'R' : 'X';
        if (write(ready[1], &ok, 1) != 1 || ok != 'R') _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    bool held = read(ready[0], &ok, 1) == 1 && ok == 'R';
    close(ready[0]);
    if (held) return pid;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/inkra-instance-XXXXXX";
        home = mkdtemp(tmpl);
        folder = home + "/.ZELVANE";
    }
    void TearDown() override { std::filesystem::remove_all(home); }
    mode_t mode_of(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::string home, folder;
};

TEST_F(SingleInstance, SecondProcessReachesTheFirst) {
    FirstProcess first;
    ASSERT_TRUE(first.start(folder));
    int fd = -1;
    EXPECT_EQ(instance_acquire(folder.c_str(), &fd), kInstanceSecond);
    EXPECT_EQ(fd, -1);
    // The liveness probe of acquire is no request.
    EXPECT_EQ(first.next_report(), 'N');
    EXPECT_TRUE(instance_request_front(folder.c_str(), 3, 10));
    EXPECT_EQ(first.next_report(), 'Y');

    // Once the first has gone, the next process is the first.
    first.stop();
    ASSERT_EQ(instance_acquire(folder.c_str(), &fd), kInstanceFirst);
    EXPECT_FALSE(instance_request_front((home + "/none").c_str(), 2, 10));
    instance_release(fd, folder.c_str());
    EXPECT_FALSE(file_exists(folder + "/ZELVANE.Hub"));
}

// Two real processes of the user, started with different environments (a
// desktop session with its private runtime folder and a terminal without
// one, each with folders of its own), meet at the same lock: the second is
// told so, and its request reaches the first. Only the home names the place.
TEST_F(SingleInstance, TwoStartsWithDifferentEnvironmentsMeet) {
    const std::string runtime = home + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const std::string h = home;
    FirstProcess session;
    ASSERT_TRUE(session.start("", [&] {
        setenv("HOME", h.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("APPDATA", (h + "/session-appdata").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (h + "/session-config").c_str(), 1);
        setenv("XDG_DESKTOP_DIR", (h + "/Desktop").c_str(), 1);
    }));
    int code = in_child([&] {
        setenv("HOME", h.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("APPDATA");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DESKTOP_DIR");
        std::string where = own_instance_folder();
        int fd = -1;
        if (instance_acquire(where.c_str(), &fd) != kInstanceSecond) return 4;
        return instance_request_front(where.c_str(), 3, 10) ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(session.next_report(), 'N');  // the probe
    EXPECT_EQ(session.next_report(), 'Y');  // the request
    EXPECT_TRUE(std::filesystem::is_socket(folder + "/ZELVANE.Hub"));
    EXPECT_FALSE(file_exists(runtime + "/ZELVANE.Hub"));
}

TEST(SingleInstanceFolder, TheHomeElseTheAccountsHome) {
    const char* saved = std::getenv("HOME");
    std::string old = saved ? saved : "";
    setenv("HOME", "/somewhere/home", 1);
    EXPECT_EQ(own_instance_folder(), "/somewhere/home/.ZELVANE");
    passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    for (const char* unusable : {"", "relative/home", "/"}) {
        setenv("HOME", unusable, 1);
        EXPECT_EQ(own_instance_folder(), std::string(account->pw_dir) + "/.ZELVANE") << unusable;
    }
    unsetenv("HOME");
    EXPECT_EQ(own_instance_folder(), std::string(account->pw_dir) + "/.ZELVANE");
    if (saved) setenv("HOME", old.c_str(), 1);
}

TEST_F(SingleInstance, StaleSocketFileIsTakenOver) {
    // A socket file bound by a process that is gone (nobody listens on it).
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string socket_file = folder + "/ZELVANE.Hub";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, socket_file.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(s);
    ASSERT_TRUE(file_exists(socket_file));

    int fd = -1;
    ASSERT_EQ(instance_acquire(folder.c_str(), &fd), kInstanceFirst);
    int second = -1;
    EXPECT_EQ(instance_acquire(folder.c_str(), &second), kInstanceSecond);
    instance_release(fd, folder.c_str());

    // Something that is not a socket in its place is never removed.
    write_file(socket_file, "not a socket");
    int error = 0;
    EXPECT_EQ(instance_acquire(folder.c_str(), &fd, &error), kInstanceFailed);
    EXPECT_EQ(error, EADDRINUSE);
    EXPECT_EQ(read_file(socket_file), "not a socket");
}

// The folder is made for the user alone; one that others may enter is
// closed to them; a link or a file in its place is refused and left as it
// is, and nothing is made where a link points.
TEST_F(SingleInstance, TheLockFolderIsTheUsersAlone) {
    const std::string elsewhere = home + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    struct {
        const char* name;
        std::function<void()> place;  // what is at the folder's path first
        InstanceRole role;
    } cases[] = {
        {"missing", [] {}, kInstanceFirst},
        {"open to others", [&] { std::filesystem::create_directory(folder), chmod(folder.c_str(), 0777); },
         kInstanceFirst},
        {"no writing for the user",
         [&] { std::filesystem::create_directory(folder), chmod(folder.c_str(), 0500); }, kInstanceFirst},
        {"link to a folder", [&] { std::filesystem::create_directory_symlink(elsewhere, folder); },
         kInstanceForeign},
        {"file", [&] { write_file(folder, "a file"); }, kInstanceForeign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        c.place();
        int fd = -1;
        EXPECT_EQ(instance_acquire(folder.c_str(), &fd), c.role);
        if (c.role == kInstanceFirst) {
            EXPECT_EQ(mode_of(folder), 0700u);
            EXPECT_TRUE(std::filesystem::is_socket(folder + "/ZELVANE.Hub"));
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_FALSE(instance_request_front(folder.c_str(), 1, 10));
        }
        instance_release(fd, folder.c_str());
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(read_file(folder), "a file");
}

// A name that any user could bind (the per-uid abstract name) taken first by
// another user keeps nobody from the lock; the folder's socket is out of the
// other user's reach; and a folder of another user's in its place is
// refused, never used, even when a process of that user listens in it.
TEST_F(SingleInstance, AnotherUserCanNeitherTakeNorReachTheLock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);  // the other user may pass through the home

    pid_t squatter = hold_abstract_name_as_nobody("ZELVANE.Hub." + std::to_string(geteuid()));
    ASSERT_GT(squatter, 0);
    // This user, started without a runtime folder, still takes the lock.
    const std::string h = home;
    int code = in_child([&] {
        setenv("HOME", h.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        std::string where = own_instance_folder();
        int fd = -1;
        if (instance_acquire(where.c_str(), &fd) != kInstanceFirst) return 4;
        instance_release(fd, where.c_str());
        return 0;
    });
    EXPECT_EQ(code, 0);
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);

    // The other user cannot enter the folder: no lock, no request.
    FirstProcess first;
    ASSERT_TRUE(first.start(folder));
    code = in_child([&] {
        become_nobody();
        int fd = -1, error = 0;
        if (instance_acquire(folder.c_str(), &fd, &error) != kInstanceFailed || error != EACCES) return 4;
        return instance_request_front(folder.c_str(), 1, 10) ? 5 : 0;
    });
    EXPECT_EQ(code, 0);
    // Nothing of the other user's came through: the first report is this
    // user's request.
    EXPECT_TRUE(instance_request_front(folder.c_str(), 1, 10));
    EXPECT_EQ(first.next_report(), 'Y');
    first.stop();

    // The folder made by the other user, open to all or not, with the
    // other user's first process in it: refused.
    for (mode_t mode : {0700, 0777}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove_all(folder);
        ASSERT_EQ(mkdir(folder.c_str(), mode), 0);
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
        ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
        FirstProcess other;
        ASSERT_TRUE(other.start(folder, become_nobody));
        int fd = -1;
        EXPECT_EQ(instance_acquire(folder.c_str(), &fd), kInstanceForeign);
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(instance_request_front(folder.c_str(), 1, 10));
        // The other user's socket was neither taken over nor replaced.
        struct stat st {};
        ASSERT_EQ(lstat((folder + "/ZELVANE.Hub").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, kNobody);
        other.stop();
    }
}

}  // namespace
