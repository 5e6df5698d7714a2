// The job runner: one separation at a time on a detached job thread with a
// 64 MiB stack, its progress, the publication of its result or error, the
// cancel and apply messages, and the release of the held job.
//
// The final state of a run is stored last (release) after everything it
// publishes; the cancel decision and the end-of-run block are mutually
// exclusive under job_lock, so a cancel either reaches the ending run (its
// result is dropped and the job released) or applies to a finished one. A
// failed run leaves the last good result of the job, with its undo history,
// in place and served (served_result) until a good run, a cancel or the
// release replaces it; "apply" then hands that result over.
#pragma once

#include <cstdint>

#include "engine/plates/separation.h"
#include "host/host_state.h"

// Starts a run for the held job unless one is running (job_lock held). The
// job thread works on h until its end-of-run block.
void start_job(HostState& h);

// The ProgressFn given to the engine (user: the HostState): stores the
// fraction and stage text.
void on_progress(void* user, double fraction, const char* stage);

// "cancel", "log?TEXT", "apply"; 1 when the main window must be closed.
// Called with job_lock held.
int handle_page_message(HostState& h, const char* text);

// The main window closed: cancels or releases the held job (job_lock held).
void cancel_job(HostState& h);

// Moves the last near-white ink plate (min channel >= 225, spread <= 20) to
// the end of the list, before a final line-art plate, and marks its name
// " (highlight)"; nothing when it is already there.
void reorder_highlight_white(PlateList& plates);
