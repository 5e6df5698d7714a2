// Cleaning of outside text (the job's name) into printable UTF-8.
#pragma once

// Cleans a UTF-8 text in place: every control byte (1..31, 127) becomes a
// space, every byte of an invalid or incomplete sequence becomes "?".
void clean_utf8_text(char* text);
