// The portable file layer, its descriptor table, the environment buffers and
// the log line format.
#include "host/platform/portable_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "host/platform/folders.h"
#include "host/platform/free_memory.h"
#include "host/platform/log.h"
#include "tests/host/host_test_support.h"

namespace {

// Adds nothing to the base fixture, whose root folder the tests use for their files.
class PortableIoTest : public HostTest {};

TEST_F(PortableIoTest, OpenFlagsBehaveAsTheirBsdBits) {
    std::string f = root + "/a.txt";
    EXPECT_EQ(pio_open(f.c_str(), 0), -1);  // reading a missing file
    int32_t fd = pio_open(f.c_str(), kPioWrite | kPioCreate);
    // Descriptors start at 3, leaving 0 to 2 unused by the table.
    ASSERT_GE(fd, 3);
    EXPECT_EQ(pio_write(fd, "hello", 5), 5);
    EXPECT_EQ(pio_close(fd), 0);
    fd = pio_open(f.c_str(), kPioWrite | kPioCreate);  // no truncate: overwrite in place
    EXPECT_EQ(pio_write(fd, "J", 1), 1);
    pio_close(fd);
    EXPECT_EQ(read_file(f), "Jello");
    // Append mode places the byte after the existing five, whereas the open before it wrote from
    // the start of the file.
    fd = pio_open(f.c_str(), kPioLogAppend);
    EXPECT_EQ(pio_write(fd, "!", 1), 1);
    pio_close(fd);
    EXPECT_EQ(read_file(f), "Jello!");
    fd = pio_open(f.c_str(), 0);
    char buf[16];
    // A read may return less than was asked for: 6 bytes here, the whole file. The next one
    // returns 0 for the end of the file, which is distinct from -1 for an error.
    EXPECT_EQ(pio_read(fd, buf, 16), 6);
    EXPECT_EQ(pio_read(fd, buf, 16), 0);
    EXPECT_EQ(pio_write(fd, "x", 1), -1);  // opened for reading
    pio_close(fd);
    // Opening with kPioWriteWhole empties the file by itself, with no write needed.
    fd = pio_open(f.c_str(), kPioWriteWhole);
    pio_close(fd);
    EXPECT_EQ(read_file(f), "");
    fd = pio_open((root + "//a.txt").c_str(), 0);  // slashes stay slashes
    EXPECT_GE(fd, 3);
    pio_close(fd);
}

// Descriptors run from 3 to 255, which makes 255 - 3 + 1 = 253 slots.
TEST_F(PortableIoTest, DescriptorTableHas253Slots) {
    std::string f = root + "/t";
    write_file(f, "x");
    std::vector<int32_t> fds;
    for (int i = 0; i < 253; ++i) {
        int32_t fd = pio_open(f.c_str(), 0);
        // Stopping at the first failure keeps -1 out of the list, so the size check below reports
        // how many opens succeeded.
        if (fd < 0) break;
        fds.push_back(fd);
    }
    EXPECT_EQ(fds.size(), 253u);
    EXPECT_EQ(fds.front(), 3);
    EXPECT_EQ(fds.back(), 255);
    EXPECT_EQ(pio_open(f.c_str(), 0), -1);  // the 254th
    EXPECT_EQ(pio_close(100), 0);
    EXPECT_EQ(pio_open(f.c_str(), 0), 100);  // the lowest free slot
    // The reopened 100 has the same number as the one closed above, so this loop frees it too and
    // leaves the table empty.
    for (int32_t fd : fds) pio_close(fd);
    // Covers the reserved numbers, both sides of the valid range, and a slot that has already been
    // closed.
    for (int32_t fd : {0, 1, 2, 256, -1, 100}) EXPECT_EQ(pio_close(fd), -1) << fd;
    // Descriptor 7 was closed by the loop above, so the read fails on the descriptor.
    EXPECT_EQ(pio_read(7, nullptr, 0), -1);
}

TEST_F(PortableIoTest, FilesAndFolders) {
    std::string d = root + "/dir";
    EXPECT_EQ(pio_mkdir(d.c_str(), 0755), 0);
    EXPECT_EQ(pio_mkdir(d.c_str(), 0755), -1);  // exists
    write_file(d + "/a", "1");
    write_file(d + "/b", "2");
    EXPECT_EQ(pio_rename((d + "/a").c_str(), (d + "/b").c_str()), 0);  // replaces
    EXPECT_EQ(read_file(d + "/b"), "1");
    EXPECT_EQ(pio_unlink((d + "/b").c_str()), 0);
    EXPECT_EQ(pio_unlink((d + "/b").c_str()), -1);
    // An absolute path of 1024 characters must be refused even in a mode that would create the
    // file.
    std::string long_path(1024, 'a');
    long_path[0] = '/';
    EXPECT_EQ(pio_open(long_path.c_str(), kPioWriteWhole), -1);
    // A device is never opened, for reading or writing.
    EXPECT_EQ(pio_open("/dev/null", 0), -1);
    EXPECT_EQ(pio_open("/dev/null", kPioWriteWhole), -1);
}

TEST(PortableEnv, RotatingBuffersAndTime) {
    setenv("INKRA_T", "v1", 1);
    setenv("INKRA_EMPTY", "", 1);
    EXPECT_EQ(pio_getenv("INKRA_UNSET_X"), nullptr);
    // A variable that is set but empty reads as null, just like one that is not set.
    EXPECT_EQ(pio_getenv("INKRA_EMPTY"), nullptr);
    const char* first = pio_getenv("INKRA_T");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "v1");
    // The first call and these seven use eight different buffers. A returned pointer therefore
    // keeps its text for seven further successful calls, and a caller who needs it longer must
    // copy it.
    for (int i = 0; i < 7; ++i) EXPECT_NE(pio_getenv("INKRA_T"), first);
    EXPECT_EQ(pio_getenv("INKRA_T"), first);  // the ninth call reuses the first buffer
    setenv("INKRA_T", std::string(1024, 'x').c_str(), 1);
    // A value of 1024 characters gives null instead of a shortened text.
    EXPECT_EQ(pio_getenv("INKRA_T"), nullptr);
    int32_t t = 0;
    EXPECT_EQ(pio_time(&t), t);
    // One second of difference is allowed because the clock may tick between the two readings.
    EXPECT_LE(std::labs(t - static_cast<long>(time(nullptr))), 1);
    PioTimeval tv;
    EXPECT_EQ(pio_gettimeofday(&tv, nullptr), 0);
    EXPECT_GE(tv.microseconds, 0);
    EXPECT_LT(tv.microseconds, 1000000);
}

TEST(PortableThread, StartsWithTheRequestedStack) {
    // Static, because the thread body is a lambda without captures, as its conversion to a plain
    // function pointer requires.
    static std::atomic<size_t> seen{0};
    PioThreadAttr attr;
    pio_thread_attr_init(&attr);
    // Zero stands for no requested size.
    EXPECT_EQ(attr.stack_size, 0u);
    // 0x4000000 is 67108864 bytes, or 64 MiB.
    pio_thread_attr_set_stack(&attr, 0x4000000);
    PioThread t;
    ASSERT_EQ(pio_thread_create(
                  &t, &attr,
                  [](void*) {
                      pthread_attr_t a;
                      size_t size = 0;
                      // Asks the running thread for its actual attributes, not those it was
                      // created with. If the query fails, size stays 0 and the final check fails.
                      if (pthread_getattr_np(pthread_self(), &a) == 0) {
                          pthread_attr_getstacksize(&a, &size);
                          pthread_attr_destroy(&a);
                      }
                      seen.store(size);
                  },
                  nullptr),
              0);
    // The join must come before the load: it guarantees that the thread has stored its stack size.
    EXPECT_EQ(pthread_join(static_cast<pthread_t>(t), nullptr), 0);
    // The system may give more stack than was asked for, so only the lower bound is checked.
    EXPECT_GE(seen.load(), 0x4000000u);
    EXPECT_EQ(noop_ok(&attr), 0);
}

TEST(Log, LineFormatsOnStandardErrorAndInTheFile) {
    std::string file = app_data_dir() + "/ZELVANE.log";
    testing::internal::CaptureStderr();
    log_line("x", "");
    // A null detail drops the space after the tag, while an empty one keeps it, in both outputs.
    log_line("y", nullptr);
    log_line("job diterima:", "image");
    // Line breaks inside the detail become spaces, so one call stays one line and text from
    // elsewhere cannot pass for a separate entry.
    log_line("ui:", "ERROR line\n[1] forged\r");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "zelvane: x \nzelvane: y\nzelvane: job diterima: image\nzelvane: ui: ERROR line [1] forged \n");
    // Lines in the file begin with the process number in brackets, where standard error has the
    // program name.
    std::string pid = "[";
    pid += std::to_string(getpid());
    pid += "] ";
    std::string log = read_file(file);
    // Searches instead of comparing the whole file, which may already hold other lines. The four
    // lines must still follow one another directly.
    EXPECT_NE(log.find(pid + "x \n" + pid + "y\n" + pid + "job diterima: image\n" + pid +
                       "ui: ERROR line [1] forged \n"),
              std::string::npos);
}

TEST(Folders, EnvironmentSubstitutesAndNeverTheRoot) {
    char out[1024];
    const char* saved = std::getenv("XDG_DESKTOP_DIR");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    std::string keep = saved ? saved : "";
    setenv("XDG_DESKTOP_DIR", "/tmp/desk/", 1);
    EXPECT_TRUE(desktop_folder(out, sizeof out));
    // The trailing slash is removed.
    EXPECT_STREQ(out, "/tmp/desk");
    // The root or a relative path is never a desktop: the next source is used.
    setenv("XDG_DESKTOP_DIR", "/", 1);
    ASSERT_TRUE(desktop_folder(out, sizeof out));
    EXPECT_STRNE(out, "/");
    EXPECT_EQ(out[0], '/');
    setenv("XDG_DESKTOP_DIR", keep.c_str(), 1);
    EXPECT_TRUE(app_data_folder(out, sizeof out));
    EXPECT_EQ(std::string(out), app_data_dir());
    char tiny[8];
    // When the path does not fit, the result is false with an empty string, not a truncated path
    // that could name another folder.
    EXPECT_FALSE(app_data_folder(tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "");
}

// The free memory is the kernel's MemAvailable, bounded by the room left
// under the control groups' limits (their inactive file pages count as
// room), the group's own and every one above it; groups without a limit
// and other controllers do not count.
TEST_F(PortableIoTest, FreeMemoryIsMemAvailableWithinTheGroupLimits) {
    struct File {
        // Relative to the folder of the case, where "cg" takes the place of the control group
        // mount.
        const char* path;
        const char* text;
    };
    struct Case {
        const char* what;
        const char* cgroup;  // /proc/self/cgroup
        std::vector<File> files;
        int64_t want;
    };
    // The product is 4194304000, beyond a signed 32-bit int, hence the LL.
    const int64_t avail = 4096000LL * 1024;  // MemAvailable: 4096000 kB
    // Room in a group is its limit less its usage, with inactive file pages given back: 1000000000
    // - (700000000 - 200000000) = 500000000. In the parent case the group has 900000000 left but
    // its parent only 50000000, and the smaller wins. In the v1 case the box gives 2000000000 -
    // (1500000000 - 100000000) = 600000000; counting the cpu entry, with its limit of 1, would
    // spoil that. Usage above the limit gives 0, not a negative number.
    const std::vector<Case> cases = {
        {"no groups", "", {}, avail},
        {"v2, no limit", "0::/user.slice/app\n", {{"cg/user.slice/app/memory.max", "max\n"}}, avail},
        {"v2, the group's own limit, less its working set",
         "0::/user.slice/app\n",
         {{"cg/user.slice/app/memory.max", "1000000000\n"},
          {"cg/user.slice/app/memory.current", "700000000\n"},
          {"cg/user.slice/app/memory.stat", "anon 5\ninactive_file 200000000\nactive_file 9\n"}},
         500000000},
        {"v2, a parent's limit is the tighter",
         "0::/user.slice/app\n",
         {{"cg/user.slice/app/memory.max", "1000000000\n"},
          {"cg/user.slice/app/memory.current", "100000000\n"},
          {"cg/user.slice/memory.max", "300000000\n"},
          {"cg/user.slice/memory.current", "250000000\n"}},
         50000000},
        {"v1 memory controller; no limit reads as a huge number",
         "4:memory:/box\n3:cpu:/box\n",
         {{"cg/memory/box/memory.limit_in_bytes", "2000000000\n"},
          {"cg/memory/box/memory.usage_in_bytes", "1500000000\n"},
          {"cg/memory/box/memory.stat", "cache 1\ntotal_inactive_file 100000000\n"},
          {"cg/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"cg/memory/memory.usage_in_bytes", "8000000000\n"},
          {"cg/cpu/box/memory.limit_in_bytes", "1\n"}},
         600000000},
        {"a group over its limit has no room",
         "0::/full\n",
         {{"cg/full/memory.max", "100\n"}, {"cg/full/memory.current", "200\n"}},
         0},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A fresh folder for each case, so that limits written for an earlier one cannot affect
        // it.
        const std::string dir = root + "/mem" + std::to_string(i++);
        std::filesystem::create_directories(dir + "/proc/self");
        // MemFree is set to 1 kB so that reading the wrong field would give a plainly different
        // result.
        write_file(dir + "/proc/meminfo",
                   "MemTotal:       8192000 kB\nMemFree: 1 kB\nMemAvailable:   4096000 kB\n");
        write_file(dir + "/proc/self/cgroup", c.cgroup);
        for (const File& f : c.files) {
            const std::string path = dir + "/" + f.path;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            write_file(path, f.text);
        }
        EXPECT_EQ(pio_free_memory_at((dir + "/proc").c_str(), (dir + "/cg").c_str()), c.want) << c.what;
    }
    // Without a readable meminfo the answer is -1, kept apart from 0, which means that no room is
    // left.
    EXPECT_EQ(pio_free_memory_at((root + "/nowhere").c_str(), root.c_str()), -1);
    EXPECT_GT(pio_free_memory(), 0);  // this machine's own figure
}

}  // namespace
