// Win32 backend of the platform layer, its plain room: the UTF-8 command
// line and the wide names of paths, file views through file mappings, file
// sizes, console input readiness, sleeping, the wall clock, the big stack,
// the standard streams, and why the last call failed. The program's files
// (the directories found for them, kept as their resolved paths, shared
// regular-only streams, temporaries held by their share mode, and moves
// that wait out a brief sharing violation) live in
// nuv_platform_win32_files.cpp.
#include "nuv_platform_win32.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Text ----
//
// Inside, arguments and paths are UTF-8, as on every other system; Windows
// takes them as wide text. The command line becomes UTF-8 once at start, and
// every call that names a file takes the name from nuv_win32_wide_path_of.

// The command line in UTF-8: at most three bytes for each wide character, and
// a terminator for each argument, of which there are fewer than
// NUV_WIN32_WIDE_CHARS.
static char utf8_args_text[3 * NUV_WIN32_WIDE_CHARS + NUV_WIN32_WIDE_CHARS];
static char* utf8_args[NUV_WIN32_WIDE_CHARS + 1];

nuv_v1_status nuv_plat_utf8_args(int argc, wchar_t** wargv, char*** argv) {
    if (argc < 0 || argc >= NUV_WIN32_WIDE_CHARS) return NUV_V1_INVALID_ARGUMENT;
    int used = 0;
    for (int i = 0; i < argc; i++) {
        char* out = utf8_args_text + used;
        const int room = static_cast<int>(sizeof utf8_args_text) - used;
        const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wargv[i], -1, out, room, nullptr, nullptr);
        if (n == 0) return NUV_V1_INVALID_ARGUMENT;
        utf8_args[i] = out;
        used += n;
    }
    utf8_args[argc] = nullptr;
    *argv = utf8_args;
    return NUV_V1_OK;
}

void nuv_win32_free_keeping_error(void* p) {
    const DWORD err = GetLastError();
    free(p);
    SetLastError(err);
}

wide_path* nuv_win32_wide_path_new(void) {
    wide_path* w = static_cast<wide_path*>(malloc(sizeof(wide_path)));
    if (w == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return w;
}

void nuv_win32_wide_path_free(wide_path* w) {
    nuv_win32_free_keeping_error(w);
}

// A UTF-8 path as the wide calls take it: made full by GetFullPathNameW,
// which resolves a relative path, "." and ".." and forward slashes, and then
// put in the long form "\\?\", which the system takes verbatim and without the
// short length limit. A name the system gives in a device or long form of its
// own ("\\.\NUL") stays so. NULL, with the last error set, when the path is
// no UTF-8 text, its full form does not fit or there is no room for it; else
// the caller frees it with nuv_win32_wide_path_free.
wide_path* nuv_win32_wide_path_of(const char* path) {
    wide_path* w = nuv_win32_wide_path_new();
    wide_path* full = w != nullptr ? nuv_win32_wide_path_new() : nullptr;
    if (full == nullptr ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, w->text, NUV_WIN32_WIDE_CHARS) == 0) {
        nuv_win32_wide_path_free(full);
        nuv_win32_wide_path_free(w);
        return nullptr;
    }
    static const WCHAR LONG_FORM[] = L"\\\\?\\", LONG_UNC[] = L"\\\\?\\UNC";
    const int reserve = 8;   // the longer prefix
    const DWORD n = GetFullPathNameW(w->text, NUV_WIN32_WIDE_CHARS - reserve, full->text, nullptr);
    if (n == 0 || n >= NUV_WIN32_WIDE_CHARS - reserve) {
        if (n != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);
        nuv_win32_wide_path_free(full);
        nuv_win32_wide_path_free(w);
        return nullptr;
    }
    const WCHAR* f = full->text;
    const bool prefixed = f[0] == L'\\' && f[1] == L'\\' && (f[2] == L'?' || f[2] == L'.');
    const bool unc = !prefixed && f[0] == L'\\' && f[1] == L'\\';
    // A UNC name keeps one of its two leading backslashes after "\\?\UNC".
    const WCHAR* prefix = prefixed ? L"" : unc ? LONG_UNC : LONG_FORM;
    const size_t p = wcslen(prefix);
    const WCHAR* rest = unc ? f + 1 : f;
    memcpy(w->text, prefix, p * sizeof(WCHAR));
    memcpy(w->text + p, rest, (wcslen(rest) + 1) * sizeof(WCHAR));
    nuv_win32_wide_path_free(full);
    return w;
}

// ---- Handles ----

HANDLE nuv_win32_create_file(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    wide_path* w = nuv_win32_wide_path_of(path);
    if (w == nullptr) return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(w->text, access, share, nullptr, disposition, flags, nullptr);
    nuv_win32_wide_path_free(w);
    return h;
}

HANDLE nuv_win32_open_shared(const char* path, DWORD access, DWORD disposition) {
    return nuv_win32_create_file(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                                 FILE_ATTRIBUTE_NORMAL);
}

nuv_v1_status nuv_plat_view_open(const char* path, nuv_plat_view* view) {
    memset(view, 0, sizeof *view);
    HANDLE file = nuv_win32_open_shared(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        // A directory refuses the open as access denied, which it is not.
        const DWORD err = GetLastError();
        if (nuv_plat_kind_of(path) != NUV_PLAT_OTHER) {
            SetLastError(err);
            nuv_plat_note_error();
        }
        return NUV_V1_IO_ERROR;
    }
    view->file_handle = nuv_win32_handle_word(file);

    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        nuv_plat_view_close(view);
        return NUV_V1_IO_ERROR;
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        nuv_plat_view_close(view);
        return NUV_V1_IO_ERROR;
    }
    view->mapping_handle = nuv_win32_handle_word(mapping);
    const void* base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (base == nullptr) {
        nuv_plat_view_close(view);
        return NUV_V1_IO_ERROR;
    }
    view->base = static_cast<const uint8_t*>(base);
    view->size = static_cast<uint64_t>(size.QuadPart);
    return NUV_V1_OK;
}

void nuv_plat_view_close(nuv_plat_view* view) {
    if (view->base != nullptr) UnmapViewOfFile(view->base);
    if (view->mapping_handle != 0) CloseHandle(nuv_win32_word_handle(view->mapping_handle));
    if (view->file_handle != 0) CloseHandle(nuv_win32_word_handle(view->file_handle));
    memset(view, 0, sizeof *view);
}

uint64_t nuv_plat_file_size(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    // A directory cannot be opened this way and gives 0.
    HANDLE file = nuv_win32_open_shared(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size;
    BOOL ok = GetFileSizeEx(file, &size);
    CloseHandle(file);
    if (!ok || size.QuadPart <= 0) return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

// A pipe or a file always has a line for the next read (or its end); on a
// console, or with no standard input at all, only a waiting key press counts.
int nuv_plat_input_ready(void) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (in != INVALID_HANDLE_VALUE && in != nullptr && !GetConsoleMode(in, &mode)) return 1;
    return _kbhit() != 0 ? 1 : 0;
}

void nuv_plat_sleep_ms(uint32_t ms) {
    Sleep(ms);
}

int64_t nuv_plat_time_seconds(void) {
    return static_cast<int64_t>(_time64(nullptr));
}

uint64_t nuv_plat_clock_ms(void) {
    return GetTickCount64();
}

// The executable reserves its big stack at link time, so the caller's own
// thread already has it.
int nuv_plat_run_with_stack(int (*fn)(void*), void* arg, uint64_t) {
    return fn(arg);
}

void nuv_plat_claim_std_streams(void) {
    static const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    FILE* const streams[3] = {stdin, stdout, stderr};
    for (int i = 0; i < 3; i++) {
        HANDLE h = GetStdHandle(ids[i]);
        if (h != nullptr && h != INVALID_HANDLE_VALUE && _fileno(streams[i]) >= 0) continue;
        // The runtime gives the stream the lowest free descriptor, which is
        // its own, before any file of the program's can take it.
        freopen("NUL", i == 0 ? "rb" : "wb", streams[i]);
    }
}

// Windows has no file-size limit signal.
void nuv_plat_quiet_size_limit(void) {}

// ---- Why a call failed ----

static thread_local DWORD noted = 0;

void nuv_plat_note_error(void) {
    noted = GetLastError();
}

void nuv_plat_forget_error(void) {
    noted = 0;
}

nuv_plat_cause nuv_plat_noted_cause(void) {
    switch (noted) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND: return NUV_PLAT_CAUSE_NO_DIRECTORY;
    case ERROR_DIRECTORY: return NUV_PLAT_CAUSE_NOT_DIRECTORY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return NUV_PLAT_CAUSE_NO_SPACE;
    case ERROR_WRITE_PROTECT: return NUV_PLAT_CAUSE_READ_ONLY;
    case ERROR_ACCESS_DENIED: return NUV_PLAT_CAUSE_DENIED;
    case ERROR_CRC:
    case ERROR_IO_DEVICE: return NUV_PLAT_CAUSE_IO;
    case ERROR_FILE_TOO_LARGE: return NUV_PLAT_CAUSE_TOO_LARGE;
    case ERROR_FILENAME_EXCED_RANGE: return NUV_PLAT_CAUSE_NAME_TOO_LONG;
    case ERROR_CANT_RESOLVE_FILENAME: return NUV_PLAT_CAUSE_LOOP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return NUV_PLAT_CAUSE_NO_MEMORY;
    case ERROR_TOO_MANY_OPEN_FILES: return NUV_PLAT_CAUSE_TOO_MANY_OPEN;
    case NUV_WIN32_IS_DIRECTORY: return NUV_PLAT_CAUSE_IS_DIRECTORY;
    default: return NUV_PLAT_CAUSE_UNKNOWN;
    }
}
