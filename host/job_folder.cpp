#include "host/job_folder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/file_io.h"
#include "host/host_state.h"
#include "host/platform/log.h"
#include "host/platform/portable_io.h"
#include "host/preview_image.h"
#include "host/text_fields.h"
#include "host/utf8_text.h"

namespace {

constexpr char kCancelAnswer[] = "ok=0&cancel=1";
// The log line of a base, job or film folder that cannot be used (missing,
// a link, or a path too long), followed by the path.
constexpr char kUnusableFolder[] = "folder job tidak dapat dipakai:";

// Logs a problem once until it changes, since the tick would repeat it
// every 400 ms.
void log_once(const char* message, const char* detail) {
    static char last[kJobPathCapacity + 100];
    char now[sizeof last];
    concat_bounded(now, sizeof now, message, detail);
    if (std::strcmp(now, last) == 0) return;
    std::memcpy(last, now, sizeof last);
    log_line(message, detail);
}

// Removes whatever holds one of the host's own names in the job folder (a
// file, link, FIFO or an empty folder). False, logged, when it stays.
bool clear_in_the_way(const char* path) {
    if (pio_remove_entry(path) == 0) return true;
    log_once("job: entri yang menghalangi tidak dapat dihapus:", path);
    return false;
}

// The base and job folders are still folders of their own (not links that
// would lead the exchange elsewhere); a change is logged once.
bool job_folders_sound(const HostState& h) {
    if (!h.base_dir[0] || !h.job_dir[0]) return false;
    const char* bad = !pio_is_real_directory(h.base_dir)  ? h.base_dir
                      : !pio_is_real_directory(h.job_dir) ? h.job_dir
                                                          : nullptr;
    if (bad) log_once(kUnusableFolder, bad);
    return bad == nullptr;
}

// The request's job identity: the value of its "id" field when that is 1 to
// 64 letters, digits, "-" or "_" (anything else is no identity). The bridge
// accepts only an answer that carries its own identity back.
void read_job_id(const char* request, char* out) {
    out[0] = 0;
    for (const char* p = request; *p; ++p) {
        if (p != request && p[-1] != '&') continue;
        if (std::strncmp(p, "id=", 3) != 0) continue;
        const char* v = p + 3;
        size_t n = 0;
        while (v[n] && v[n] != '&' && v[n] != '\r' && v[n] != '\n') {
            char c = v[n];
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_';
            if (!ok || n >= kJobIdMax) return;
            ++n;
        }
        std::memcpy(out, v, n);
        out[n] = 0;
        return;  // the first id field decides
    }
}

// "&id=" + the held request's identity, when it has one.
void append_job_id(GrowArray<uint8_t>& text, const HostState& h) {
    if (!h.job_id[0]) return;
    append_text(text, "&id=");
    append_text(text, h.job_id);
}

// Writes a whole file under a temporary name in folder and renames it over
// name, so that the file is always a fresh one of the host's own: an old
// link (symbolic or hard), FIFO or file under either name is never written
// through. A failed write removes the temporary file and leaves the target
// untouched.
bool replace_file(const char* folder, const char* tmp_name, const char* name, const void* data,
                  int64_t length) {
    char tmp[kJobPathCapacity], target[kJobPathCapacity];
    if (!job_path(tmp, folder, tmp_name) || !job_path(target, folder, name)) return false;
    // Whatever holds the temporary name goes first, so that the write
    // creates a new file.
    if (!clear_in_the_way(tmp)) return false;
    if (write_whole_file(tmp, data, length) != 0) {
        pio_unlink(tmp);
        return false;
    }
    // A folder under the target name would refuse the rename every time.
    if (pio_rename(tmp, target) != 0 && (!clear_in_the_way(target) || pio_rename(tmp, target) != 0)) {
        pio_unlink(tmp);
        return false;
    }
    return true;
}

// J/result.txt through J/result.tmp.
bool publish_answer(const HostState& h, const void* data, int64_t length) {
    return job_folders_sound(h) && replace_file(h.job_dir, "result.tmp", "result.txt", data, length);
}

// A stamp (J/alive.txt, B/.connected): the decimal Unix time, written as
// the answers are. One that cannot be written is skipped.
void write_stamp(const char* folder, const char* tmp_name, const char* name, int64_t now) {
    GrowArray<uint8_t> text{};
    append_decimal64(text, now);
    replace_file(folder, tmp_name, name, text.data, text.len);
    grow_free(text);
}

void write_alive(const HostState& h, int64_t now) { write_stamp(h.job_dir, "alive.tmp", "alive.txt", now); }

// True when J/alive.txt holds the heartbeat of a live host, by the rule the
// bridge script applies to it.
bool heartbeat_is_live(const HostState& h, int64_t now) {
    char alive[kJobPathCapacity];
    if (!job_path(alive, h.job_dir, "alive.txt")) return false;
    int64_t beat = read_stamp(alive);
    return beat > 0 && beat <= now + kHeartbeatAheadSeconds && now - beat <= kHeartbeatLiveSeconds;
}

// A claim (J/taken.txt) left by an earlier run of the program is answered
// with the cancel answer and removed, unless its heartbeat is live: then a
// process that still runs holds it (one that found no lock of this user's,
// such as a start on another machine that shares the desktop), and it is
// left alone.
void cancel_orphaned_claim(HostState& h) {
    char taken[kJobPathCapacity];
    if (!job_path(taken, h.job_dir, "taken.txt")) return;
    char request[256];
    if (read_text_file(taken, request, sizeof request) < 0) return;
    if (heartbeat_is_live(h, pio_time64())) {
        log_line("job dipegang proses lain, dibiarkan", "");
        return;
    }
    read_job_id(request, h.job_id);
    write_cancel_result(h);
    pio_unlink(taken);
    log_line("job terputus (app tertutup) dibatalkan", "");
}

// Makes the base, job and film folders (an existing folder is fine) and
// checks them. Until that succeeds every poll tries again, so a desktop
// that appears after the start (the bridge script then makes ZELVANE/job
// itself) is used from the next tick on. The first success answers an
// orphaned claim.
bool prepare_job_folders(HostState& h) {
    if (h.folders_ready) return true;
    if (!h.base_dir[0] || !h.job_dir[0]) return false;
    char film[sizeof h.film_dir];
    join_path(film, sizeof film, h.base_dir, "Film");
    pio_mkdir(h.base_dir, 0755);  // fails while the desktop is missing
    pio_mkdir(h.job_dir, 0755);
    pio_mkdir(film, 0755);
    if (!job_folders_sound(h)) return false;
    // Every folder the host uses must be a folder of its own, never a link
    // that would move the exchange somewhere else. The exchange works
    // without a film folder.
    if (pio_is_real_directory(film))
        concat_bounded(h.film_dir, sizeof h.film_dir, film, nullptr);
    else
        log_line(kUnusableFolder, film);
    h.folders_ready = 1;
    cancel_orphaned_claim(h);
    return true;
}

// The job name from J/name.txt: up to its first CR or LF, cleaned, and cut
// to at most 199 bytes on a character boundary. More than that is read so
// that a character that straddles the bound is seen whole and dropped.
void read_job_name(HostState& h) {
    char text[256];
    char path[kJobPathCapacity];
    int32_t got = job_path(path, h.job_dir, "name.txt") ? read_text_file(path, text, sizeof text) : -1;
    if (got < 1) {
        concat_bounded(h.job_name, sizeof h.job_name, "image", nullptr);
        return;
    }
    text[std::strcspn(text, "\r\n")] = 0;
    clean_utf8_text(text);
    text[utf8_cut(text, std::strlen(text), sizeof h.job_name - 1)] = 0;
    concat_bounded(h.job_name, sizeof h.job_name, text, nullptr);
}

// The tool check: every "tool=" field must be exactly "inkra". Returns null
// when the request passes, else the value that failed.
const char* failed_tool(const char* text) {
    for (const char* p = text; *p; ++p) {
        if (p != text && p[-1] != '&') continue;
        if (std::strncmp(p, "tool=", 5) != 0) continue;
        const char* v = p + 5;
        if (std::strncmp(v, "inkra", 5) != 0) return v;
        char end = v[5];
        if (end != 0 && end != '&' && end != '\r' && end != '\n') return v;
    }
    return nullptr;
}

// Reads the w x h source pixels; null on success, else why it failed (for
// the log).
const char* read_source(HostState& hs, const char* path, int32_t w, int32_t h) {
    int32_t fd = pio_open(path, 0);
    if (fd < 0) return "tidak ada atau bukan file biasa";
    int64_t bytes = static_cast<int64_t>(w) * h * 4;
    // Only a file that already holds every byte gets the allocation.
    int64_t size = pio_file_size(fd);
    if (size < bytes || !array_size_ok(bytes)) {
        pio_close(fd);
        return "lebih pendek dari w*h*4 byte";
    }
    grow_resize(hs.job_pixels, static_cast<int32_t>(bytes));
    bool ok = read_exactly(fd, hs.job_pixels.data, bytes);
    pio_close(fd);
    return ok ? nullptr : "gagal dibaca";
}

// path + " (" + why + ")" for a log line.
void log_with_reason(const char* message, const char* path, const char* why) {
    char detail[kJobPathCapacity + 80];
    concat_bounded(detail, sizeof detail, path, " (");
    size_t n = std::strlen(detail);
    concat_bounded(detail + n, sizeof detail - n, why, ")");
    log_line(message, detail);
}

// Replaces every control byte (and a line break) in a line of the answer,
// since the reader splits lines at LF.
void append_line_text(GrowArray<uint8_t>& out, const char* text) {
    if (!text) return;
    for (const char* p = text; *p; ++p) {
        uint8_t c = static_cast<uint8_t>(*p);
        grow_push(out, static_cast<uint8_t>(c < 32 || c == 127 ? ' ' : c));
    }
}

// A whole number without a fraction, else up to three decimals with the
// trailing zeros dropped.
void append_number(GrowArray<uint8_t>& out, double v) {
    int32_t start = out.len;
    append_fixed(out, v, 3);
    while (out.len > start && out.data[out.len - 1] == '0') out.len--;
    if (out.len > start && out.data[out.len - 1] == '.') out.len--;
}

bool write_layer_file(const char* path, const Plate& p, int64_t pixels) {
    if (p.coverage.len < pixels) return false;
    if (!clear_in_the_way(path)) return false;  // as for the answer: never an old link or FIFO
    if (p.k != kPlateRaster) return write_whole_file(path, p.coverage.data, pixels) == 0;
    if (p.rgb.len < pixels * 3) return false;
    // RGBA per film pixel: the raster layer's colour, its coverage as alpha.
    int32_t fd = pio_open(path, kPioWriteWhole, 0644);
    if (fd < 0) return false;
    constexpr int64_t kChunkPixels = 1 << 18;
    uint8_t* chunk = static_cast<uint8_t*>(checked_malloc(kChunkPixels * 4));
    bool ok = true;
    for (int64_t first = 0; ok && first < pixels; first += kChunkPixels) {
        int64_t n = pixels - first < kChunkPixels ? pixels - first : kChunkPixels;
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t* c = p.rgb.data + (first + i) * 3;
            uint8_t* d = chunk + i * 4;
            d[0] = c[0];
            d[1] = c[1];
            d[2] = c[2];
            d[3] = p.coverage.data[first + i];
        }
        ok = write_all(fd, chunk, n * 4);
    }
    std::free(chunk);
    if (pio_close(fd) != 0) ok = false;
    return ok;
}

void layer_name(char* out, int32_t index) {
    GrowArray<uint8_t> t{};
    append_text(t, "L");
    append_decimal(t, index);
    append_text(t, ".a");
    std::memcpy(out, t.data, static_cast<size_t>(t.len));
    out[t.len] = 0;
    grow_free(t);
}

}  // namespace

void job_folder_init(HostState& h, const char* base) {
    h.base_dir[0] = h.job_dir[0] = h.film_dir[0] = 0;
    h.folders_ready = 0;
    // A cut base would name some other folder: without a whole base there
    // is no job folder at all.
    if (!base || !base[0] || std::strlen(base) > 599) {
        log_line(kUnusableFolder, base ? base : "");
        return;
    }
    std::memcpy(h.base_dir, base, std::strlen(base) + 1);
    join_path(h.job_dir, sizeof h.job_dir, h.base_dir, "job");
    prepare_job_folders(h);
}

bool poll_job(HostState& h) {
    if (h.job_held || h.state.load(std::memory_order_acquire) == kJobRunning) return false;
    char job_txt[kJobPathCapacity], taken[kJobPathCapacity], source[kJobPathCapacity];
    if (!job_path(job_txt, h.job_dir, "job.txt") || !job_path(taken, h.job_dir, "taken.txt") ||
        !job_path(source, h.job_dir, "source.rgba"))
        return false;
    if (!prepare_job_folders(h) || !job_folders_sound(h)) return false;
    int32_t fd = pio_open(job_txt, 0);
    if (fd < 0) return false;
    pio_close(fd);
    // A folder named taken.txt would refuse every claim.
    if (pio_rename(job_txt, taken) != 0 && (!clear_in_the_way(taken) || pio_rename(job_txt, taken) != 0))
        return false;

    char request[256];
    if (read_text_file(taken, request, sizeof request) < 0) request[0] = 0;
    read_job_id(request, h.job_id);

    const char* bad_tool = failed_tool(request);
    if (bad_tool) {
        log_line("job ditolak: tool belum terpasang di ZELVANE:", bad_tool);
        write_cancel_result(h);
        return false;
    }

    double w = 0, hh = 0;
    if (!query_number(request, "w", &w)) w = 0;
    if (!query_number(request, "h", &hh)) hh = 0;
    const char* why = nullptr;
    if (!(w >= 1 && hh >= 1))
        why = "ukuran w/h tidak ada atau di bawah 1";
    else if (!(w * hh <= kMaxJobPixels))
        why = "lebih dari 400000000 piksel";
    int32_t W = why ? 0 : static_cast<int32_t>(w);
    int32_t H = why ? 0 : static_cast<int32_t>(hh);
    if (why) {
        // What was refused: the size as the request gives it.
        char size[80];
        std::snprintf(size, sizeof size, "%.0f x %.0f", std::trunc(w), std::trunc(hh));
        log_with_reason("job ditolak: ukuran gambar", size, why);
    } else if ((why = read_source(h, source, W, H)) != nullptr) {
        log_with_reason("job: gagal membaca sumber", source, why);
    }
    if (why) {
        grow_free(h.job_pixels);
        write_cancel_result(h);
        return false;
    }
    h.job_w = W;
    h.job_h = H;

    double cm;
    if (query_number(request, "cm", &cm) && cm >= 5 && cm <= 60) {
        h.acm = std::floor(cm * 10 + 0.5) / 10;
        h.settings.cm = h.acm;
    } else {
        h.acm = 0;
    }

    read_job_name(h);

    make_preview(h);
    h.job_held = 1;
    h.state.store(kJobIdle, std::memory_order_release);
    log_line("job diterima:", h.job_name);

    const int64_t now = pio_time64();
    write_stamp(h.base_dir, ".connected.tmp", ".connected", now);
    // The claim's own heartbeat, so that another run of the script sees at
    // once that this job is held (not only at the next tick, or 5 seconds
    // after the previous job's last heartbeat) and leaves its files alone.
    h.last_heartbeat = now;
    write_alive(h, now);
    return true;
}

void write_heartbeat(HostState& h, int64_t now) {
    if (!h.job_held) return;
    // A clock that went back is no reason to stop the heartbeat.
    if (now >= h.last_heartbeat && now - h.last_heartbeat < 5) return;
    h.last_heartbeat = now;
    if (job_folders_sound(h)) write_alive(h, now);
}

int64_t read_stamp(const char* path) {
    char buf[40];
    int32_t n = read_text_file(path, buf, sizeof buf);
    int64_t stamp = 0;
    int32_t i = 0;
    for (; i < n && i < 16 && buf[i] >= '0' && buf[i] <= '9'; ++i) stamp = stamp * 10 + (buf[i] - '0');
    return i > 15 ? 0 : stamp;
}

bool write_cancel_result(const HostState& h) {
    GrowArray<uint8_t> text{};
    append_text(text, kCancelAnswer);
    append_job_id(text, h);
    append_text(text, "\n");
    bool ok = publish_answer(h, text.data, text.len);
    grow_free(text);
    return ok;
}

bool write_apply_result(const HostState& h) {
    const SeparationResult* r = h.result;
    if (!r || r->film_width < 0 || r->film_height < 0) return false;
    int64_t pixels = static_cast<int64_t>(r->film_width) * r->film_height;
    GrowArray<uint8_t> text{};
    append_text(text, "ok=1&W2=");
    append_decimal(text, r->film_width);
    append_text(text, "&H2=");
    append_decimal(text, r->film_height);
    append_text(text, "&F=");
    append_decimal(text, r->scale);
    append_text(text, "&filmDpi=");
    append_number(text, r->film_dpi);
    append_text(text, "&lpi=");
    append_number(text, h.result_run.lpi);
    append_text(text, h.result_run.film ? "&film=1" : "&film=0");
    append_text(text, h.result_run.raster ? "&raster=1" : "&raster=0");
    append_job_id(text, h);
    append_text(text, "\n");
    append_text(text, "D|");
    append_line_text(text, h.film_dir);
    append_text(text, "\n");
    for (int32_t i = 0; i < r->warning_list.len; ++i) {
        append_text(text, "W|");
        append_line_text(text, r->warning_list.data[i]);
        append_text(text, "\n");
    }

    bool ok = true;
    int32_t written = 0;
    char path[kJobPathCapacity];
    char file[24];
    for (int32_t i = 0; ok && i < r->plates.len; ++i) {
        const Plate& p = r->plates.data[i];
        layer_name(file, i);
        ok = job_path(path, h.job_dir, file) && write_layer_file(path, p, pixels);
        written = i + 1;
        if (!ok) break;
        if (p.k == kPlateRaster) {
            append_text(text, "R|");
        } else {
            append_text(text, "L|");
            append_decimal(text, p.r);
            append_text(text, "|");
            append_decimal(text, p.g);
            append_text(text, "|");
            append_decimal(text, p.b);
            append_text(text, "|");
        }
        append_text(text, file);
        append_text(text, "|");
        append_line_text(text, p.name);
        append_text(text, "\n");
    }
    if (ok) ok = publish_answer(h, text.data, text.len);
    grow_free(text);
    if (!ok) {
        for (int32_t i = 0; i < written; ++i) {
            layer_name(file, i);
            if (job_path(path, h.job_dir, file)) pio_unlink(path);
        }
    }
    return ok;
}
