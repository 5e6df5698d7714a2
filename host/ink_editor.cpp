#include "host/ink_editor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/core/parallel.h"
#include "engine/core/spot_inks.h"
#include "host/plate_coverage.h"
#include "host/platform/log.h"
#include "host/text_fields.h"
#include "host/undo_stack.h"
#include "host/utf8_text.h"

namespace {

enum EditOp { kOpNone, kOpUndo, kOpColour, kOpDelete, kOpMerge, kOpMove };

constexpr int32_t kPmsBytes = 39;        // the decoded pms text
constexpr int32_t kPmsSuffixBytes = 35;  // of it in a name
constexpr int32_t kBaseBytes = 39;       // the old name kept before "#"
// The longest name assembled is 39 bytes of base, a space, the 9 bytes of "#RRGGBB ~", "PMS " and
// 35 bytes of text: 39 + 1 + 9 + 4 + 35 = 88, under this limit. A spot ink name of up to 39 bytes
// in place of the last two gives the same 88.
constexpr int32_t kNameBytes = 95;
constexpr int64_t kChunk = 1 << 18;         // film pixels per parallel item of a merge
constexpr int64_t kRestoreChunk = 1 << 14;  // raised pixels per parallel item of its undo

EditOp read_op(const char* path) {
    const char* v = std::strstr(path, "op=");
    if (!v) return kOpNone;
    v += 3;
    if (has_prefix(v, "undo")) return kOpUndo;
    if (has_prefix(v, "color")) return kOpColour;
    if (has_prefix(v, "delete")) return kOpDelete;
    if (has_prefix(v, "merge")) return kOpMerge;
    if (has_prefix(v, "moveto")) return kOpMove;
    return kOpNone;
}

// A plate index: the number cut toward zero to int32, -1 when absent.
int32_t read_index(const char* path, const char* key) {
    double v;
    if (!query_number(path, key, &v)) return -1;
    return static_cast<int32_t>(cut_clamped(v, INT32_MIN, INT32_MAX));
}

int32_t hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The pms text: after the first "pms=", up to the end or an "&", "%XY"
// decoded, "+" a space; cleaned to printable UTF-8 and cut to at most 39
// bytes on a character boundary. Three bytes more than kept are decoded so
// the cut sees every character that starts inside the kept bytes whole.
void read_pms(const char* path, char* out) {
    out[0] = 0;
    const char* p = std::strstr(path, "pms=");
    if (!p) return;
    p += 4;
    char buf[kPmsBytes + 4];
    size_t n = 0;
    while (*p && *p != '&' && n < sizeof buf - 1) {
        char c = *p;
        // A percent sign with fewer than two characters after it is kept as it is. "186+C" and
        // "186%20C" both give "186 C".
        if (c == '%' && p[1] && p[2]) {
            c = static_cast<char>(hex_digit(p[1]) * 16 + hex_digit(p[2]));
            p += 3;
        } else {
            if (c == '+') c = ' ';
            ++p;
        }
        // A decoded zero byte would end the text early, so it becomes a space.
        buf[n++] = c ? c : ' ';
    }
    buf[n] = 0;
    clean_utf8_text(buf);
    n = utf8_cut(buf, n, kPmsBytes);
    std::memcpy(out, buf, n);
    out[n] = 0;
}

void append_piece(char* text, size_t* n, size_t capacity, const char* piece, size_t len) {
    // A piece that would overrun is shortened so that the terminator still fits. On entry *n must
    // not exceed capacity - 1, or the unsigned subtraction would wrap.
    if (*n + len > capacity - 1) len = capacity - 1 - *n;
    std::memcpy(text + *n, piece, len);
    *n += len;
    text[*n] = 0;
}

// The name of a recoloured plate: its base (the old name before "#", at most
// 39 bytes, trailing spaces removed; "Ink Lineart " for the line-art plate),
// a space, "#RRGGBB ~" and "PMS " + the pms text (at most 35 bytes) or the
// nearest spot ink; cut to 95 bytes on a character boundary.
void colour_name(char* out, const Plate& p, Rgb c, const char* pms) {
    char text[256];
    size_t n = 0;
    text[0] = 0;
    if (p.k == kPlateLineArt) {
        append_piece(text, &n, sizeof text, "Ink Lineart ", 12);
    } else {
        size_t len = strnlen(p.name, sizeof p.name - 1);
        // Cutting at "#" stops names from growing with each recolour: "Red #C81E1E ~X" with the
        // colour 255, 0, 0 and the pms text "186 C" becomes "Red #FF0000 ~PMS 186 C".
        const char* hash = static_cast<const char*>(std::memchr(p.name, '#', len));
        if (hash) len = static_cast<size_t>(hash - p.name);
        len = utf8_cut(p.name, len, kBaseBytes);
        while (len > 0 && p.name[len - 1] == ' ') --len;
        append_piece(text, &n, sizeof text, p.name, len);
    }
    if (n > 0 && text[n - 1] != ' ') append_piece(text, &n, sizeof text, " ", 1);
    char hex[16];
    std::snprintf(hex, sizeof hex, "#%02X%02X%02X ~", c.r, c.g, c.b);
    append_piece(text, &n, sizeof text, hex, std::strlen(hex));
    if (pms[0]) {
        append_piece(text, &n, sizeof text, "PMS ", 4);
        append_piece(text, &n, sizeof text, pms, utf8_cut(pms, std::strlen(pms), kPmsSuffixBytes));
    } else {
        char spot[40];
        spot[0] = 0;
        nearest_spot_ink(c, spot, sizeof spot);
        append_piece(text, &n, sizeof text, spot, std::strlen(spot));
    }
    clean_utf8_text(text);
    n = utf8_cut(text, n, kNameBytes);
    std::memcpy(out, text, n);
    out[n] = 0;
}

// The coverage figures follow the plate list: the same moves, on int64s.
void cover_move(GrowArray<int64_t>& c, int32_t from, int32_t to) {
    // [10, 20, 30, 40] moved from 0 to 2 gives [20, 30, 10, 40], and from 2 to 0 gives [30, 10,
    // 20, 40]. The figures between the two places shift by one; equal indexes change nothing.
    if (from < to) std::rotate(c.data + from, c.data + from + 1, c.data + to + 1);
    if (from > to) std::rotate(c.data + to, c.data + from, c.data + from + 1);
}

void cover_erase(GrowArray<int64_t>& c, int32_t index) {
    std::memmove(c.data + index, c.data + index + 1, sizeof(int64_t) * size_t(c.len - index - 1));
    --c.len;
}

// Appends the record's saved plate and moves it toward the front to index i
// (it stays at the end when i is past the list).
void restore_saved_plate(HostState& h, EditUndoRecord& rec) {
    PlateList& plates = h.result->plates;
    plate_list_push(plates, rec.saved_plate);
    grow_push(h.plate_cover, rec.saved_cover);
    int32_t at = plates.len - 1;
    if (rec.i >= 0 && rec.i < at) {
        plate_list_move(plates, at, rec.i);
        cover_move(h.plate_cover, at, rec.i);
    }
}

void edit_colour(HostState& h, int32_t i, const char* path) {
    double r = -1, g = -1, b = -1;
    query_number(path, "r", &r);
    query_number(path, "g", &g);
    query_number(path, "b", &b);
    // A component missing from the path keeps its -1 and fails here; the negated form also refuses
    // NaN. No record has been pushed yet, so a refused edit leaves nothing to undo.
    if (!(r >= 0 && g >= 0 && b >= 0)) return;
    Plate& p = h.result->plates.data[i];
    EditUndoRecord rec{};
    rec.type = kEditColour;
    rec.i = i;
    rec.old_r = p.r, rec.old_g = p.g, rec.old_b = p.b;
    std::memcpy(rec.old_name, p.name, sizeof rec.old_name);
    undo_stack_push(h.undo, rec);
    Rgb c{static_cast<int32_t>(cut_clamped(r, 0, 255)), static_cast<int32_t>(cut_clamped(g, 0, 255)),
          static_cast<int32_t>(cut_clamped(b, 0, 255))};
    char pms[kPmsBytes + 1];
    read_pms(path, pms);
    char name[sizeof p.name];
    colour_name(name, p, c, pms);
    // Order and coverage are unchanged, so plates_generation stays as it is; the pyramid's key
    // holds the colours separately.
    p.r = c.r, p.g = c.g, p.b = c.b;
    std::memcpy(p.name, name, sizeof p.name);
    log_line("edit: warna tinta diubah", p.name);
}

void edit_delete(HostState& h, int32_t i) {
    PlateList& plates = h.result->plates;
    log_line("edit: tinta dihapus", plates.data[i].name);
    EditUndoRecord rec{};
    rec.type = kEditDelete;
    rec.i = i;
    plate_move_assign(rec.saved_plate, plates.data[i]);
    rec.saved_cover = h.plate_cover.data[i];
    undo_stack_push(h.undo, rec);
    plate_list_erase(plates, i);
    cover_erase(h.plate_cover, i);
    ++h.plates_generation;
}

// dst := max(dst, src) over n film pixels, keeping dst's old bytes in rec in
// the smaller of the two forms (undo_stack.h). Returns dst's new figure.
int64_t merge_coverage(uint8_t* dst, const uint8_t* src, int64_t n, EditUndoRecord& rec) {
    // Rounded up: 600,000 pixels make 3 chunks, the last covering 524,288 to 600,000.
    int32_t chunks = static_cast<int32_t>((n + kChunk - 1) / kChunk);
    GrowArray<int64_t> raised = grow_zeroed<int64_t>(chunks);
    GrowArray<int64_t> cover = grow_zeroed<int64_t>(chunks);
    auto range = [n](int32_t c, int64_t* lo, int64_t* hi) {
        *lo = c * kChunk;
        *hi = *lo + kChunk < n ? *lo + kChunk : n;
    };
    parallel_for_each(chunks, [&](int32_t cb, int32_t ce) {
        for (int32_t c = cb; c < ce; ++c) {
            int64_t lo, hi, k = 0;
            range(c, &lo, &hi);
            for (int64_t p = lo; p < hi; ++p) k += src[p] > dst[p];
            raised.data[c] = k;
        }
    });
    int64_t total = 0;
    for (int32_t c = 0; c < chunks; ++c) {
        int64_t k = raised.data[c];
        // Counts of 3, 0 and 5 become the starting slots 0, 3 and 3, with a total of 8. In the
        // second pass each chunk fills only its own slots, so the threads need no lock and the
        // pixel indexes end up ascending.
        raised.data[c] = total;  // now each chunk's first slot in the sparse lists
        total += k;
    }
    // The sparse form costs 5 bytes per raised pixel (4 for the index, 1 for the old value), the
    // dense form 1 byte per film pixel. For 1,000,000 film pixels, 200,000 raised ones stay sparse
    // and 200,001 switch to dense.
    rec.dense = total * 5 > n;
    if (rec.dense) {
        grow_reserve(rec.old_values, static_cast<int32_t>(n));
        rec.old_values.len = static_cast<int32_t>(n);
    } else {
        grow_reserve(rec.changed_pixels, static_cast<int32_t>(total));
        grow_reserve(rec.old_values, static_cast<int32_t>(total));
        rec.changed_pixels.len = rec.old_values.len = static_cast<int32_t>(total);
    }
    uint8_t* old = rec.old_values.data;
    int32_t* index = rec.changed_pixels.data;
    const bool dense = rec.dense;
    parallel_for_each(chunks, [&](int32_t cb, int32_t ce) {
        for (int32_t c = cb; c < ce; ++c) {
            int64_t lo, hi, sum = 0;
            range(c, &lo, &hi);
            if (dense) {
                std::memcpy(old + lo, dst + lo, static_cast<size_t>(hi - lo));
                for (int64_t p = lo; p < hi; ++p) {
                    uint8_t v = src[p] > dst[p] ? src[p] : dst[p];
                    dst[p] = v;
                    // The shift gives 1 for values of 128 and up and 0 below, the threshold that
                    // plate_cover counts by.
                    sum += v >> 7;
                }
            } else {
                int64_t k = raised.data[c];
                for (int64_t p = lo; p < hi; ++p) {
                    if (src[p] > dst[p]) {
                        index[k] = static_cast<int32_t>(p);
                        old[k++] = dst[p];
                        dst[p] = src[p];
                    }
                    sum += dst[p] >> 7;
                }
            }
            cover.data[c] = sum;
        }
    });
    int64_t figure = 0;
    for (int32_t c = 0; c < chunks; ++c) figure += cover.data[c];
    grow_free(raised);
    grow_free(cover);
    return figure;
}

void edit_merge(HostState& h, int32_t i, int32_t j) {
    PlateList& plates = h.result->plates;
    if (j < 0 || j >= plates.len || j == i) return;
    int64_t n = film_pixels(h.result);
    Plate& target = plates.data[j];
    Plate& source = plates.data[i];
    // Both plates must hold the whole film before a byte is read.
    if (target.coverage.len < n || source.coverage.len < n) return;
    EditUndoRecord rec{};
    rec.type = kEditMerge;
    rec.i = i;
    // Erasing plate i shifts the later plates down, so the target is noted at its place after the
    // erase: i = 1, j = 3 gives 2, while i = 3, j = 1 stays 1.
    rec.j = i < j ? j - 1 : j;
    rec.target_cover = h.plate_cover.data[j];
    // The source must still hold its coverage here, so the merge runs before that plate moves into
    // the record. The target's old figure is saved just above because this line replaces it.
    h.plate_cover.data[j] = merge_coverage(target.coverage.data, source.coverage.data, n, rec);
    log_line("edit: tinta digabung ke", target.name);
    plate_move_assign(rec.saved_plate, source);
    rec.saved_cover = h.plate_cover.data[i];
    undo_stack_push(h.undo, rec);
    plate_list_erase(plates, i);
    cover_erase(h.plate_cover, i);
    ++h.plates_generation;
}

void edit_move(HostState& h, int32_t i, int32_t j) {
    PlateList& plates = h.result->plates;
    if (j < 0 || j >= plates.len || j == i) return;
    plate_list_move(plates, i, j);
    cover_move(h.plate_cover, i, j);
    EditUndoRecord rec{};
    rec.type = kEditMove;
    // The record holds the way back: a move from 0 to 2 is kept as i = 2, j = 0, and edit_undo
    // replays it as it stands.
    rec.i = j;
    rec.j = i;
    undo_stack_push(h.undo, rec);
    ++h.plates_generation;
}

// The target's bytes from before the merge: the dense form swaps the whole
// old coverage back in, the sparse form writes the raised pixels back.
void unmerge_coverage(Plate& target, EditUndoRecord& rec) {
    GrowArray<uint8_t>& cov = target.coverage;
    if (rec.dense) {
        if (rec.old_values.len == cov.len) {
            GrowArray<uint8_t> t = cov;
            cov = rec.old_values;
            rec.old_values = t;  // freed with the record
        } else {
            int32_t n = rec.old_values.len < cov.len ? rec.old_values.len : cov.len;
            // With differing lengths only the common part is restored, so neither buffer is
            // overrun.
            if (n > 0) std::memcpy(cov.data, rec.old_values.data, static_cast<size_t>(n));
        }
        return;
    }
    const int32_t* index = rec.changed_pixels.data;
    const uint8_t* old = rec.old_values.data;
    int32_t count = rec.changed_pixels.len < rec.old_values.len ? rec.changed_pixels.len : rec.old_values.len;
    int32_t chunks = static_cast<int32_t>((count + kRestoreChunk - 1) / kRestoreChunk);
    // merge_coverage lists each raised pixel once, so no two threads write the same byte. A list
    // of 20,000 entries makes 2 chunks, the second ending at 20,000 rather than 32,768.
    parallel_for_each(chunks, [&](int32_t cb, int32_t ce) {
        int64_t lo = cb * kRestoreChunk, hi = ce * kRestoreChunk < count ? ce * kRestoreChunk : count;
        for (int64_t k = lo; k < hi; ++k)
            if (index[k] >= 0 && index[k] < cov.len) cov.data[index[k]] = old[k];
    });
}

void edit_undo(HostState& h) {
    if (h.undo.len == 0) return;
    PlateList& plates = h.result->plates;
    // rec refers into the stack, so the record is erased only after the switch has finished with
    // it.
    EditUndoRecord& rec = h.undo.data[h.undo.len - 1];
    const int32_t n = plates.len;
    switch (rec.type) {
        case kEditMove:
            if (rec.i >= 0 && rec.i < n && rec.j >= 0 && rec.j < n) {
                plate_list_move(plates, rec.i, rec.j);
                cover_move(h.plate_cover, rec.i, rec.j);
                ++h.plates_generation;
            }
            break;
        case kEditColour:
            if (rec.i >= 0 && rec.i < n) {
                Plate& p = plates.data[rec.i];
                p.r = rec.old_r, p.g = rec.old_g, p.b = rec.old_b;
                std::memcpy(p.name, rec.old_name, sizeof p.name);
            }
            break;
        case kEditMerge:
            // rec.j counts without the merged plate, so the target is restored before that plate
            // goes back in. With a record of i = 1, j = 2, the reinsertion then shifts the target
            // back to index 3.
            if (rec.j >= 0 && rec.j < n) {
                unmerge_coverage(plates.data[rec.j], rec);
                h.plate_cover.data[rec.j] = rec.target_cover;
            }
            restore_saved_plate(h, rec);
            ++h.plates_generation;
            break;
        case kEditDelete:
            restore_saved_plate(h, rec);
            ++h.plates_generation;
            break;
        default:
            break;
    }
    undo_stack_erase(h.undo, h.undo.len - 1);
    log_line("edit: undo", "");
}

}  // namespace

// Records leave from the front, oldest first, so the later ones can still be undone in order. The
// budget loop stops at one record, which keeps a single large edit undoable even when it exceeds
// the budget.
void trim_undo_stack(UndoStack& stack, int64_t budget) {
    while (stack.len > kUndoRecords) undo_stack_erase(stack, 0);
    while (stack.len > 1 && undo_stack_pixel_bytes(stack) > budget) undo_stack_erase(stack, 0);
}

void apply_edit(HostState& h, const char* path) {
    if (!path) path = "";
    if (!served_result(h)) return;
    ensure_plate_cover(h);
    EditOp op = read_op(path);
    int32_t i = read_index(path, "i");
    if (op != kOpUndo && (i < 0 || i >= h.result->plates.len)) return;
    switch (op) {
        case kOpColour:
            edit_colour(h, i, path);
            break;
        case kOpDelete:
            edit_delete(h, i);
            break;
        case kOpMerge:
            edit_merge(h, i, read_index(path, "j"));
            break;
        case kOpMove:
            edit_move(h, i, read_index(path, "j"));
            break;
        case kOpUndo:
            edit_undo(h);
            break;
        case kOpNone:
            break;
    }
    trim_undo_stack(h.undo, kUndoPixelBudget);
}
