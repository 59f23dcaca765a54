// What the rooms of the POSIX backend share among themselves, and nothing
// beyond them: the directory part of a name, the errors that refuse a
// write, the open of a regular file, and the giving of grants.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "nuv/nuv_platform.h"

// The directory part of path, "." for none; false when it does not fit.
bool nuv_posix_directory_of(const char* path, char* dir, size_t size);

// Errors that say the system refuses this user's writes to the file.
bool nuv_posix_writes_refused(int err);

// Opens a regular file as a stream with the open flags and stdio mode; a
// file it creates is made with made_mode. NULL for anything else.
FILE* nuv_posix_open_regular(const char* path, int flags, const char* mode, mode_t made_mode);

// Gives the open file, which this process made, the grants g (NULL: a
// first file's); what came of it.
nuv_plat_access nuv_posix_grant(int fd, const nuv_plat_grants* g);

// The grants that only the users who may write a file with g get (NULL: a
// first file's).
void nuv_posix_writers_only(const nuv_plat_grants* g, nuv_plat_grants* w);
