// Whole-file helpers over the pio_* layer, shared by the job folder, the
// page router and the layer writer: one bounded text read, one exact read,
// one chunked write, and bounded path joining. Every file is opened through
// pio_open, so only regular files are read or written.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads at most capacity - 1 bytes with one read and terminates them;
// returns the bytes read, or -1 with the buffer untouched when the file
// cannot be opened.
int32_t read_text_file(const char* path, char* buffer, int32_t capacity);

// Reads exactly `length` bytes from the open file into dst, in pieces of at
// most kPioPiece; false on an early end or error.
bool read_exactly(int32_t fd, void* dst, int64_t length);

// Writes every byte to the open file, in pieces of at most kPioPiece; false
// on a short or failed write.
bool write_all(int32_t fd, const void* data, int64_t length);

// Creates or truncates the file and writes every byte; 0 only when all were
// written and the file closed, else -1.
int32_t write_whole_file(const char* path, const void* data, int64_t length);

// folder + "/" + name into out (capacity bytes); false (and "") when the
// folder is empty or the path would not fit.
bool join_path(char* out, size_t capacity, const char* folder, const char* name);

// join_path into a kJobPathCapacity buffer: false (and "") when the folder
// is empty or the path would exceed 899 bytes.
constexpr int32_t kJobPathCapacity = 900;
bool job_path(char* out, const char* folder, const char* name);
