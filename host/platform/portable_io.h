// The host's small POSIX-style file, environment, clock and thread layer.
//
// Callers pass UTF-8 paths with forward slashes and BSD-numbered open flags
// and get small integer descriptors: 1 and 2 are standard output and error,
// 3..255 index one process-wide table of system descriptors (slots claimed by
// compare-exchange, so threads may open and close files without a lock), and
// -1 reports failure. Every file opened here must be a regular file: the
// final path component is never followed through a symbolic link, a FIFO or
// device is refused without blocking, so outside files cannot redirect or
// stall a read or write.
#pragma once

#include <cstdint>

// Open flags (BSD bit values). Without kPioWrite the file is opened for
// reading and the other bits are ignored.
constexpr int32_t kPioWrite = 0x1;
constexpr int32_t kPioAppend = 0x8;
constexpr int32_t kPioCreate = 0x200;
constexpr int32_t kPioTruncate = 0x400;
constexpr int32_t kPioWriteWhole = kPioWrite | kPioCreate | kPioTruncate;  // 0x601
constexpr int32_t kPioLogAppend = kPioWrite | kPioAppend | kPioCreate;     // 0x209

// Largest piece one pio_read/pio_write call moves in the callers' loops.
constexpr int64_t kPioPiece = 0x40000000;

int32_t pio_open(const char* path, int32_t flags, int32_t mode = 0644);
int32_t pio_read(int32_t fd, void* buffer, int32_t count);
int32_t pio_write(int32_t fd, const void* buffer, int32_t count);
int32_t pio_close(int32_t fd);
int32_t pio_unlink(const char* path);
int32_t pio_mkdir(const char* path, int32_t mode = 0755);
int32_t pio_rename(const char* old_path, const char* new_path);
// Removes a file, link or empty directory; 0 also when nothing is there, -1
// when something stays (a directory that is not empty, no right to remove).
int32_t pio_remove_entry(const char* path);
// True when the path itself is a directory, not a symbolic link to one.
bool pio_is_real_directory(const char* path);
int32_t pio_getpid();

// Size in bytes of an open regular file, or -1.
int64_t pio_file_size(int32_t fd);

// The variable's value, or null when unset, empty or 1024 bytes or longer.
// The text lives in one of eight rotating buffers: it stays valid until
// eight later calls (of any thread) have been made.
const char* pio_getenv(const char* name);

// Unix seconds (low 32 bits), also stored through out when given.
int32_t pio_time(int32_t* out);

// Unix seconds in 64 bits, for the stamps that must stay right after 2038.
int64_t pio_time64();
// Replaces the clock of pio_time64 (tests only; null restores the system's).
void pio_set_clock64(int64_t (*clock)());

struct PioTimeval {
    int32_t seconds;
    int32_t microseconds;
};
int32_t pio_gettimeofday(PioTimeval* tv, void* ignored);

struct PioThreadAttr {
    uint64_t stack_size;  // 0: the system default
};
using PioThread = uint64_t;
using PioThreadFn = void (*)(void* arg);

int32_t pio_thread_attr_init(PioThreadAttr* attr);
int32_t pio_thread_attr_set_stack(PioThreadAttr* attr, uint64_t size);
int32_t noop_ok(PioThreadAttr* attr);
// 0 with the handle stored, 1 on failure.
int32_t pio_thread_create(PioThread* out, const PioThreadAttr* attr, PioThreadFn fn, void* arg);
int32_t pio_thread_detach(PioThread handle);
