// Where the host's folders live on this platform.
//
// The application-data folder is $APPDATA, else $XDG_CONFIG_HOME, else
// $HOME/.config; the desktop is $XDG_DESKTOP_DIR, else what `xdg-user-dir
// DESKTOP` prints, else $HOME/Desktop; the home is $HOME, else the account's
// home. Only absolute paths other than the file-system root are taken; a
// folder that cannot be resolved is an empty text and the caller then works
// without it.
#pragma once

#include <cstddef>

// Each writes a NUL-terminated path (no trailing slash) into out and returns
// true, or writes "" and returns false when no usable folder is found or it
// does not fit in capacity bytes.
bool app_data_root(char* out, size_t capacity);
bool desktop_folder(char* out, size_t capacity);

// The application-data folder of the program: app_data_root + "/ZELVANE".
bool app_data_folder(char* out, size_t capacity);

// The user's home: $HOME, else the home of the account (the user database).
bool home_folder(char* out, size_t capacity);
