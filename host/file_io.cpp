/*
 * Wraps the pio_* calls into bounded or complete transfers and builds the paths they open. The
 * exact read and write loops cut long lengths into pieces and carry on after a partial transfer,
 * so only an error or a zero count ends them early.
 */
#include "host/file_io.h"

#include <cstring>

#include "host/platform/portable_io.h"

int32_t read_text_file(const char* path, char* buffer, int32_t capacity) {
    int32_t fd = pio_open(path, 0);
    if (fd < 0) return -1;
    int32_t n = capacity > 1 ? pio_read(fd, buffer, capacity - 1) : 0;
    // A failed read on an opened file counts as empty, so -1 means only that the open failed.
    if (n < 0) n = 0;
    if (capacity > 0) buffer[n] = 0;
    pio_close(fd);
    return n;
}

bool read_exactly(int32_t fd, void* dst, int64_t length) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    int64_t done = 0;
    while (done < length) {
        int64_t piece = length - done < kPioPiece ? length - done : kPioPiece;
        int32_t n = pio_read(fd, d + done, static_cast<int32_t>(piece));
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

bool write_all(int32_t fd, const void* data, int64_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    int64_t done = 0;
    while (done < length) {
        int64_t piece = length - done < kPioPiece ? length - done : kPioPiece;
        int32_t w = pio_write(fd, p + done, static_cast<int32_t>(piece));
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

int32_t write_whole_file(const char* path, const void* data, int64_t length) {
    int32_t fd = pio_open(path, kPioWriteWhole, 0644);
    if (fd < 0) return -1;
    bool ok = write_all(fd, data, length);
    // The file is closed after a failed write too, and a failed close turns success into failure,
    // since a late write error can surface there.
    if (pio_close(fd) != 0) ok = false;
    return ok ? 0 : -1;
}

bool join_path(char* out, size_t capacity, const char* folder, const char* name) {
    out[0] = 0;
    size_t b = std::strlen(folder), n = std::strlen(name);
    // Folder, slash, name and terminator must fit: "/tmp" and "a.txt" need 4 + 1 + 5 + 1 = 11
    // bytes.
    if (!b || b + 1 + n + 1 > capacity) return false;
    std::memcpy(out, folder, b);
    out[b] = '/';
    std::memcpy(out + b + 1, name, n + 1);
    return true;
}

bool job_path(char* out, const char* folder, const char* name) {
    return join_path(out, kJobPathCapacity, folder, name);
}
