// The desktop's text clipboard and its default handlers for links.
#pragma once

#include <cstddef>

// Puts the UTF-8 text on the clipboard (the whole length, line ends kept).
void clipboard_set_text(const char* text, size_t length);

// Opens an https:// or mailto: address (the page host has already refused
// control bytes and blanks in it) with the user's default browser or mail
// program, never through a shell; anything else is ignored.
void open_link(const char* address);
