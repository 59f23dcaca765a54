// The delta file and the pages side file: the learned cells saved so that the
// name always holds a complete file, their checked load, file sizes, and the
// generated pages that grow beside the delta and are trimmed to their tail.
#include "nuv/nuv_nvl.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "nuv/nuv_platform.h"

static_assert(std::endian::native == std::endian::little,
              "the header is written as it lies in memory; files are little-endian");

static const char NVL_MAGIC[4] = {'N', 'V', 'L', '1'};

// Forms path + suffix. A name that does not fit whole is refused, since a
// cut name can name another file, even the path itself.
static bool derive_name(char (&out)[NUV_PATH_BYTES], const char* path, const char* suffix) {
    int n = snprintf(out, sizeof out, "%s%s", path, suffix);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

uint64_t nuv_nvl_checksum(const void* data, uint64_t length) {
    if (data == nullptr) return 0;
    return nuv_hash64(data, length);
}

uint64_t nuv_nvl_file_size(const char* path) {
    return nuv_plat_file_size(path);
}

// Writes header and payload to the temporary and pushes them to disk, so
// that the file is complete before it can replace anything.
static nuv_v1_status write_temporary(const char* tmp, const nuv_nvl_header* h, const void* data) {
    FILE* f = fopen(tmp, "wb");
    if (f == nullptr) return NUV_V1_IO_ERROR;
    bool ok = fwrite(h, sizeof *h, 1, f) == 1 &&
              fwrite(data, 1, h->length, f) == h->length &&
              nuv_plat_sync_stream(f) == NUV_V1_OK;
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        remove(tmp);
        return NUV_V1_IO_ERROR;
    }
    return NUV_V1_OK;
}

nuv_v1_status nuv_nvl_save(const char* path, const void* data, uint64_t length, uint64_t learn_steps) {
    if (path == nullptr || path[0] == '\0' || data == nullptr || length == 0)
        return NUV_V1_INVALID_ARGUMENT;
    char tmp[NUV_PATH_BYTES];
    char prev[NUV_PATH_BYTES];
    if (!derive_name(tmp, path, ".tmp") || !derive_name(prev, path, ".prev"))
        return NUV_V1_INVALID_ARGUMENT;

    nuv_nvl_header h;
    memcpy(h.magic, NVL_MAGIC, sizeof h.magic);
    h.version = NUV_NVL_VERSION;
    h.length = length;
    h.learn_steps = learn_steps;
    h.checksum = nuv_nvl_checksum(data, length);
    nuv_v1_status st = write_temporary(tmp, &h, data);
    if (st != NUV_V1_OK) return st;

    // An empty target counts as missing and is not worth keeping.
    const char* backup = nuv_nvl_file_size(path) != 0 ? prev : nullptr;
    if (nuv_plat_replace_file(tmp, path, backup) != NUV_V1_OK) {
        remove(tmp);
        return NUV_V1_IO_ERROR;
    }
    return NUV_V1_OK;
}

// The checks after the open, in their order; the file is closed by the caller.
static nuv_v1_status read_checked(FILE* f, void* out, uint64_t length, uint64_t* learn_steps) {
    nuv_nvl_header h;
    if (fread(&h, sizeof h, 1, f) != 1) return NUV_V1_MALFORMED;
    if (memcmp(h.magic, NVL_MAGIC, sizeof h.magic) != 0) return NUV_V1_MALFORMED;
    if (h.version != NUV_NVL_VERSION) return NUV_V1_MALFORMED;
    if (h.length != length) return NUV_V1_MALFORMED;
    if (fread(out, 1, length, f) != length) return NUV_V1_MALFORMED;
    if (nuv_nvl_checksum(out, length) != h.checksum) return NUV_V1_MALFORMED;
    *learn_steps = h.learn_steps;
    return NUV_V1_OK;
}

nuv_v1_status nuv_nvl_load(const char* path, void* out, uint64_t length, uint64_t* learn_steps) {
    if (path == nullptr || path[0] == '\0' || out == nullptr || length == 0)
        return NUV_V1_INVALID_ARGUMENT;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return NUV_V1_IO_ERROR;
    uint64_t steps = 0;
    nuv_v1_status st = read_checked(f, out, length, &steps);
    fclose(f);
    if (st == NUV_V1_OK && learn_steps != nullptr) *learn_steps = steps;
    return st;
}

nuv_v1_status nuv_nvl_pages_append(const char* path, const void* source, uint64_t source_length,
                                   uint64_t seed, uint64_t total) {
    uint64_t h = seed ^ NUV_HASH_START;
    if (path == nullptr || path[0] == '\0' || source == nullptr || source_length == 0 || total == 0)
        return NUV_V1_INVALID_ARGUMENT;
    FILE* f = fopen(path, "ab");
    if (f == nullptr) return NUV_V1_IO_ERROR;

    const uint8_t* src = static_cast<const uint8_t*>(source);
    uint8_t chunk[NUV_NVL_PAGES_CHUNK];
    for (uint64_t w = 0; w < total;) {
        uint64_t n = total - w < sizeof chunk ? total - w : sizeof chunk;
        for (uint64_t i = 0; i < n; i++) {
            h = nuv_hash64_step(h, src[(w + i + seed) % source_length]);
            chunk[i] = static_cast<uint8_t>(h >> 32);
        }
        if (fwrite(chunk, 1, n, f) != n) {
            fclose(f);
            return NUV_V1_IO_ERROR;
        }
        w += n;
    }
    // The last chunks may reach the file only here; a full disk shows now.
    return fclose(f) == 0 ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// Copies the last keep bytes of the open pages file (size bytes long) into
// the open temporary. Both stay open.
static nuv_v1_status copy_tail(FILE* in, FILE* out, uint64_t size, uint64_t keep) {
    if (nuv_plat_seek_stream(in, size - keep) != NUV_V1_OK) return NUV_V1_IO_ERROR;
    uint8_t piece[NUV_NVL_PRUNE_PIECE];
    for (uint64_t r = keep; r != 0;) {
        size_t want = r < sizeof piece ? static_cast<size_t>(r) : sizeof piece;
        size_t got = fread(piece, 1, want, in);
        if (got == 0) break;
        if (fwrite(piece, 1, got, out) != got) return NUV_V1_IO_ERROR;
        r -= got;
    }
    // A read error would leave a short copy that must not replace the file.
    return ferror(in) ? NUV_V1_IO_ERROR : NUV_V1_OK;
}

nuv_v1_status nuv_nvl_pages_prune(const char* path, uint64_t keep) {
    if (path == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    uint64_t size = nuv_nvl_file_size(path);
    if (keep >= size) return NUV_V1_OK;
    char tmp[NUV_PATH_BYTES];
    if (!derive_name(tmp, path, ".prune.tmp")) return NUV_V1_INVALID_ARGUMENT;

    FILE* in = fopen(path, "rb");
    FILE* out = fopen(tmp, "wb");
    if (in == nullptr || out == nullptr) {
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        return NUV_V1_IO_ERROR;
    }
    nuv_v1_status st = copy_tail(in, out, size, keep);
    fclose(in);
    if (fclose(out) != 0) st = NUV_V1_IO_ERROR;
    if (st != NUV_V1_OK) return st;
    // The trimmed copy takes the name in one step; the pages file is never
    // missing, and a failed move leaves it as it was.
    return nuv_plat_replace_file(tmp, path, nullptr);
}
