// Win32 backend of the platform layer, its room of files: the directories
// found for the program's files, kept as their resolved paths, what stands
// at a name, shared regular-only streams, temporaries held by their share
// mode, moves that wait out a brief sharing violation, and the grants and
// owners that Windows leaves to a file's directory.
#include "nuv_platform_win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Directories ----
//
// A directory found for a command is kept as its resolved path, and held
// open sharing everything, which keeps nobody from using it; a name in it
// is its last part after that path.

static const char* last_part(const char* name) {
    const char* part = name;
    for (const char* p = name; *p != '\0'; p++) {
        if (*p == '/' || *p == '\\') part = p + 1;
    }
    return part;
}

// Room for the whole name that a name in a held directory stands for.
struct at_name {
    char text[2 * NUV_PATH_BYTES + 2];
};

// The whole name: the directory's resolved path and the last part; the name
// itself where no directory was resolved. Empty when it does not fit.
static const char* whole_name(nuv_plat_at at, at_name* out) {
    const char* dir = at.dir != nullptr ? at.dir->path : "";
    const char* name = at.name != nullptr ? at.name : "";
    const size_t n = strlen(dir);
    const bool joined = n != 0 && dir[n - 1] != '\\' && dir[n - 1] != '/';
    const int written = n == 0 ? snprintf(out->text, sizeof out->text, "%s", name)
                               : snprintf(out->text, sizeof out->text, "%s%s%s", dir, joined ? "\\" : "",
                                          last_part(name));
    if (written < 0 || static_cast<size_t>(written) >= sizeof out->text) out->text[0] = '\0';
    return out->text;
}

// The system's final name of an open handle, without the long form's
// prefix, which the wide calls add again; a network name keeps its two
// leading backslashes. False where it cannot be had or does not fit.
static bool final_name_of(HANDLE h, wide_path* room, char* out, size_t out_size) {
    const DWORD got = GetFinalPathNameByHandleW(h, room->text, NUV_WIN32_WIDE_CHARS, FILE_NAME_NORMALIZED);
    if (got == 0 || got >= NUV_WIN32_WIDE_CHARS) return false;
    const WCHAR* name = room->text;
    if (wcsncmp(name, L"\\\\?\\UNC\\", 8) == 0) {
        name += 6;
        room->text[6] = L'\\';
    } else if (wcsncmp(name, L"\\\\?\\", 4) == 0) {
        name += 4;
    }
    return WideCharToMultiByte(CP_UTF8, 0, name, -1, out, static_cast<int>(out_size), nullptr, nullptr) != 0;
}

// ---- Files ----

// How long a move retries while another process or a file scanner holds
// the file briefly.
static const uint64_t MOVE_RETRY_MS = 1000;

// The attributes of whatever the name leads to, through links; false when
// nothing can be opened under it.
static bool query(const char* path, BY_HANDLE_FILE_INFORMATION* info, DWORD* type) {
    HANDLE h = nuv_win32_create_file(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) return false;
    *type = GetFileType(h);
    BOOL ok = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return ok != 0;
}

static bool same_identity(const BY_HANDLE_FILE_INFORMATION* a, const BY_HANDLE_FILE_INFORMATION* b) {
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber && a->nFileIndexHigh == b->nFileIndexHigh &&
           a->nFileIndexLow == b->nFileIndexLow;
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

// True when the name leads to a directory.
static bool is_directory(const char* path) {
    BY_HANDLE_FILE_INFORMATION info;
    DWORD type = 0;
    return query(path, &info, &type) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A device or a directory is refused before it is opened for use; a
// directory says so.
static FILE* open_regular(const char* path, DWORD access, DWORD disposition, int flags, const char* mode) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (nuv_plat_kind_of(path) == NUV_PLAT_OTHER) {
        if (is_directory(path)) SetLastError(NUV_WIN32_IS_DIRECTORY);
        return nullptr;
    }
    HANDLE h = nuv_win32_open_shared(path, access, disposition);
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

// No directory here lets another user plant a link where this user writes.
FILE* nuv_plat_open_read_at(nuv_plat_at at) {
    at_name w;
    FILE* f = nuv_plat_open_read(whole_name(at, &w));
    if (f == nullptr) nuv_plat_note_error();
    return f;
}

uint64_t nuv_plat_size_at(nuv_plat_at at) {
    at_name w;
    return nuv_plat_file_size(whole_name(at, &w));
}

nuv_plat_kind nuv_plat_kind_at(nuv_plat_at at) {
    at_name w;
    return nuv_plat_kind_of(whole_name(at, &w));
}

// Access on Windows is the directory's to give: whoever may replace a file
// there may replace this one, so the open only reads it, sharing everything,
// as every file here is opened.
nuv_plat_found nuv_plat_open_replaced(nuv_plat_at at, FILE** f, uint32_t*) {
    at_name w;
    const char* path = whole_name(at, &w);
    *f = nullptr;
    switch (nuv_plat_kind_of(path)) {
    case NUV_PLAT_MISSING: return NUV_PLAT_FOUND_MISSING;
    case NUV_PLAT_OTHER: return is_directory(path) ? NUV_PLAT_FOUND_DIRECTORY : NUV_PLAT_FOUND_OTHER;
    default: break;
    }
    *f = nuv_plat_open_read(path);
    return *f != nullptr ? NUV_PLAT_FOUND_OPEN : NUV_PLAT_FOUND_FAILED;
}

// A replacing move meets a sharing violation while another process has the
// file open, unless every holder shares deleting and the move asks for the
// newer semantics, which not every system has.
int nuv_plat_open_blocks_replace(void) {
    return 1;
}

int nuv_plat_names_stream(nuv_plat_at at, FILE* f) {
    at_name w;
    const char* path = whole_name(at, &w);
    BY_HANDLE_FILE_INFORMATION opened, named;
    DWORD type = 0;
    if (!query(path, &named, &type)) return f == nullptr && nuv_plat_kind_of(path) == NUV_PLAT_MISSING;
    HANDLE h = f != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))) : INVALID_HANDLE_VALUE;
    return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &opened) && same_identity(&opened, &named);
}

nuv_plat_right nuv_plat_may_replace(nuv_plat_at, uint32_t*) {
    return NUV_PLAT_MAY_WRITE;
}

// Links are followed here as the system follows them; on this system no
// directory lets another user plant one where this user writes.
FILE* nuv_plat_open_append(nuv_plat_at at, const nuv_plat_grants*, int* made, nuv_plat_access* access) {
    at_name name;
    const char* path = whole_name(at, &name);
    *made = 0;
    if (access != nullptr) *access = NUV_PLAT_ACCESS_KEPT;
    FILE* f = open_regular(path, GENERIC_WRITE, OPEN_EXISTING, _O_APPEND, "ab");
    if (f == nullptr && nuv_plat_kind_of(path) == NUV_PLAT_MISSING) {
        f = open_regular(path, GENERIC_WRITE, CREATE_NEW, _O_APPEND, "ab");
        *made = f != nullptr;
    }
    if (f == nullptr) nuv_plat_note_error();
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
nuv_plat_try nuv_plat_temp_try_open(nuv_plat_at at, const char*, const nuv_plat_grants*, nuv_plat_temp* t) {
    memset(t, 0, sizeof *t);
    t->at = at;
    t->blocked = at.name;
    at_name name;
    const char* path = whole_name(at, &name);
    wide_path* w = path[0] != '\0' ? nuv_win32_wide_path_of(path) : nullptr;
    if (w == nullptr) return NUV_PLAT_REFUSED;
    if (nuv_plat_kind_of(path) == NUV_PLAT_OTHER) {
        nuv_win32_wide_path_free(w);
        return NUV_PLAT_FOREIGN;
    }
    HANDLE h = open_temporary(w);
    // A read-only leftover is no other writer's: it is taken over, as the
    // program's own files are replaced whatever their attribute.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED && read_only(w)) {
        make_replaceable(w);
        h = open_temporary(w);
    }
    nuv_win32_wide_path_free(w);
    if (h == INVALID_HANDLE_VALUE) {
        if (held_elsewhere(GetLastError())) return NUV_PLAT_BUSY;
        nuv_plat_note_error();
        return NUV_PLAT_REFUSED;
    }
    // A second name makes the file someone else's too: writing it would
    // write theirs.
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) || info.nNumberOfLinks > 1) {
        CloseHandle(h);
        return NUV_PLAT_FOREIGN;
    }
    if (!SetEndOfFile(h)) {
        nuv_plat_note_error();
        CloseHandle(h);
        return NUV_PLAT_REFUSED;
    }
    t->handle = nuv_win32_handle_word(h);
    t->f = stream_over(h, 0, "wb");
    return t->f != nullptr ? NUV_PLAT_HELD : NUV_PLAT_REFUSED;
}

// The target's full name as the rename of an open file wants it: in the NT
// namespace, "\??\" where the long form has "\\?\". The record's name
// member is followed by the room for it.
struct rename_request {
    FILE_RENAME_INFO info;
    WCHAR room[NUV_WIN32_WIDE_CHARS];
};

// The request to move onto the target, for free_keeping_error to free; NULL
// when the target is in no long form or there is no room for the request.
static rename_request* rename_request_of(const wide_path* to) {
    if (wcsncmp(to->text, L"\\\\?\\", 4) != 0) return nullptr;
    rename_request* r = static_cast<rename_request*>(calloc(1, sizeof(rename_request)));
    if (r == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    r->info.ReplaceIfExists = TRUE;
    const size_t n = wcslen(to->text);
    WCHAR* name = r->info.FileName;
    memcpy(name, to->text, (n + 1) * sizeof(WCHAR));
    name[1] = L'?';
    r->info.FileNameLength = static_cast<DWORD>(n * sizeof(WCHAR));
    return r;
}

// Access on Windows is the directory's to give; only the read-only
// attribute travels with a file, and the program's own files are replaced
// whatever it says.
nuv_v1_status nuv_plat_grants_of(FILE*, nuv_plat_grants* g) {
    memset(g, 0, sizeof *g);
    return NUV_V1_OK;
}

nuv_plat_access nuv_plat_temp_grant(nuv_plat_temp* t, const nuv_plat_grants*) {
    return t->f != nullptr ? NUV_PLAT_ACCESS_KEPT : NUV_PLAT_ACCESS_FAILED;
}

nuv_v1_status nuv_plat_first_grants(const nuv_plat_dir*, nuv_plat_grants* g) {
    memset(g, 0, sizeof *g);
    return NUV_V1_OK;
}

int nuv_plat_reads_wider(const nuv_plat_grants*, const nuv_plat_grants*) {
    return 0;
}

int nuv_plat_user_may_read(uint32_t, const nuv_plat_grants*) {
    return 1;
}

nuv_v1_status nuv_plat_id_of(FILE* f, nuv_plat_id* id) {
    BY_HANDLE_FILE_INFORMATION info;
    const HANDLE h = f != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))) : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return NUV_V1_IO_ERROR;
    *id = {info.dwVolumeSerialNumber, static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return NUV_V1_OK;
}

uint32_t nuv_plat_names_of(FILE* f) {
    BY_HANDLE_FILE_INFORMATION info;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) ? info.nNumberOfLinks : 0;
}

// Files here carry no owner that the program looks at: every file counts as
// the user's own, and every directory one they may write.
int nuv_plat_made_by_another(uint32_t) {
    return 0;
}

void nuv_plat_user_name(uint32_t user, char* out, size_t size) {
    snprintf(out, size, "%u", user);
}

void nuv_plat_group_name(uint32_t group, char* out, size_t size) {
    snprintf(out, size, "%u", group);
}

void nuv_plat_mend_wider(const nuv_plat_grants*, const nuv_plat_grants*, const char*, const char*, char* out,
                         size_t size) {
    if (size != 0) out[0] = '\0';
}

nuv_plat_maker nuv_plat_maker_may_write(uint32_t, const nuv_plat_dir* d, const nuv_plat_id*, char* where,
                                        size_t size) {
    snprintf(where, size, "%s", d != nullptr ? d->path : "");
    return NUV_PLAT_MAKER_MAY;
}

int nuv_plat_maker_may_displace(uint32_t, nuv_plat_at, uint32_t*) {
    return 1;
}

// No directory here keeps a user from removing a file they may write.
nuv_plat_in_way nuv_plat_in_the_way(nuv_plat_at at, int, uint32_t*) {
    return nuv_plat_kind_at(at) == NUV_PLAT_OTHER ? NUV_PLAT_NOT_REGULAR : NUV_PLAT_CLEAR;
}


nuv_v1_status nuv_plat_temp_flush(nuv_plat_temp* t) {
    if (t->f == nullptr) return NUV_V1_IO_ERROR;
    if (t->flushed) return NUV_V1_OK;
    // A stream that ever failed a write may have dropped bytes that no later
    // flush brings back.
    if (fflush(t->f) != 0 || ferror(t->f) || !FlushFileBuffers(nuv_win32_word_handle(t->handle))) {
        nuv_plat_note_error();
        return NUV_V1_IO_ERROR;
    }
    t->flushed = 1;
    return NUV_V1_OK;
}

// The temporary moves while it is still open, by its handle, so that no
// other writer can take its name between the last write and the move.
nuv_v1_status nuv_plat_temp_move(nuv_plat_temp* t, const char* to) {
    if (t->moved || nuv_plat_temp_flush(t) != NUV_V1_OK) return NUV_V1_IO_ERROR;
    HANDLE h = nuv_win32_word_handle(t->handle);
    at_name name;
    wide_path* target = nuv_win32_wide_path_of(whole_name({t->at.dir, to}, &name));
    if (target == nullptr) return NUV_V1_IO_ERROR;
    rename_request* request = rename_request_of(target);
    if (request != nullptr) make_replaceable(target);
    nuv_win32_wide_path_free(target);
    if (request == nullptr) return NUV_V1_IO_ERROR;
    bool moved = true;
    nuv_plat_wait wait = nuv_plat_wait_begin();
    while (!SetFileInformationByHandle(h, FileRenameInfo, request, sizeof *request)) {
        if (!held_elsewhere(GetLastError()) || nuv_plat_waited_ms(&wait) > MOVE_RETRY_MS) {
            moved = false;
            break;
        }
        nuv_plat_wait_pause(&wait);
    }
    nuv_win32_free_keeping_error(request);
    if (!moved) {
        nuv_plat_note_error();
        return NUV_V1_IO_ERROR;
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
        SetFileInformationByHandle(nuv_win32_word_handle(t->handle), FileDispositionInfo, &gone, sizeof gone);
    }
    fclose(t->f);
    t->f = nullptr;
}

nuv_v1_status nuv_plat_remove_at(nuv_plat_at at) {
    at_name name;
    wide_path* w = nuv_win32_wide_path_of(whole_name(at, &name));
    const bool removed = w != nullptr && DeleteFileW(w->text);
    nuv_win32_wide_path_free(w);
    return removed ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

int nuv_plat_is_open_file(uintptr_t file_handle, nuv_plat_at at) {
    BY_HANDLE_FILE_INFORMATION open_info, named;
    DWORD type = 0;
    at_name name;
    const char* path = whole_name(at, &name);
    if (file_handle == 0 || path[0] == '\0') return 0;
    return GetFileInformationByHandle(nuv_win32_word_handle(file_handle), &open_info) && query(path, &named, &type) &&
           same_identity(&open_info, &named);
}

int nuv_plat_same_file(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return 0;
    BY_HANDLE_FILE_INFORMATION ia, ib;
    DWORD ta = 0, tb = 0;
    const bool has_a = query(a, &ia, &ta), has_b = query(b, &ib, &tb);
    if (has_a && has_b) return same_identity(&ia, &ib);
    if (has_a || has_b) return 0;
    wide_path* fa = nuv_win32_wide_path_of(a);
    wide_path* fb = fa != nullptr ? nuv_win32_wide_path_of(b) : nullptr;
    // Names compare as the file system compares them: by code unit, ignoring case.
    const int same = fb == nullptr ? strcmp(a, b) == 0
                                   : CompareStringOrdinal(fa->text, -1, fb->text, -1, TRUE) == CSTR_EQUAL;
    nuv_win32_wide_path_free(fb);
    nuv_win32_wide_path_free(fa);
    return same;
}

// Whatever the name leads to, through links, is what the system says the
// open file's name is; a name that is no link keeps its spelling. No
// directory here lets another user plant a link where this user writes.
// final_name is room for the system's answer.
static nuv_v1_status follow_wide(const wide_path* given, wide_path* final_name, char* out, size_t out_size) {
    HANDLE h = CreateFileW(given->text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return NUV_V1_OK;   // nothing there yet: the name as given
    const DWORD got = GetFinalPathNameByHandleW(h, final_name->text, NUV_WIN32_WIDE_CHARS, FILE_NAME_NORMALIZED);
    const bool same = got == 0 || got >= NUV_WIN32_WIDE_CHARS ||
                      CompareStringOrdinal(given->text, -1, final_name->text, -1, TRUE) == CSTR_EQUAL;
    const bool named = same || final_name_of(h, final_name, out, out_size);
    CloseHandle(h);
    return named ? NUV_V1_OK : NUV_V1_INVALID_ARGUMENT;
}

// A name that cannot be made wide, or with no room for the final name, is
// left as given.
nuv_v1_status nuv_plat_follow_links(char* out, size_t out_size, int*) {
    wide_path* given = nuv_win32_wide_path_of(out);
    wide_path* final_name = given != nullptr ? nuv_win32_wide_path_new() : nullptr;
    const nuv_v1_status st = final_name != nullptr ? follow_wide(given, final_name, out, out_size) : NUV_V1_OK;
    nuv_win32_wide_path_free(final_name);
    nuv_win32_wide_path_free(given);
    return st;
}

// The directory part of name, "." for none; a drive's root keeps its
// separator, which "C:" alone would not name.
static bool directory_part(const char* name, char* out, size_t size) {
    const char* part = last_part(name);
    int n = 0;
    if (part == name) n = snprintf(out, size, ".");
    else {
        const int len = static_cast<int>(part - name);
        const bool root = len == 1 || (len >= 2 && name[len - 2] == ':');
        n = snprintf(out, size, "%.*s", root ? len : len - 1, name);
    }
    return n >= 0 && static_cast<size_t>(n) < size;
}

// The directory is opened once, to be told and resolved, and held so.
nuv_v1_status nuv_plat_find(const char* path, char* name, size_t size, int* planted, nuv_plat_dir* d) {
    if (planted != nullptr) *planted = 0;
    memset(d, 0, sizeof *d);
    if (path == nullptr || name == nullptr || size == 0) return NUV_V1_INVALID_ARGUMENT;
    const int n = snprintf(name, size, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= size) return NUV_V1_INVALID_ARGUMENT;
    // A last part of "", "." or ".." names a directory, where no file can be.
    const char* part = last_part(name);
    if (strcmp(part, "") == 0 || strcmp(part, ".") == 0 || strcmp(part, "..") == 0) {
        SetLastError(NUV_WIN32_IS_DIRECTORY);
        nuv_plat_note_error();
        return NUV_V1_IO_ERROR;
    }
    nuv_v1_status st = nuv_plat_follow_links(name, size, planted);
    char dir[NUV_PATH_BYTES];
    if (st == NUV_V1_OK && !directory_part(name, dir, sizeof dir)) st = NUV_V1_INVALID_ARGUMENT;
    if (st != NUV_V1_OK) return st;
    HANDLE h = nuv_win32_create_file(dir, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
    BY_HANDLE_FILE_INFORMATION info;
    wide_path* room = h != INVALID_HANDLE_VALUE ? nuv_win32_wide_path_new() : nullptr;
    bool found = room != nullptr && GetFileInformationByHandle(h, &info);
    if (found && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetLastError(ERROR_DIRECTORY);
        found = false;
    }
    if (found && !final_name_of(h, room, d->path, sizeof d->path)) snprintf(d->path, sizeof d->path, "%s", dir);
    nuv_win32_wide_path_free(room);
    if (!found) {
        nuv_plat_note_error();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        memset(d, 0, sizeof *d);
        return NUV_V1_IO_ERROR;
    }
    d->handle = nuv_win32_handle_word(h);
    d->id = {info.dwVolumeSerialNumber, static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return NUV_V1_OK;
}

// The directory is kept as its path: one that is waiting to be deleted, or
// whose path no longer leads to it, is gone for every call that names a file
// in it.
int nuv_plat_dir_removed(const nuv_plat_dir* d) {
    if (d == nullptr || d->handle == 0) return 0;
    FILE_STANDARD_INFO standard;
    if (GetFileInformationByHandleEx(nuv_win32_word_handle(d->handle), FileStandardInfo, &standard,
                                     sizeof standard) &&
        standard.DeletePending)
        return 1;
    BY_HANDLE_FILE_INFORMATION named;
    DWORD type = 0;
    if (!query(d->path, &named, &type)) return 1;
    const nuv_plat_id id = {named.dwVolumeSerialNumber,
                            static_cast<uint64_t>(named.nFileIndexHigh) << 32 | named.nFileIndexLow};
    return !nuv_plat_same_id(&id, &d->id);
}

void nuv_plat_dir_close(nuv_plat_dir* d) {
    if (d->handle != 0) CloseHandle(nuv_win32_word_handle(d->handle));
    memset(d, 0, sizeof *d);
}

// NTFS and FAT with long names alike.
uint32_t nuv_plat_name_max(const nuv_plat_dir*) {
    return 255;
}
