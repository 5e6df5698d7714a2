// Files embedded into the program at build time, served byte for byte. Each
// resource's bytes are followed by one NUL that `len` does not count, so a
// text resource can also be read as a C string.
#pragma once

#include <cstddef>

struct EmbeddedResource {
    const char* name;  // the file's name under resources/
    const unsigned char* data;
    size_t len;
};

// The host's resource of that file name (the bridge script, the pages), or
// null.
const EmbeddedResource* embedded_resource(const char* name);

// The engine's resource of that file name (spot-inks.txt), or null.
const EmbeddedResource* engine_resource(const char* name);
