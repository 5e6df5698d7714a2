// The memory the machine can give a run now: what a new allocation can use
// before the system must take memory from others or the process is killed.
//
// The kernel's own estimate of memory available without swapping
// (MemAvailable in /proc/meminfo, which counts free memory and what the page
// cache can give back), bounded by the room left under every memory limit
// of the process's control groups on the way to the root (cgroup v2
// memory.max less memory.current, or v1 memory.limit_in_bytes less
// memory.usage_in_bytes): a desktop session or a container may cap the
// program below what the machine has free.
#pragma once

#include <cstdint>

// Bytes, or -1 when /proc/meminfo cannot be read.
int64_t pio_free_memory();

// The same from the files under `proc` (meminfo, self/cgroup) and the
// control-group tree mounted at `cgroups` (v1 controllers in their own
// folders, memory/...), for tests.
int64_t pio_free_memory_at(const char* proc, const char* cgroups);
