#include "host/contact_card.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/core/grow_array.h"
#include "host/file_io.h"
#include "host/platform/log.h"
#include "host/platform/portable_io.h"
#include "host/text_fields.h"
#include "host/utf8_text.h"

std::mutex version_lock;

namespace {

constexpr char kBuiltInCard[] = "{\"nama\":\"Zelvane\",\"whatsapp\":\"\",\"email\":\"\",\"website\":\"\"}";
constexpr char kNoVersion[] = "{\"current\":\"1.0\"}";
constexpr int64_t kVersionPeriodMs = 43200000;  // 12 hours

char* g_card = nullptr;     // set once before any reader; never freed
char* g_version = nullptr;  // under version_lock

// Appends the value with every byte below 32, '"' and '\' left out.
void append_clean(GrowArray<uint8_t>& out, const char* value) {
    for (const char* p = value; *p; ++p) {
        // The byte is compared as unsigned so that UTF-8 bytes from 128 up pass; as a signed char
        // they would be negative and count as below 32. Without quotes and backslashes the value
        // can neither end its JSON string early nor start an escape.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == '"' || c == '\\') continue;
        append_bytes(out, p, 1);
    }
}

void refresh_thread(void* arg) {
    auto* config = static_cast<ContactConfig*>(arg);
    contact_refresh_once(*config);
    std::free(config);
}

// The loop has no exit, so the thread keeps its config copy for the life of the process. The check
// comes before the sleep, which makes the first one run right at the start.
void version_thread(void* arg) {
    auto* config = static_cast<ContactConfig*>(arg);
    for (;;) {
        version_check_once(*config);
        std::this_thread::sleep_for(std::chrono::milliseconds(kVersionPeriodMs));
    }
}

ContactConfig* copy_config(const ContactConfig& config) {
    auto* c = static_cast<ContactConfig*>(checked_malloc(sizeof(ContactConfig)));
    *c = config;
    return c;
}

}  // namespace

bool card_is_valid(const char* text) {
    if (!text) return false;
    const char* p = text;
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ') ++p;
    return *p == '{' && std::strstr(p, "\"whatsapp\"") != nullptr;
}

bool json_key_value(const char* text, const char* key, char* out, size_t max_bytes) {
    // Set before any test, so each failing return leaves an empty string; build_version_record
    // counts on this for its optional notes and url.
    out[0] = 0;
    if (!text || !key) return false;
    char quoted[64];
    size_t k = std::strlen(key);
    if (k + 3 > sizeof quoted) return false;
    quoted[0] = '"';
    std::memcpy(quoted + 1, key, k);
    quoted[k + 1] = '"';
    quoted[k + 2] = 0;
    const char* p = std::strstr(text, quoted);
    if (!p) return false;
    p += k + 2;
    while (*p == ' ' || *p == ':') ++p;
    if (*p != '"') return false;
    ++p;
    const char* end = std::strchr(p, '"');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    n = utf8_cut(p, n, max_bytes);
    std::memcpy(out, p, n);
    out[n] = 0;
    return true;
}

bool build_version_record(const char* document, char* out, size_t capacity) {
    char version[32], notes[600], url[400];
    if (!json_key_value(document, "version", version, 31)) return false;
    json_key_value(document, "notes", notes, 599);
    json_key_value(document, "url", url, 399);
    if (!has_prefix(url, "https://")) url[0] = 0;
    GrowArray<uint8_t> text{};
    append_text(text, "{\"current\":\"1.0\",\"latest\":\"");
    append_clean(text, version);
    append_text(text, "\",\"notes\":\"");
    append_clean(text, notes);
    append_text(text, "\",\"url\":\"");
    append_clean(text, url);
    append_text(text, "\"}");
    // The values add up to at most 31 + 599 + 399 = 1029 bytes and the fixed text to 49, so 1078
    // bytes and the terminator fit the 1400-byte record of version_check_once. The strict
    // comparison keeps room for that terminator.
    bool fits = static_cast<size_t>(text.len) < capacity;
    if (fits) {
        std::memcpy(out, text.data, static_cast<size_t>(text.len));
        out[text.len] = 0;
    }
    grow_free(text);
    return fits;
}

char* read_small_file(const char* path) {
    char* buffer = static_cast<char*>(checked_malloc(8192));
    // Both -1 (not opened) and 0 (empty, or a failed read) end as null. A refreshed card is capped
    // at 8000 bytes by kCardCap, so it fits whole in the 8191 that are read here.
    if (read_text_file(path, buffer, 8192) <= 0) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

bool write_file_atomic(const char* path, const void* data, size_t length) {
    char tmp[1100];
    size_t n = std::strlen(path);
    if (n + 5 > sizeof tmp) return false;
    concat_bounded(tmp, sizeof tmp, path, ".tmp");
    // A leftover link or FIFO in the temporary's place would make the open
    // fail; the name is ours, so whatever stands there goes first.
    pio_unlink(tmp);
    // The rename comes last, so path keeps its old content until the new bytes are complete; a
    // failed write skips the rename altogether.
    if (write_whole_file(tmp, data, static_cast<int64_t>(length)) == 0 && pio_rename(tmp, path) == 0)
        return true;
    pio_unlink(tmp);
    return false;
}

void load_contact_card(const ContactConfig& config) {
    char path[1100];
    char* card =
        join_path(path, sizeof path, config.app_data, "kontak-cache.json") ? read_small_file(path) : nullptr;
    // A missing, empty or invalid cache falls through to the card beside the executable;
    // card_is_valid and free both accept null. If that one fails too, g_card becomes null and
    // contact_card answers with the built-in text.
    if (!card_is_valid(card)) {
        std::free(card);
        card = join_path(path, sizeof path, config.exe_dir, "kontak.json") ? read_small_file(path) : nullptr;
        if (!card_is_valid(card)) {
            std::free(card);
            card = nullptr;
        }
    }
    char* old = g_card;
    g_card = card;
    std::free(old);
}

const char* contact_card() { return g_card ? g_card : kBuiltInCard; }

void contact_url_value(const ContactConfig& config, const char* key, const char* def, char out[600]) {
    // The default goes in first, so every later exit, such as a missing file or a value without
    // https, leaves it in out.
    concat_bounded(out, 600, def, nullptr);
    char path[1100];
    if (!join_path(path, sizeof path, config.exe_dir, "kontak.json")) return;
    char* text = read_small_file(path);
    char value[600];
    if (text && json_key_value(text, key, value, 599) && has_prefix(value, "https://"))
        concat_bounded(out, 600, value, nullptr);
    std::free(text);
}

bool contact_refresh_once(const ContactConfig& config) {
    char address[600];
    contact_url_value(config, "update_url", "", address);
    if (!has_prefix(address, "https://") || !config.get || !config.app_data[0]) return false;
    HttpBuffer body{};
    int32_t status = config.get(config.get_user, address, &body, kContactTimeoutMs, kCardCap);
    bool written = false;
    if (status == 200 && body.length > 0 && card_is_valid(reinterpret_cast<const char*>(body.data))) {
        char path[1100];
        written = join_path(path, sizeof path, config.app_data, "kontak-cache.json") &&
                  write_file_atomic(path, body.data, static_cast<size_t>(body.length));
        if (written) log_line("kontak diperbarui dari", address);
    }
    http_buffer_free(&body);
    return written;
}

bool version_check_once(const ContactConfig& config) {
    char address[600];
    contact_url_value(config, "version_url", "", address);
    if (!has_prefix(address, "https://") || !config.get) return false;
    HttpBuffer body{};
    int32_t status = config.get(config.get_user, address, &body, kContactTimeoutMs, kVersionCap);
    bool published = false;
    char record[1400];
    const char* text = reinterpret_cast<const char*>(body.data);
    if (status == 200 && body.length > 0 && build_version_record(text, record, sizeof record)) {
        publish_version_record(record);
        char version[32];
        json_key_value(text, "version", version, 31);
        log_line("cek versi: terbaru", version);
        published = true;
    }
    http_buffer_free(&body);
    return published;
}

bool start_contact_services(const ContactConfig& config) {
    PioThreadAttr attr;
    pio_thread_attr_init(&attr);
    bool ok = true;
    PioThread refresh, version;
    ContactConfig* a = copy_config(config);
    // A thread that starts owns its copy; only when the start fails is the copy freed here. The
    // version thread is tried even if the refresh thread failed, and the result is true only when
    // both were started.
    if (pio_thread_create(&refresh, &attr, refresh_thread, a) == 0) {
        pio_thread_detach(refresh);
    } else {
        std::free(a);
        ok = false;
    }
    ContactConfig* b = copy_config(config);
    if (pio_thread_create(&version, &attr, version_thread, b) == 0) {
        pio_thread_detach(version);
    } else {
        std::free(b);
        ok = false;
    }
    return ok;
}

const char* version_record() { return g_version ? g_version : kNoVersion; }

void publish_version_record(const char* text) {
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(checked_malloc(n + 1));
    std::memcpy(copy, text, n + 1);
    char* old;
    {
        // Only the pointer swap happens under the lock; the allocation and the copy come before
        // it. The old text can be freed afterwards because readers copy the record while holding
        // the lock, so none still uses it once the swap is done.
        std::lock_guard<std::mutex> lock(version_lock);
        old = g_version;
        g_version = copy;
    }
    std::free(old);
}

void reset_contact_state() {
    std::free(g_card);
    g_card = nullptr;
    char* old;
    {
        std::lock_guard<std::mutex> lock(version_lock);
        old = g_version;
        g_version = nullptr;
    }
    std::free(old);
}
