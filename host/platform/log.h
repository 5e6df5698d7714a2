// The host's log: one line per event to standard error ("zelvane: " +
// message [+ " " + detail]) and appended to ZELVANE.log in the
// application-data folder ("[pid] " + message [+ " " + detail]). The file
// is opened for every line; no time stamps, no rotation, no lock.
#pragma once

// A null message or detail is left out; an empty detail still adds the blank.
void log_line(const char* message, const char* detail);
