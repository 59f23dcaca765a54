// What the rooms of the POSIX backend share among themselves, and nothing
// beyond them: a name in a held directory as descriptor and last part, the
// directory part of a name, causes no errno value tells, what the sticky
// bit keeps a user from, the errors that refuse a write, the open of a
// regular file, extended attributes read through a held directory, and the
// giving of grants.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "nuv/nuv_platform.h"

// A name in a held directory as the *at calls take it: the directory's
// descriptor (-1 where none is held) and the name's last part.
struct posix_at {
    int dir;
    const char* base;
};
posix_at nuv_posix_at(nuv_plat_at at);
// The last part of a name.
const char* nuv_posix_base(const char* name);
int nuv_posix_dir_fd(const nuv_plat_dir* d);

// The directory part of path, "." for none; false when it does not fit.
bool nuv_posix_directory_of(const char* path, char* dir, size_t size);

// Notes why a call failed where no errno value tells it: a name that
// changed between a look at it and its use, or a held directory that was
// removed meanwhile.
void nuv_posix_note_changed(void);
void nuv_posix_note_removed(void);

// True when the sticky bit of the directory keeps the user from removing
// or replacing the file of status st in it: another user's, in a sticky
// directory not the user's own, the user not the superuser.
bool nuv_posix_sticky_keeps(int dir, const struct stat* st, uid_t user);

// Errors that say the system refuses this user's writes to the file; a
// file system mounted read-only is told apart by its own.
bool nuv_posix_writes_refused(int err);

// Opens a regular file at the name as a stream with the open flags and
// stdio mode; a file it creates is made with made_mode. NULL for anything
// else.
FILE* nuv_posix_open_regular(posix_at a, int flags, const char* mode, mode_t made_mode);

// An extended attribute of the held directory itself, or of the name in it
// (a link there not followed), as getxattr answers.
ssize_t nuv_posix_dir_xattr(int dir, const char* attr, void* value, size_t size);
ssize_t nuv_posix_at_xattr(posix_at a, const char* attr, void* value, size_t size);

// Gives the open file, which this process made, the grants g (NULL: a
// first file's); what came of it.
nuv_plat_access nuv_posix_grant(int fd, const nuv_plat_grants* g);

// The grants that only the users who may write a file with g get (NULL: a
// first file's).
void nuv_posix_writers_only(const nuv_plat_grants* g, nuv_plat_grants* w);
