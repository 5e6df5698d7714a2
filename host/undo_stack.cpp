#include "host/undo_stack.h"

void undo_record_free(EditUndoRecord* record) {
    plate_free(record->saved_plate);
    grow_free(record->changed_pixels);
    grow_free(record->old_values);
}

void clear_undo_stack(UndoStack* stack) {
    for (int32_t i = 0; i < stack->len; ++i) undo_record_free(&stack->data[i]);
    stack->len = 0;
}
