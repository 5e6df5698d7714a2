// The host's side of the job-folder exchange with the bridge script.
//
// Layout: base = desktop + "/ZELVANE"; J = base + "/job"; film = base +
// "/Film". The bridge writes J/source.rgba (w*h*4 bytes RGBA8), J/name.txt
// and then renames J/job.tmp to J/job.txt ("w=..&h=..&tool=inkra&cm=..").
// The host claims it by renaming job.txt to taken.txt, keeps J/alive.txt
// (Unix seconds, 64-bit) fresh while it holds the job, stamps
// base/.connected, and answers with J/result.txt (through result.tmp,
// renamed last): either the cancel answer "ok=0&cancel=1\n" or the header, a
// "D|" film folder line, "W|" warnings and one "L|r|g|b|file|name" or
// "R|file|name" line per layer file L<n>.a. Both stamps are written as the
// answers are, through a temporary file and a rename, so that a link under
// their names is never written through. A request with an "id" field gets
// "&id=" + that identity at the end of the answer's first line, so that a
// bridge run takes only the answer to its own job.
//
// Every file the bridge wrote is outside input: it must be a regular file
// (no symbolic link, FIFO or device), the pixel file must hold every byte
// before anything is allocated for it, and the layer name is cleaned of
// control bytes and broken UTF-8. The base and job folders must be folders
// of their own, not links; an empty folder under one of the host's file
// names is removed, one that cannot be is logged. Folders that are missing
// or unfit at the start are made and checked again on every poll until they
// do. Runs on the UI thread with job_lock held.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "host/file_io.h"
#include "host/host_state.h"
#include "host/preview_image.h"
#include "host/utf8_text.h"

// The request's pixel bound: w * h may not exceed it.
constexpr double kMaxJobPixels = 400000000.0;
// Longest job identity ("id" of the request) that the host echoes.
constexpr size_t kJobIdMax = 64;
// A heartbeat is live while it is at most this many seconds old and no more
// than kHeartbeatAheadSeconds ahead of the clock: the bridge script's rule.
constexpr int64_t kHeartbeatLiveSeconds = 90;
constexpr int64_t kHeartbeatAheadSeconds = 5;

// Sets the folders (a base of more than 599 bytes leaves them empty: no job
// folder) and prepares them: creates and checks them and answers an
// orphaned claimed job (J/taken.txt without a live heartbeat in
// J/alive.txt) with the cancel answer. Folders that cannot be prepared yet
// (no desktop) are prepared by a later poll_job. The run settings are not
// touched (host_state_reset and host_start give them the host's start
// values).
void job_folder_init(HostState& h, const char* base);

// True when a job was taken (the caller then opens the main window).
bool poll_job(HostState& h);

// Rewrites J/alive.txt while a job is held, when `now` (Unix seconds) is at
// least 5 seconds after the last stamp or before it (a clock that went back).
void write_heartbeat(HostState& h, int64_t now);

// The Unix time a stamp file holds (its leading decimal digits), or 0 when
// it holds none, more than 15 digits, or cannot be read.
int64_t read_stamp(const char* path);

// True when J/result.txt now holds the complete cancel answer.
bool write_cancel_result(const HostState& h);

// Writes every layer file and then the success answer for the current
// result. True only when every byte of every file was written and the answer
// was renamed into place; on failure the files of this attempt are removed
// and no result.txt appears.
bool write_apply_result(const HostState& h);
