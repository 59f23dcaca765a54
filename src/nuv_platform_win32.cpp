// Win32 backend of the platform layer: the UTF-8 command line and the wide
// names of paths, file views through file mappings, file sizes, console input
// readiness, sleeping, the wall clock, the standard streams, and the
// program's files: shared regular-only streams, temporaries held by their
// share mode, and moves that wait out a brief sharing violation.
#include "nuv/nuv_platform.h"

#include <windows.h>

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <time.h>

#include <cstring>

// ---- Text ----
//
// Inside, arguments and paths are UTF-8, as on every other system; Windows
// takes them as wide text. The command line becomes UTF-8 once at start, and
// every call below that names a file takes the name from wide_path_of.

// The most a wide path or the wide command line holds, terminator included.
static const int WIDE_CHARS = 32768;

// The command line in UTF-8: at most three bytes for each wide character, and
// a terminator for each argument, of which there are fewer than WIDE_CHARS.
static char utf8_args_text[3 * WIDE_CHARS + WIDE_CHARS];
static char* utf8_args[WIDE_CHARS + 1];

nuv_v1_status nuv_plat_utf8_args(int argc, wchar_t** wargv, char*** argv) {
    if (argc < 0 || argc >= WIDE_CHARS) return NUV_V1_INVALID_ARGUMENT;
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

struct wide_path {
    WCHAR text[WIDE_CHARS];
};

// A UTF-8 path as the wide calls take it: made full by GetFullPathNameW,
// which resolves a relative path, "." and ".." and forward slashes, and then
// put in the long form "\\?\", which the system takes verbatim and without the
// short length limit. A name the system gives in a device or long form of its
// own ("\\.\NUL") stays so. false, with the last error set, when the path is
// no UTF-8 text or its full form does not fit.
static bool wide_path_of(const char* path, wide_path* w) {
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, w->text, WIDE_CHARS) == 0) return false;
    static const WCHAR LONG_FORM[] = L"\\\\?\\", LONG_UNC[] = L"\\\\?\\UNC";
    const int reserve = 8;   // the longer prefix
    WCHAR full[WIDE_CHARS];
    const DWORD n = GetFullPathNameW(w->text, WIDE_CHARS - reserve, full, nullptr);
    if (n == 0) return false;
    if (n >= WIDE_CHARS - reserve) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const bool prefixed = full[0] == L'\\' && full[1] == L'\\' && (full[2] == L'?' || full[2] == L'.');
    const bool unc = !prefixed && full[0] == L'\\' && full[1] == L'\\';
    // A UNC name keeps one of its two leading backslashes after "\\?\UNC".
    const WCHAR* prefix = prefixed ? L"" : unc ? LONG_UNC : LONG_FORM;
    const size_t p = wcslen(prefix);
    const WCHAR* rest = unc ? full + 1 : full;
    memcpy(w->text, prefix, p * sizeof(WCHAR));
    memcpy(w->text + p, rest, (wcslen(rest) + 1) * sizeof(WCHAR));
    return true;
}

// ---- Handles ----

// Handles are stored as they are; a failed CreateFileW gives the invalid
// value, which is never stored, so 0 keeps meaning "none".
static uintptr_t handle_word(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }
static HANDLE word_handle(uintptr_t w) { return reinterpret_cast<HANDLE>(w); }

static HANDLE create_file(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    wide_path w;
    if (!wide_path_of(path, &w)) return INVALID_HANDLE_VALUE;
    return CreateFileW(w.text, access, share, nullptr, disposition, flags, nullptr);
}

// Every file is opened sharing reading, writing and deleting, so that other
// processes may read it meanwhile and replace it under its name.
static HANDLE open_shared(const char* path, DWORD access, DWORD disposition) {
    return create_file(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                       FILE_ATTRIBUTE_NORMAL);
}

nuv_v1_status nuv_plat_view_open(const char* path, nuv_plat_view* view) {
    memset(view, 0, sizeof *view);
    HANDLE file = open_shared(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return NUV_V1_IO_ERROR;
    view->file_handle = handle_word(file);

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
    view->mapping_handle = handle_word(mapping);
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
    if (view->mapping_handle != 0) CloseHandle(word_handle(view->mapping_handle));
    if (view->file_handle != 0) CloseHandle(word_handle(view->file_handle));
    memset(view, 0, sizeof *view);
}

uint64_t nuv_plat_file_size(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    // A directory cannot be opened this way and gives 0.
    HANDLE file = open_shared(path, GENERIC_READ, OPEN_EXISTING);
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

// ---- Files ----

// How long a move retries while another process or a file scanner holds
// the file briefly.
static const uint64_t MOVE_RETRY_MS = 1000;

// The attributes of whatever the name leads to, through links; false when
// nothing can be opened under it.
static bool query(const char* path, BY_HANDLE_FILE_INFORMATION* info, DWORD* type) {
    HANDLE h = create_file(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) return false;
    *type = GetFileType(h);
    BOOL ok = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return ok != 0;
}

nuv_plat_kind nuv_plat_kind_of(const char* path) {
    if (path == nullptr || path[0] == '\0') return NUV_PLAT_MISSING;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD type = 0;
    if (!query(path, &info, &type)) {
        DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? NUV_PLAT_MISSING : NUV_PLAT_OTHER;
    }
    if (type != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return NUV_PLAT_OTHER;
    return NUV_PLAT_REGULAR;
}

// A stream over the handle, which it then owns; NULL (the handle closed) on
// failure.
static FILE* stream_over(HANDLE h, int flags, const char* mode) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, mode);
    if (f == nullptr) _close(fd);
    return f;
}

// A device or a directory is refused before it is opened for use.
static FILE* open_regular(const char* path, DWORD access, DWORD disposition, int flags, const char* mode) {
    if (path == nullptr || path[0] == '\0' || nuv_plat_kind_of(path) == NUV_PLAT_OTHER) return nullptr;
    HANDLE h = open_shared(path, access, disposition);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    return stream_over(h, flags, mode);
}

FILE* nuv_plat_open_read(const char* path) {
    return open_regular(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, "rb");
}

// Links are followed here as the system follows them; on this system no
// directory lets another user plant one where this user writes.
FILE* nuv_plat_open_append(const char* path, int* made) {
    *made = 0;
    FILE* f = open_regular(path, GENERIC_WRITE, OPEN_EXISTING, _O_APPEND, "ab");
    if (f == nullptr && nuv_plat_kind_of(path) == NUV_PLAT_MISSING) {
        f = open_regular(path, GENERIC_WRITE, CREATE_NEW, _O_APPEND, "ab");
        *made = f != nullptr;
    }
    return f;
}

nuv_v1_status nuv_plat_stream_size(FILE* f, uint64_t* size) {
    const __int64 n = _filelengthi64(_fileno(f));
    if (n < 0) return NUV_V1_IO_ERROR;
    *size = static_cast<uint64_t>(n);
    return NUV_V1_OK;
}

nuv_v1_status nuv_plat_cut_stream(FILE* f, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) return NUV_V1_IO_ERROR;
    return _chsize_s(_fileno(f), static_cast<__int64>(size)) == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

nuv_v1_status nuv_plat_seek_stream(FILE* f, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return NUV_V1_IO_ERROR;
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// Errors that another process's brief hold on a file gives: a sharing
// violation, or a file that is open or waiting to be deleted.
static bool held_elsewhere(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

static bool read_only(const wide_path* w) {
    DWORD a = GetFileAttributesW(w->text);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

// A read-only file cannot be replaced; the files the program replaces are
// its own, as they are on a system whose rename ignores the attribute.
static void make_replaceable(const wide_path* w) {
    DWORD a = GetFileAttributesW(w->text);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0)
        SetFileAttributesW(w->text, a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

// Writing is not shared: that is the hold.
static HANDLE open_temporary(const wide_path* w) {
    return CreateFileW(w->text, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The temporary is held by its share mode: a writer shares reading and
// deleting but not writing, so a second writer's open meets a sharing
// violation until the first one closes it. A crashed holder's share mode
// goes with its process.
nuv_plat_try nuv_plat_temp_try_open(const char* path, nuv_plat_temp* t) {
    memset(t, 0, sizeof *t);
    t->path = path;
    wide_path w;
    if (path == nullptr || path[0] == '\0' || !wide_path_of(path, &w)) return NUV_PLAT_REFUSED;
    if (nuv_plat_kind_of(path) == NUV_PLAT_OTHER) return NUV_PLAT_FOREIGN;
    HANDLE h = open_temporary(&w);
    // A read-only leftover is no other writer's: it is taken over, as the
    // program's own files are replaced whatever their attribute.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED && read_only(&w)) {
        make_replaceable(&w);
        h = open_temporary(&w);
    }
    if (h == INVALID_HANDLE_VALUE) return held_elsewhere(GetLastError()) ? NUV_PLAT_BUSY : NUV_PLAT_REFUSED;
    // A second name makes the file someone else's too: writing it would
    // write theirs.
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) || info.nNumberOfLinks > 1) {
        CloseHandle(h);
        return NUV_PLAT_FOREIGN;
    }
    if (!SetEndOfFile(h)) {
        CloseHandle(h);
        return NUV_PLAT_REFUSED;
    }
    t->handle = handle_word(h);
    t->f = stream_over(h, 0, "wb");
    return t->f != nullptr ? NUV_PLAT_HELD : NUV_PLAT_REFUSED;
}

// The target's full name as the rename of an open file wants it: in the NT
// namespace, "\??\" where the long form has "\\?\". The record's name
// member is followed by the room for it.
struct rename_request {
    FILE_RENAME_INFO info;
    WCHAR room[WIDE_CHARS];
};

static bool fill_rename(rename_request* r, const wide_path* to) {
    if (wcsncmp(to->text, L"\\\\?\\", 4) != 0) return false;
    memset(r, 0, sizeof *r);
    r->info.ReplaceIfExists = TRUE;
    const size_t n = wcslen(to->text);
    WCHAR* name = r->info.FileName;
    memcpy(name, to->text, (n + 1) * sizeof(WCHAR));
    name[1] = L'?';
    r->info.FileNameLength = static_cast<DWORD>(n * sizeof(WCHAR));
    return true;
}

// Access on Windows is the directory's to give; only the read-only
// attribute travels with a file, and the program's own files are replaced
// whatever it says.
nuv_plat_access nuv_plat_temp_take_access(nuv_plat_temp* t, const char*) {
    return t->f != nullptr ? NUV_PLAT_ACCESS_KEPT : NUV_PLAT_ACCESS_FAILED;
}

nuv_plat_access nuv_plat_stream_take_access(FILE*, const char*) {
    return NUV_PLAT_ACCESS_KEPT;
}

nuv_v1_status nuv_plat_temp_flush(nuv_plat_temp* t) {
    if (t->f == nullptr) return NUV_V1_IO_ERROR;
    if (t->flushed) return NUV_V1_OK;
    // A stream that ever failed a write may have dropped bytes that no later
    // flush brings back.
    if (fflush(t->f) != 0 || ferror(t->f) || !FlushFileBuffers(word_handle(t->handle))) return NUV_V1_IO_ERROR;
    t->flushed = 1;
    return NUV_V1_OK;
}

// The temporary moves while it is still open, by its handle, so that no
// other writer can take its name between the last write and the move.
nuv_v1_status nuv_plat_temp_move(nuv_plat_temp* t, const char* to) {
    if (t->moved || nuv_plat_temp_flush(t) != NUV_V1_OK) return NUV_V1_IO_ERROR;
    HANDLE h = word_handle(t->handle);
    wide_path target;
    rename_request request;
    if (!wide_path_of(to, &target) || !fill_rename(&request, &target)) return NUV_V1_IO_ERROR;
    make_replaceable(&target);
    nuv_plat_wait wait = nuv_plat_wait_begin();
    while (!SetFileInformationByHandle(h, FileRenameInfo, &request, sizeof request)) {
        if (!held_elsewhere(GetLastError()) || nuv_plat_waited_ms(&wait) > MOVE_RETRY_MS) return NUV_V1_IO_ERROR;
        nuv_plat_wait_pause(&wait);
    }
    t->moved = 1;
    return NUV_V1_OK;
}

void nuv_plat_temp_close(nuv_plat_temp* t) {
    if (t->f == nullptr) return;
    // Deleted through its handle: the name goes when the handle closes, so
    // that no waiting process has taken it before.
    if (!t->moved) {
        FILE_DISPOSITION_INFO gone = {TRUE};
        SetFileInformationByHandle(word_handle(t->handle), FileDispositionInfo, &gone, sizeof gone);
    }
    fclose(t->f);
    t->f = nullptr;
}

nuv_v1_status nuv_plat_remove(const char* path) {
    wide_path w;
    return path != nullptr && wide_path_of(path, &w) && DeleteFileW(w.text) ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

static bool same_identity(const BY_HANDLE_FILE_INFORMATION* a, const BY_HANDLE_FILE_INFORMATION* b) {
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber && a->nFileIndexHigh == b->nFileIndexHigh &&
           a->nFileIndexLow == b->nFileIndexLow;
}

int nuv_plat_is_open_file(uintptr_t file_handle, const char* path) {
    BY_HANDLE_FILE_INFORMATION open_info, named;
    DWORD type = 0;
    if (file_handle == 0 || path == nullptr) return 0;
    return GetFileInformationByHandle(word_handle(file_handle), &open_info) && query(path, &named, &type) &&
           same_identity(&open_info, &named);
}

int nuv_plat_same_file(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return 0;
    BY_HANDLE_FILE_INFORMATION ia, ib;
    DWORD ta = 0, tb = 0;
    const bool has_a = query(a, &ia, &ta), has_b = query(b, &ib, &tb);
    if (has_a && has_b) return same_identity(&ia, &ib);
    if (has_a || has_b) return 0;
    wide_path fa, fb;
    if (!wide_path_of(a, &fa) || !wide_path_of(b, &fb)) return strcmp(a, b) == 0;
    // Names compare as the file system compares them: by code unit, ignoring case.
    return CompareStringOrdinal(fa.text, -1, fb.text, -1, TRUE) == CSTR_EQUAL;
}

// Whatever the name leads to, through links, is what the system says the
// open file's name is; a name that is no link keeps its spelling. No
// directory here lets another user plant a link where this user writes.
nuv_v1_status nuv_plat_follow_links(char* out, size_t out_size, int*) {
    wide_path given;
    if (!wide_path_of(out, &given)) return NUV_V1_OK;
    HANDLE h = CreateFileW(given.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return NUV_V1_OK;   // nothing there yet: the name as given
    wide_path final_name;
    DWORD got = GetFinalPathNameByHandleW(h, final_name.text, WIDE_CHARS, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (got == 0 || got >= WIDE_CHARS || CompareStringOrdinal(given.text, -1, final_name.text, -1, TRUE) == CSTR_EQUAL)
        return NUV_V1_OK;
    // Shown and used without the long form's prefix, which the wide calls
    // add again; a network name keeps its two leading backslashes.
    const WCHAR* name = final_name.text;
    if (wcsncmp(name, L"\\\\?\\UNC\\", 8) == 0) {
        name += 6;
        final_name.text[6] = L'\\';
    } else if (wcsncmp(name, L"\\\\?\\", 4) == 0) {
        name += 4;
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, out, static_cast<int>(out_size), nullptr, nullptr);
    return n != 0 ? NUV_V1_OK : NUV_V1_INVALID_ARGUMENT;
}
