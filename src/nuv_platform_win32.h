// What the rooms of the Win32 backend share among themselves, and nothing
// beyond them: paths as the wide calls take them, handles kept as words,
// and files opened sharing everything.
#pragma once

#include <windows.h>

#include <cstdint>

#include "nuv/nuv_platform.h"

// The most a wide path or the wide command line holds, terminator included.
inline constexpr int NUV_WIN32_WIDE_CHARS = 32768;

// Wide paths and the records that hold one live on the heap: at 64 KiB
// each they would not fit the frame of a caller on a small stack.
struct wide_path {
    WCHAR text[NUV_WIN32_WIDE_CHARS];
};

// Freeing keeps the last error, which the callers read after the failed call
// that came before.
void nuv_win32_free_keeping_error(void* p);
// Room for a wide path; NULL, with the last error set, when there is none.
wide_path* nuv_win32_wide_path_new(void);
// Frees what nuv_win32_wide_path_new or nuv_win32_wide_path_of gave (NULL too).
void nuv_win32_wide_path_free(wide_path* w);
// A UTF-8 path as the wide calls take it, full and in the long form; NULL,
// with the last error set, when it cannot be had.
wide_path* nuv_win32_wide_path_of(const char* path);

// "An operation is not supported on a directory": what a name that is a
// directory's answers where the program wants a file (not every SDK's
// headers name it).
inline constexpr DWORD NUV_WIN32_IS_DIRECTORY = 336;

// Handles are stored as they are; a failed CreateFileW gives the invalid
// value, which is never stored, so 0 keeps meaning "none".
inline uintptr_t nuv_win32_handle_word(HANDLE h) {
    return reinterpret_cast<uintptr_t>(h);
}
inline HANDLE nuv_win32_word_handle(uintptr_t w) {
    return reinterpret_cast<HANDLE>(w);
}

HANDLE nuv_win32_create_file(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
// Every file is opened sharing reading, writing and deleting, so that other
// processes may read it meanwhile and replace it under its name.
HANDLE nuv_win32_open_shared(const char* path, DWORD access, DWORD disposition);
