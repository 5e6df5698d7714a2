// The support contact card and the version notice that the start page shows.
//
// The card is a small JSON text taken at start-up from the cache
// kontak-cache.json in the application-data folder, else from kontak.json
// beside the executable, else the built-in card; it is served unchanged and
// stays for the life of the process. A refresh thread may fetch a new card
// once per start (from kontak.json's update_url) into the cache, for the next
// start. A version thread fetches kontak.json's version_url every 12 hours
// and publishes the version record under version_lock. Both addresses must be
// https; without them nothing is fetched. Every failure is silent and keeps
// the previous state.
//
// Both card files are read through the file layer: a link, FIFO or device in
// their place is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "host/platform/http.h"

constexpr uint64_t kCardCap = 8000;     // bytes of a refreshed card
constexpr uint64_t kVersionCap = 4000;  // bytes of a version document
constexpr int32_t kContactTimeoutMs = 20000;

// A valid card: the first byte that is not tab, LF, CR or space is "{" and
// the text holds "\"whatsapp\"" somewhere.
bool card_is_valid(const char* text);

// The string value of "key" in text: after the quoted key, blanks and colons
// are skipped, then a double quote must follow; the value runs to the next
// double quote or the end, cut at max_bytes (never inside a UTF-8 sequence).
// No escapes. False (out "") when the key is missing or followed by anything
// else. out needs max_bytes + 1 bytes.
bool json_key_value(const char* text, const char* key, char* out, size_t max_bytes);

// The version record {"current":"1.0","latest":V,"notes":N,"url":U} for a
// version document, each value cleaned of bytes below 32, double quotes and
// backslashes; url only when it begins with "https://". False when the
// document has no version value.
bool build_version_record(const char* document, char* out, size_t capacity);

// At most 8191 bytes of a regular file, terminated, in a new buffer the
// caller frees; null when it cannot be opened or is empty.
char* read_small_file(const char* path);

// Writes path + ".tmp" whole and renames it over path. On any failure the
// temporary file is removed and path is left as it was.
bool write_file_atomic(const char* path, const void* data, size_t length);

// Where the services look.
struct ContactConfig {
    char exe_dir[700];   // folder of kontak.json
    char app_data[700];  // folder of kontak-cache.json
    HttpGetFn get;       // null: nothing is fetched
    void* get_user;
};

// Sets the process-wide card (cache, then kontak.json, then built-in).
// Call once at start-up, before any window opens or a service starts.
void load_contact_card(const ContactConfig& config);
// The card in force: never null.
const char* contact_card();

// key's https value in the kontak.json of config, else def. out: 600 bytes.
void contact_url_value(const ContactConfig& config, const char* key, const char* def, char out[600]);

// One refresh: true when a valid card was fetched and the cache written.
bool contact_refresh_once(const ContactConfig& config);
// One version check: true when a new record was published.
bool version_check_once(const ContactConfig& config);

// Starts the refresh thread (one attempt) and the version thread (a check
// now and every 12 hours); config is copied. Kept apart from the host's
// start so that tests decide which threads run.
bool start_contact_services(const ContactConfig& config);

// Guards the version record: held while it is replaced and while a reader
// copies it.
extern std::mutex version_lock;
// The current record, or {"current":"1.0"} before the first check. Only
// while version_lock is held.
const char* version_record();
// Replaces the record (a copy of text) and frees the old one.
void publish_version_record(const char* text);

// Back to the state before start-up: the built-in card and no version
// record. For a process that starts the host more than once (the tests);
// only while no refresh or version check is under way.
void reset_contact_state();
