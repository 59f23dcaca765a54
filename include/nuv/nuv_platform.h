// The one door to the operating system. Everything else in the program is
// written against these calls; each platform has one source implementing them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nuv/nuv_core.h"

// A read-only view of a whole existing file, opened for shared reading.
// The two handles hold what the release needs; 0 means none.
struct nuv_plat_view {
    const uint8_t* base;
    uint64_t size;
    uintptr_t file_handle;
    uintptr_t mapping_handle;
};

// 0 with the view filled, or 2 (missing, unreadable, not a regular file,
// empty, or the mapping failed) with the view all zero and nothing held.
nuv_v1_status nuv_plat_view_open(const char* path, nuv_plat_view* view);
// Releases whatever the view holds and zeroes it; safe on a zero view.
void nuv_plat_view_close(nuv_plat_view* view);

// Size of an existing readable regular file; 0 for anything else.
uint64_t nuv_plat_file_size(const char* path);

// 1 when a line of standard input should be read now: always for a pipe or
// a file, on a terminal once the user has begun typing.
int nuv_plat_input_ready(void);

void nuv_plat_sleep_ms(uint32_t ms);

// Wall clock in whole seconds.
int64_t nuv_plat_time_seconds(void);

// Runs fn(arg) on a thread whose stack holds stack_bytes (where the stack
// cannot be reserved at link time) and returns its result.
int nuv_plat_run_with_stack(int (*fn)(void*), void* arg, uint64_t stack_bytes);

// Durable file replacement, for files that must survive a crash.

// Pushes the stream's buffered bytes to the file and the file's bytes to the
// disk. 0, or 2 when either step fails.
nuv_v1_status nuv_plat_sync_stream(FILE* f);

// Moves the file `from` over `to` so that the name `to` holds, at every
// moment, either its old file or the complete new one. With a backup name,
// the file `to` held is kept under it first, replacing any earlier backup;
// `to` must then exist. 0; or 2 with `to` as it was and `from` left in place.
nuv_v1_status nuv_plat_replace_file(const char* from, const char* to, const char* backup);

// Positions the stream at an absolute offset from its start, using all 64
// bits of it. 0, or 2 when the position cannot be taken.
nuv_v1_status nuv_plat_seek_stream(FILE* f, uint64_t offset);
