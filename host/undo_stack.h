// The undo records of ink edits on the current result, and the plate-list
// operations the editor and its undo share.
//
// A record owns its saved plate's arrays and its two pixel lists; moving a
// record or a plate moves that ownership and leaves the source's arrays
// empty, so no coverage array is ever copied by a move, delete or undo.
//
// A merge keeps the target's coverage from before the merge in one of two
// forms, whichever is smaller: sparse (the raised film pixels, ascending, in
// changed_pixels and their old bytes in old_values: 5 bytes per raised
// pixel) or dense (changed_pixels empty, old_values the whole old coverage:
// 1 byte per film pixel). A merge record therefore never holds more than one
// byte per film pixel beyond the plate it saves.
#pragma once

#include <cstdint>

#include "engine/core/grow_array.h"
#include "engine/plates/separation.h"

enum EditType : int32_t { kEditColour = 1, kEditDelete = 3, kEditMerge = 4, kEditMove = 5 };

struct EditUndoRecord {
    int32_t type;  // EditType
    int32_t i;
    int32_t j;
    int32_t old_r, old_g, old_b;
    char old_name[96];
    Plate saved_plate;
    GrowArray<int32_t> changed_pixels;
    GrowArray<uint8_t> old_values;
    uint8_t dense;         // merge: old_values is the target's whole old coverage
    int64_t saved_cover;   // delete, merge: coverage figure of the saved plate
    int64_t target_cover;  // merge: the target's coverage figure before the merge
};

using UndoStack = GrowArray<EditUndoRecord>;

// Frees the record's four arrays.
void undo_record_free(EditUndoRecord* record);

// Frees every record and sets the length to 0 (the storage stays).
void clear_undo_stack(UndoStack* stack);

// dst takes src's fields and arrays (dst's own arrays are freed first);
// src's arrays are left empty.
void undo_record_move_assign(EditUndoRecord& dst, EditUndoRecord& src);

// Moves the record onto the end of the stack.
void undo_stack_push(UndoStack& stack, EditUndoRecord& record);

// Frees record `index` and closes the gap (later records move down).
void undo_stack_erase(UndoStack& stack, int32_t index);

// Bytes the stack's pixel lists hold (the saved plates are not counted:
// they were the result's own and are only moved).
int64_t undo_stack_pixel_bytes(const UndoStack& stack);

// dst takes src's k, swatch, name and arrays (dst's own arrays are freed
// first); src's arrays are left empty.
void plate_move_assign(Plate& dst, Plate& src);

void plate_list_swap(PlateList& list, int32_t a, int32_t b);

// Adjacent swaps from `from` toward `to`: the plate ends at `to`, the
// plates between move by one.
void plate_list_move(PlateList& list, int32_t from, int32_t to);

// Frees plate `index` and closes the gap.
void plate_list_erase(PlateList& list, int32_t index);
