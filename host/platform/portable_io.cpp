/*
 * Wraps system files, environment, clocks and threads behind small integers and plain results. An
 * opened file gets a slot in a shared atomic table; reads, writes and size queries translate the
 * slot back to the system descriptor, and closing empties it. Environment values are copied into
 * shared rotating buffers, and the 64-bit clock can be swapped through an atomic pointer. Thread
 * start data travels on the heap from the creator to the new thread.
 */
#include "host/platform/portable_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int32_t kSlots = 256;
constexpr int32_t kFirstSlot = 3;
constexpr size_t kPathMax = 1023;  // bytes, without the terminator

// Slot value: system descriptor + 1, so that 0 marks a free slot.
std::atomic<int32_t> g_slots[kSlots];

bool path_ok(const char* path) {
    if (!path || !path[0]) return false;
    return std::strlen(path) <= kPathMax;
}

// A slot holding 8 means system descriptor 7; a free slot holds 0 and so gives -1, the same result
// as a number out of range. Descriptor 0 is refused, so standard input cannot be reached through
// this layer.
int system_fd(int32_t fd) {
    if (fd == 1) return STDOUT_FILENO;
    if (fd == 2) return STDERR_FILENO;
    if (fd < kFirstSlot || fd >= kSlots) return -1;
    return g_slots[fd].load(std::memory_order_acquire) - 1;
}

// Carries the function and its argument through the single pointer pthread_create passes on. It
// lives on the heap because the creator may return before the new thread reads it.
struct ThreadStart {
    PioThreadFn fn;
    void* arg;
};

void* thread_entry(void* p) {
    // Copied and freed before the call, so nothing is leaked even if the function ends the thread
    // itself.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    std::free(p);
    start.fn(start.arg);
    return nullptr;
}

constexpr int32_t kEnvBuffers = 8;
constexpr size_t kEnvBytes = 1024;
char g_env[kEnvBuffers][kEnvBytes];
std::atomic<uint32_t> g_env_counter{0};

}  // namespace

int32_t pio_open(const char* path, int32_t flags, int32_t mode) {
    (void)mode;
    if (!path_ok(path)) return -1;
    // O_NONBLOCK keeps a FIFO from stalling the open; O_NOFOLLOW refuses a
    // symbolic link as the last component. Both are harmless for regular
    // files, which are the only kind accepted below.
    int oflags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // For example, kPioLogAppend (0x209) becomes O_WRONLY, O_APPEND and O_CREAT. Truncate creates
    // a missing file even without kPioCreate, and without either bit a missing file is an error.
    if (flags & kPioWrite) {
        oflags |= (flags & kPioAppend) ? (O_WRONLY | O_APPEND) : O_WRONLY;
        if (flags & kPioTruncate)
            oflags |= O_CREAT | O_TRUNC;
        else if (flags & kPioCreate)
            oflags |= O_CREAT;
    } else {
        oflags |= O_RDONLY;
    }
    // Truncation is deferred until the file is known to be regular: a
    // device or FIFO must not be touched at all.
    bool truncate = (oflags & O_TRUNC) != 0;
    oflags &= ~O_TRUNC;
    // New files get 0644 less the process umask, whatever mode the caller passed.
    int sfd = ::open(path, oflags, 0644);
    if (sfd < 0) return -1;
    struct stat st;
    if (::fstat(sfd, &st) != 0 || !S_ISREG(st.st_mode) || (truncate && ::ftruncate(sfd, 0) != 0)) {
        ::close(sfd);
        return -1;
    }
    // Non-blocking mode was wanted for the open only; later reads and writes use the descriptor in
    // its ordinary mode.
    int fl = ::fcntl(sfd, F_GETFL);
    if (fl >= 0) ::fcntl(sfd, F_SETFL, fl & ~O_NONBLOCK);
    for (int32_t i = kFirstSlot; i < kSlots; ++i) {
        // Must be reset for each slot, because a failed exchange overwrites it with the value
        // found there.
        int32_t expected = 0;
        if (g_slots[i].compare_exchange_strong(expected, sfd + 1, std::memory_order_acq_rel)) return i;
    }
    ::close(sfd);
    // All 253 slots are taken; the system descriptor has been closed, so nothing leaks.
    return -1;
}

int32_t pio_read(int32_t fd, void* buffer, int32_t count) {
    int sfd = system_fd(fd);
    if (sfd < 0 || count < 0) return -1;
    ssize_t n;
    // Only an interrupted call is repeated. A short count goes back to the caller, who has to loop
    // for the rest; 0 means end of file.
    do {
        n = ::read(sfd, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t pio_write(int32_t fd, const void* buffer, int32_t count) {
    int sfd = system_fd(fd);
    if (sfd < 0 || count < 0) return -1;
    ssize_t n;
    do {
        n = ::write(sfd, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t pio_close(int32_t fd) {
    if (fd < kFirstSlot || fd >= kSlots) return -1;
    // The exchange empties the slot before the system close, so of two threads closing the same
    // descriptor one gets the value and the other gets -1. Closing first would leave the slot
    // naming a number the system may already have given to another file.
    int32_t v = g_slots[fd].exchange(0, std::memory_order_acq_rel);
    if (v == 0) return -1;
    ::close(v - 1);
    return 0;
}

int64_t pio_file_size(int32_t fd) {
    int sfd = system_fd(fd);
    if (sfd < 0) return -1;
    struct stat st;
    if (::fstat(sfd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

int32_t pio_unlink(const char* path) {
    if (!path_ok(path)) return -1;
    return ::unlink(path) == 0 ? 0 : -1;
}

int32_t pio_mkdir(const char* path, int32_t mode) {
    (void)mode;
    if (!path_ok(path)) return -1;
    return ::mkdir(path, 0755) == 0 ? 0 : -1;
}

int32_t pio_rename(const char* old_path, const char* new_path) {
    if (!path_ok(old_path) || !path_ok(new_path)) return -1;
    return ::rename(old_path, new_path) == 0 ? 0 : -1;
}

int32_t pio_remove_entry(const char* path) {
    if (!path_ok(path)) return -1;
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory is unlinked and its target stays.
    if (::lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(path) : ::unlink(path);
    // ENOENT here means something else removed the entry after the check, which still leaves the
    // wanted result.
    return rc == 0 || errno == ENOENT ? 0 : -1;
}

bool pio_is_real_directory(const char* path) {
    struct stat st;
    return path_ok(path) && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int32_t pio_getpid() { return static_cast<int32_t>(::getpid()); }

const char* pio_getenv(const char* name) {
    // Each call takes a turn, even one that returns null, so failed look-ups also age earlier
    // results. The counter's wrap at 2^32 keeps the rotation in step because 8 divides it.
    uint32_t index = (g_env_counter.fetch_add(1, std::memory_order_relaxed) + 1) % kEnvBuffers;
    if (!name || std::strlen(name) >= 128) return nullptr;
    const char* v = std::getenv(name);
    if (!v || !v[0]) return nullptr;
    size_t n = std::strlen(v);
    if (n >= kEnvBytes) return nullptr;
    std::memcpy(g_env[index], v, n + 1);
    return g_env[index];
}

int32_t pio_time(int32_t* out) {
    int32_t t = static_cast<int32_t>(static_cast<int64_t>(std::time(nullptr)));
    if (out) *out = t;
    return t;
}

namespace {
std::atomic<int64_t (*)()> g_clock64{nullptr};
}

int64_t pio_time64() {
    // The acquire load pairs with the release store in pio_set_clock64, so what was written before
    // a clock was installed is visible when it runs.
    int64_t (*clock)() = g_clock64.load(std::memory_order_acquire);
    return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

void pio_set_clock64(int64_t (*clock)()) { g_clock64.store(clock, std::memory_order_release); }

int32_t pio_gettimeofday(PioTimeval* tv, void* ignored) {
    (void)ignored;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->seconds = static_cast<int32_t>(static_cast<int64_t>(ts.tv_sec));
    // Rounds down: 1,999 ns becomes 1 microsecond.
    tv->microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
    return 0;
}

int32_t pio_thread_attr_init(PioThreadAttr* attr) {
    attr->stack_size = 0;
    return 0;
}

int32_t pio_thread_attr_set_stack(PioThreadAttr* attr, uint64_t size) {
    attr->stack_size = size;
    return 0;
}

int32_t noop_ok(PioThreadAttr* attr) {
    (void)attr;
    return 0;
}

// The start block belongs to this function until pthread_create succeeds, then to thread_entry.
// Each failure path therefore frees it here, and the success path must not touch it again.
int32_t pio_thread_create(PioThread* out, const PioThreadAttr* attr, PioThreadFn fn, void* arg) {
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (!start) return 1;
    start->fn = fn;
    start->arg = arg;
    pthread_attr_t pattr;
    if (pthread_attr_init(&pattr) != 0) {
        std::free(start);
        return 1;
    }
    // The stack is reserved address space; pages are committed on use.
    uint64_t stack = attr ? attr->stack_size : 0;
    // A size the system rejects, such as one below its minimum, fails the creation instead of
    // falling back to the default; 0 leaves the default in place.
    if (stack > 0 && pthread_attr_setstacksize(&pattr, static_cast<size_t>(stack)) != 0) {
        pthread_attr_destroy(&pattr);
        std::free(start);
        return 1;
    }
    pthread_t t;
    int rc = pthread_create(&t, &pattr, thread_entry, start);
    pthread_attr_destroy(&pattr);
    if (rc != 0) {
        std::free(start);
        return 1;
    }
    // The handle is stored as a 64-bit integer, so a wider pthread_t must stop the build.
    static_assert(sizeof(pthread_t) <= sizeof(PioThread));
    *out = static_cast<PioThread>(t);
    return 0;
}

int32_t pio_thread_detach(PioThread handle) {
    pthread_detach(static_cast<pthread_t>(handle));
    return 0;
}
