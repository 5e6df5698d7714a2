/*
 * Moves undo records and plates between slots without copying their buffers. A move frees the
 * target's arrays, copies the struct and then empties the source's array handles, so each buffer
 * keeps a single owner. Push and the two erase functions are built on such moves; a swap exchanges
 * whole structs and frees nothing.
 */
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

void undo_record_move_assign(EditUndoRecord& dst, EditUndoRecord& src) {
    // A self-move would free the arrays and then keep using them.
    if (&dst == &src) return;
    undo_record_free(&dst);
    dst = src;
    src.saved_plate.coverage = GrowArray<uint8_t>{};
    src.saved_plate.rgb = GrowArray<uint8_t>{};
    src.changed_pixels = GrowArray<int32_t>{};
    src.old_values = GrowArray<uint8_t>{};
}

void undo_stack_push(UndoStack& stack, EditUndoRecord& record) {
    grow_reserve(stack, stack.len + 1);
    EditUndoRecord& slot = stack.data[stack.len++];
    // The move frees the slot's arrays first, so the slot must hold empty ones, not whatever the
    // storage contained.
    slot = EditUndoRecord{};
    undo_record_move_assign(slot, record);
}

void undo_stack_erase(UndoStack& stack, int32_t index) {
    if (index < 0 || index >= stack.len) return;
    // The first move frees the erased record; each later one fills the slot just emptied.
    for (int32_t k = index; k + 1 < stack.len; ++k) undo_record_move_assign(stack.data[k], stack.data[k + 1]);
    undo_record_free(&stack.data[stack.len - 1]);
    --stack.len;
}

int64_t undo_stack_pixel_bytes(const UndoStack& stack) {
    int64_t bytes = 0;
    for (int32_t k = 0; k < stack.len; ++k)
        bytes += int64_t(stack.data[k].changed_pixels.len) * 4 + stack.data[k].old_values.len;
    return bytes;
}

void plate_move_assign(Plate& dst, Plate& src) {
    if (&dst == &src) return;
    plate_free(dst);
    dst = src;
    src.coverage = GrowArray<uint8_t>{};
    src.rgb = GrowArray<uint8_t>{};
}

void plate_list_swap(PlateList& list, int32_t a, int32_t b) {
    Plate t = list.data[a];
    list.data[a] = list.data[b];
    list.data[b] = t;
}

void plate_list_move(PlateList& list, int32_t from, int32_t to) {
    // At most one loop runs. Moving 1 to 3 turns A B C D into A C D B.
    for (int32_t k = from; k < to; ++k) plate_list_swap(list, k, k + 1);
    for (int32_t k = from; k > to; --k) plate_list_swap(list, k, k - 1);
}

void plate_list_erase(PlateList& list, int32_t index) {
    if (index < 0 || index >= list.len) return;
    for (int32_t k = index; k + 1 < list.len; ++k) plate_move_assign(list.data[k], list.data[k + 1]);
    plate_free(list.data[list.len - 1]);
    --list.len;
}
