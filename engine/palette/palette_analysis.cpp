/*
 * Releases and deep-copies lists whose elements each own an items array, so inner arrays go before
 * the outer one.
 */
#include "engine/palette/palette_analysis.h"

void free_index_lists(GrowArray<IndexList>& lists) {
    for (int32_t i = 0; i < lists.len; ++i) grow_free(lists.data[i].items);
    grow_free(lists);
}

void index_lists_assign(GrowArray<IndexList>& dst, const GrowArray<IndexList>& src) {
    // On self-assignment the next loop would free the very items to be copied.
    if (&dst == &src) return;
    for (int32_t i = 0; i < dst.len; ++i) grow_free(dst.data[i].items);
    dst.len = 0;
    // The loop below appends without a capacity check, so room for every element must exist first.
    index_lists_reserve(dst, src.len);
    for (int32_t i = 0; i < src.len; ++i) {
        IndexList l{src.data[i].id, grow_copy(src.data[i].items)};
        dst.data[dst.len++] = l;
    }
}

void index_lists_reserve(GrowArray<IndexList>& lists, int32_t n) { grow_reserve(lists, n); }

void free_palette_analysis(PaletteAnalysis* a) {
    if (!a) return;
    for_each_analysis_array([a](auto member) { grow_free(a->*member); });
    free_index_lists(a->groups);
    a->entry_count = 0;
    a->masks_present = 0;
}
