// One process per user: a Unix-domain socket of the user's own is both the
// lock and the way in. The first process binds and listens on it; a later one
// finds it taken, connects, and may ask the first to come to the front.
//
// Address: "$XDG_RUNTIME_DIR/ZELVANE.Hub" when that folder is the user's own
// (owned by the user, no access for group or others), else the abstract name
// "@ZELVANE.Hub.<uid>". Each side checks the other's uid with SO_PEERCRED,
// so another user can neither send the request nor answer it. A socket file
// left by a process that died is taken over (under a lock file beside it, so
// two starting processes cannot both take it). POSIX only; no GUI.
#pragma once

#include <cstddef>
#include <cstdint>

enum InstanceRole : int32_t {
    kInstanceFirst = 0,   // this process holds the lock; *listen_fd is set
    kInstanceSecond = 1,  // another process of this user holds it
    kInstanceFailed = 2,  // no socket could be made, or another user holds the name
};

// The address for this user (see above). False when none fits.
bool instance_address(char* out, size_t capacity);

// Takes the lock at address ("@..." abstract, else a file path). The
// listening descriptor is non-blocking and close-on-exec.
InstanceRole instance_acquire(const char* address, int* listen_fd);

// The second process's request: connects (up to tries times, delay_ms
// apart), sends "front" and waits for the first's "ok". True when the first
// (of this user) took it.
bool instance_request_front(const char* address, int32_t tries, int32_t delay_ms);

// The first process, when its listening socket is readable: accepts one
// connection and reads its request (at most 500 ms). True when a process of
// this user asked to come to the front (and has been answered "ok").
bool instance_take_request(int listen_fd);

// Closes the socket and removes its file (file addresses only).
void instance_release(int listen_fd, const char* address);
