// The program's message box: a modal GTK message dialog.
#pragma once

// Shows an error with one Close button, titled "Inkra", and returns when the
// user has closed it. GTK must be initialised.
void show_error_message(const char* primary, const char* secondary);
