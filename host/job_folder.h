// The host's side of the job-folder exchange with the bridge script.
//
// Layout: base = desktop + "/ZELVANE"; J = base + "/job"; film = base +
// "/Film". The bridge writes J/source.rgba (w*h*4 bytes RGBA8), J/name.txt
// and then renames J/job.tmp to J/job.txt ("w=..&h=..&tool=inkra&cm=..").
// The host claims it by renaming job.txt to taken.txt, keeps J/alive.txt
// (Unix seconds, 64-bit) fresh while it holds the job, stamps
// base/.connected, and answers with J/result.txt (through result.tmp, renamed
// last): either the cancel answer "ok=0&cancel=1\n" or the header, a "D|"
// film folder line,
// "W|" warnings and one "L|r|g|b|file|name" or "R|file|name" line per layer
// file L<n>.a. A request with an "id" field gets "&id=" + that identity at
// the end of the answer's first line, so that a bridge run takes only the
// answer to its own job.
//
// Every file the bridge wrote is outside input: it must be a regular file
// (no symbolic link, FIFO or device), the pixel file must hold every byte
// before anything is allocated for it, and the layer name is cleaned of
// control bytes and broken UTF-8. Runs on the UI thread with job_lock held.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"

// The request's pixel bound: w * h may not exceed it.
constexpr double kMaxJobPixels = 400000000.0;
// Longest job identity ("id" of the request) that the host echoes.
constexpr size_t kJobIdMax = 64;
// Longest side of the preview.
constexpr int32_t kPreviewSide = 1600;

// Sets the folders (a base of more than 599 bytes leaves them empty: no job
// folder), creates them, sets inks 12 and eff 2 in the host's settings, and
// answers an orphaned claimed job with the cancel answer.
void job_folder_init(const char* base);

// True when a job was taken (the caller then opens the main window).
bool poll_job();

// Rewrites J/alive.txt while a job is held, at most every 5 seconds.
void write_heartbeat();

// True when J/result.txt now holds the complete cancel answer.
bool write_cancel_result();

// Writes every layer file and then the success answer for the current
// result. True only when every byte of every file was written and the answer
// was renamed into place; on failure the files of this attempt are removed
// and no result.txt appears.
bool write_apply_result();

// Builds the preview (at most kPreviewSide on the long side, nearest
// neighbour) from the job pixels.
void make_preview();

// Reads at most capacity - 1 bytes with one read and terminates them;
// returns the bytes read, or -1 with the buffer untouched when the file
// cannot be opened.
int32_t read_text_file(const char* path, char* buffer, int32_t capacity);

// Creates or truncates the file and writes every byte; 0 only when all were
// written and the file closed, else -1.
int32_t write_whole_file(const char* path, const void* data, int64_t length);

// folder + "/" + name into out; false (and "") when the folder is empty or
// the path would exceed 899 bytes.
bool job_path(char* out, const char* folder, const char* name);
constexpr int32_t kJobPathCapacity = 900;

// Cleans a UTF-8 text in place: every control byte (1..31, 127) becomes a
// space, every byte of an invalid or incomplete sequence becomes "?".
void clean_utf8_text(char* text);
