// The undo records of ink edits on the current result: each record owns its
// saved plate's arrays and its two pixel lists.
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
};

using UndoStack = GrowArray<EditUndoRecord>;

// Frees the record's four arrays.
void undo_record_free(EditUndoRecord* record);

// Frees every record and sets the length to 0 (the storage stays).
void clear_undo_stack(UndoStack* stack);
