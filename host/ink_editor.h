// Ink edits on a finished result, with undo: the main page's edit? requests
//   edit?op=color&i=I&r=R&g=G&b=B[&pms=NAME]   recolour plate I
//   edit?op=delete&i=I                          remove plate I
//   edit?op=merge&i=I&j=J                       merge plate I into plate J
//   edit?op=moveto&i=I&j=J                      move plate I to index J
//   edit?op=undo                                undo the newest edit
// The router answers every request with the status document after
// apply_edit; a refused one changes nothing. The plate list is changed in place, plates move by ownership,
// and each edit leaves one record on the undo stack. The stack keeps the 30 newest records, and fewer when
// the merges' saved coverage would pass kUndoPixelBudget bytes (the newest record always stays).
//
// The plate coverage figures (h.plate_cover) follow every change, and every
// change of plate count, order or coverage moves h.plates_generation on, so
// the preview's caches rebuild exactly when what they show changed. UI
// thread, job_lock held, only while a result is served (served_result).
#pragma once

#include <cstdint>

#include "host/host_state.h"

constexpr int32_t kUndoRecords = 30;
// Bytes of saved coverage the merge records may keep together: 16 merges of
// a 64-megapixel film.
constexpr int64_t kUndoPixelBudget = int64_t(1) << 30;

// path: the whole request path, beginning with "edit".
void apply_edit(HostState& h, const char* path);

// Keeps the kUndoRecords newest records, then drops the oldest while the
// pixel lists hold more than budget bytes; the newest record always stays.
void trim_undo_stack(UndoStack& stack, int64_t budget);
