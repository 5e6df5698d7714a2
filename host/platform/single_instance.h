// One process per user: a Unix-domain socket in a folder of the user's own is
// both the lock and the way in. The first process binds and listens on it; a
// later one finds it taken, connects, and may ask the first to come to the
// front.
//
// Place: the socket "ZELVANE.Hub" in the folder "<home>/.ZELVANE"
// (instance_folder), so every start of the user meets the same socket
// whatever else its environment says (a runtime folder or none, another
// session's variables). The folder is made with mode 0700 and checked on its
// open descriptor before every bind or connect: it must be a folder, not a
// link, owned by the user; access that group or others have is taken away,
// and a folder that is not the user's is refused, never used. Nobody else can
// enter it, so no other user can take the name first or answer in the
// first's place; each side checks the other's uid with SO_PEERCRED all the
// same. The socket is reached through /proc/self/fd/<folder>/ (Linux), so
// the folder checked is the folder used, and a long home path does not
// matter. A socket left by a process that died is taken over under a lock
// file beside it, so that two starting processes cannot both take it. POSIX
// (Linux) only; no GUI.
#pragma once

#include <cstddef>
#include <cstdint>

enum InstanceRole : int32_t {
    kInstanceFirst = 0,    // this process holds the lock; *listen_fd is set
    kInstanceSecond = 1,   // another process of this user holds it
    kInstanceFailed = 2,   // the folder or the socket could not be made (*error says why)
    kInstanceForeign = 3,  // the folder is not the user's own (another's, a link, a file): refused
};

// The lock folder of this user: home_folder() + "/.ZELVANE". False (and "")
// when there is no home or the path does not fit.
bool instance_folder(char* out, size_t capacity);

// Takes the lock in folder, making the folder when it is missing. The
// listening descriptor is non-blocking and close-on-exec. With
// kInstanceFailed, *error (when given) is the errno of the step that failed.
InstanceRole instance_acquire(const char* folder, int* listen_fd, int* error = nullptr);

// The second process's request: connects (up to tries times, delay_ms
// apart), sends "front" and waits for the first's "ok". True when the first
// (of this user) took it.
bool instance_request_front(const char* folder, int32_t tries, int32_t delay_ms);

// The first process, when its listening socket is readable: accepts one
// connection and reads its request (at most 500 ms). True when a process of
// this user asked to come to the front (and has been answered "ok").
bool instance_take_request(int listen_fd);

// Removes the socket's file and closes the socket (nothing without one).
void instance_release(int listen_fd, const char* folder);
