// Win32 backend of the platform layer: file views through file mappings,
// file sizes, console input readiness, sleeping, the wall clock, flushing to
// disk, and the atomic file swap with its backup.
#include "nuv/nuv_platform.h"

#include <windows.h>

#include <conio.h>
#include <io.h>
#include <time.h>

#include <cstring>

// Handles are stored as they are; a failed CreateFileA gives the invalid
// value, which is never stored, so 0 keeps meaning "none".
static uintptr_t handle_word(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }
static HANDLE word_handle(uintptr_t w) { return reinterpret_cast<HANDLE>(w); }

nuv_v1_status nuv_plat_view_open(const char* path, nuv_plat_view* view) {
    memset(view, 0, sizeof *view);
    // Shared reading lets a second view of the same model open beside this one.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return NUV_V1_IO_ERROR;
    view->file_handle = handle_word(file);

    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        nuv_plat_view_close(view);
        return NUV_V1_IO_ERROR;
    }
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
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
    // Sharing writes too: the size of a file that another process is writing
    // is still wanted. A directory cannot be opened this way and gives 0.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// The executable reserves its big stack at link time, so the caller's own
// thread already has it.
int nuv_plat_run_with_stack(int (*fn)(void*), void* arg, uint64_t) {
    return fn(arg);
}

// Durable file replacement: flushing to disk, the atomic swap with its
// backup, and 64-bit stream positions.

nuv_v1_status nuv_plat_sync_stream(FILE* f) {
    if (fflush(f) != 0) return NUV_V1_IO_ERROR;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return NUV_V1_IO_ERROR;
    return FlushFileBuffers(h) ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// The backup is made first, as a second link to the old file, so that the
// old file never has to leave its name: the rename that follows replaces the
// target in one step. (ReplaceFileA moves the old file away before the new
// one arrives, which leaves the name empty for a moment.) A volume without
// links gets a copy instead. Whatever held the backup name is gone first.
static bool keep_backup(const char* to, const char* backup) {
    DeleteFileA(backup);
    if (CreateHardLinkA(backup, to, nullptr)) return true;
    return CopyFileA(to, backup, TRUE) != 0;
}

nuv_v1_status nuv_plat_replace_file(const char* from, const char* to, const char* backup) {
    if (backup != nullptr && !keep_backup(to, backup)) return NUV_V1_IO_ERROR;
    // A rename within one volume that replaces the target in one step.
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (backup != nullptr) DeleteFileA(backup);
        return NUV_V1_IO_ERROR;
    }
    return NUV_V1_OK;
}

nuv_v1_status nuv_plat_seek_stream(FILE* f, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return NUV_V1_IO_ERROR;
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}
