// The desktop's text clipboard and its default handlers for links.
#pragma once

#include <cstddef>

// Puts the UTF-8 text on the clipboard (the whole length, line ends kept).
void clipboard_set_text(const char* text, size_t length);

// True for an address the program hands to the desktop: "https://" or
// "mailto:" and no control byte, blank or DEL anywhere.
bool link_is_openable(const char* address);

// Opens an openable address with the user's default browser or mail
// program (never through a shell); anything else is ignored.
void open_link(const char* address);
