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
template <size_t N>
static bool derive_name(char (&out)[N], const char* path, const char* suffix) {
    int n = snprintf(out, N, "%s%s", path, suffix);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// Names of the program's own beyond the ".tmp" and ".prev" that the save's
// callers know: formed in room enough for every path those accept.
static const size_t INNER_NAME_BYTES = NUV_PATH_BYTES + 16;

uint64_t nuv_nvl_checksum(const void* data, uint64_t length) {
    if (data == nullptr) return 0;
    return nuv_hash64(data, length);
}

uint64_t nuv_nvl_file_size(const char* path) {
    return nuv_plat_file_size(path);
}

// Opens the save's temporary, waiting while another process saves to the
// same path, and writes header and payload to it. The caller closes it.
static nuv_v1_status write_temporary(const char* tmp, const nuv_nvl_header* h, const void* data,
                                     nuv_plat_temp* t) {
    if (nuv_plat_temp_open(tmp, t) != NUV_V1_OK) return NUV_V1_IO_ERROR;
    bool ok = fwrite(h, sizeof *h, 1, t->f) == 1 && fwrite(data, 1, h->length, t->f) == h->length;
    return ok ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// Copies the whole file at `from` into the open temporary.
static nuv_v1_status copy_file_into(const char* from, nuv_plat_temp* t) {
    FILE* in = nuv_plat_open_read(from);
    if (in == nullptr) return NUV_V1_IO_ERROR;
    uint8_t piece[NUV_NVL_PRUNE_PIECE];
    bool ok = true;
    for (size_t got; ok && (got = fread(piece, 1, sizeof piece, in)) != 0;)
        ok = fwrite(piece, 1, got, t->f) == got;
    if (ferror(in)) ok = false;
    fclose(in);
    return ok ? NUV_V1_OK : NUV_V1_IO_ERROR;
}

// Moves the written temporary over the target and closes it. A non-empty
// target is copied to "<path>.prev.tmp" first, which replaces ".prev" only
// once the new file is in place: the old backup is never gone before the new
// one is complete, and a failure leaves target and ".prev" as they were.
// The copy's temporary is taken while the save's is held, never the other
// way round, so two saves cannot wait for each other.
static nuv_v1_status move_into_place(nuv_plat_temp* t, const char* path, const char* prev) {
    // An empty target counts as missing and is not worth keeping.
    if (nuv_nvl_file_size(path) == 0) {
        nuv_v1_status st = nuv_plat_temp_move(t, path);
        nuv_plat_temp_close(t);
        return st;
    }
    char prev_tmp[INNER_NAME_BYTES];
    nuv_plat_temp backup = {};
    nuv_v1_status st = derive_name(prev_tmp, prev, ".tmp") ? nuv_plat_temp_open(prev_tmp, &backup) : NUV_V1_IO_ERROR;
    if (st == NUV_V1_OK) st = copy_file_into(path, &backup);
    if (st == NUV_V1_OK) st = nuv_plat_temp_move(t, path);
    // Let go of the new file before the backup moves: a platform may refuse
    // to move a file over one that is open.
    nuv_plat_temp_close(t);
    if (st == NUV_V1_OK && nuv_plat_temp_move(&backup, prev) != NUV_V1_OK) {
        // Puts the old file back, so that the failed save changed nothing.
        nuv_plat_temp_move(&backup, path);
        st = NUV_V1_IO_ERROR;
    }
    nuv_plat_temp_close(&backup);
    return st;
}

nuv_v1_status nuv_nvl_save(const char* path, const void* data, uint64_t length, uint64_t learn_steps) {
    if (path == nullptr || path[0] == '\0' || data == nullptr || length == 0)
        return NUV_V1_INVALID_ARGUMENT;
    char tmp[NUV_PATH_BYTES];
    char prev[NUV_PATH_BYTES];
    if (!derive_name(tmp, path, ".tmp") || !derive_name(prev, path, ".prev"))
        return NUV_V1_INVALID_ARGUMENT;
    // A directory, a FIFO or a device under either name is never replaced.
    if (nuv_plat_kind_of(path) == NUV_PLAT_OTHER || nuv_plat_kind_of(prev) == NUV_PLAT_OTHER)
        return NUV_V1_IO_ERROR;

    nuv_nvl_header h;
    memcpy(h.magic, NVL_MAGIC, sizeof h.magic);
    h.version = NUV_NVL_VERSION;
    h.length = length;
    h.learn_steps = learn_steps;
    h.checksum = nuv_nvl_checksum(data, length);
    nuv_plat_temp t;
    nuv_v1_status st = write_temporary(tmp, &h, data, &t);
    if (st != NUV_V1_OK) {
        nuv_plat_temp_close(&t);
        return st;
    }
    return move_into_place(&t, path, prev);
}

// The checks after the open, in their order; the file is closed by the caller.
// A read that fails is the file's fault only when the file simply ends.
static nuv_v1_status read_checked(FILE* f, void* out, uint64_t length, uint64_t* learn_steps) {
    nuv_nvl_header h;
    if (fread(&h, sizeof h, 1, f) != 1) return ferror(f) ? NUV_V1_IO_ERROR : NUV_V1_MALFORMED;
    if (memcmp(h.magic, NVL_MAGIC, sizeof h.magic) != 0) return NUV_V1_MALFORMED;
    if (h.version != NUV_NVL_VERSION) return NUV_V1_MALFORMED;
    if (h.length != length) return NUV_V1_MALFORMED;
    if (fread(out, 1, length, f) != length) return ferror(f) ? NUV_V1_IO_ERROR : NUV_V1_MALFORMED;
    if (nuv_nvl_checksum(out, length) != h.checksum) return NUV_V1_MALFORMED;
    *learn_steps = h.learn_steps;
    return NUV_V1_OK;
}

nuv_v1_status nuv_nvl_load(const char* path, void* out, uint64_t length, uint64_t* learn_steps) {
    if (path == nullptr || path[0] == '\0' || out == nullptr || length == 0)
        return NUV_V1_INVALID_ARGUMENT;
    FILE* f = nuv_plat_open_read(path);
    if (f == nullptr) return NUV_V1_IO_ERROR;
    uint64_t steps = 0;
    nuv_v1_status st = read_checked(f, out, length, &steps);
    fclose(f);
    if (st == NUV_V1_OK && learn_steps != nullptr) *learn_steps = steps;
    return st;
}

nuv_v1_status nuv_nvl_set_aside(const char* path, void* out, uint64_t length, uint64_t* learn_steps) {
    if (path == nullptr || path[0] == '\0' || out == nullptr || length == 0)
        return NUV_V1_INVALID_ARGUMENT;
    char tmp[NUV_PATH_BYTES];
    char damaged[INNER_NAME_BYTES];
    if (!derive_name(tmp, path, ".tmp") || !derive_name(damaged, path, ".damaged"))
        return NUV_V1_INVALID_ARGUMENT;
    // Holding the save's temporary keeps every save of the path out.
    nuv_plat_temp t;
    nuv_v1_status st = nuv_plat_temp_open(tmp, &t);
    if (st == NUV_V1_OK) st = nuv_nvl_load(path, out, length, learn_steps);
    if (st == NUV_V1_MALFORMED && nuv_plat_move(path, damaged) != NUV_V1_OK) st = NUV_V1_IO_ERROR;
    nuv_plat_temp_close(&t);
    return st;
}

nuv_v1_status nuv_nvl_pages_append(const char* path, const void* source, uint64_t source_length,
                                   uint64_t seed, uint64_t total) {
    uint64_t h = seed ^ NUV_HASH_START;
    if (path == nullptr || path[0] == '\0' || source == nullptr || source_length == 0 || total == 0)
        return NUV_V1_INVALID_ARGUMENT;
    FILE* f = nuv_plat_open_append(path);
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

// Copies the last keep bytes of the pages file, size bytes long, into the
// open temporary.
static nuv_v1_status copy_tail(const char* path, nuv_plat_temp* t, uint64_t size, uint64_t keep) {
    FILE* in = nuv_plat_open_read(path);
    if (in == nullptr) return NUV_V1_IO_ERROR;
    nuv_v1_status st = nuv_plat_seek_stream(in, size - keep);
    uint8_t piece[NUV_NVL_PRUNE_PIECE];
    for (uint64_t r = keep; st == NUV_V1_OK && r != 0;) {
        size_t want = r < sizeof piece ? static_cast<size_t>(r) : sizeof piece;
        size_t got = fread(piece, 1, want, in);
        if (got == 0) break;
        if (fwrite(piece, 1, got, t->f) != got) st = NUV_V1_IO_ERROR;
        r -= got;
    }
    // A read error would leave a short copy that must not replace the file.
    if (ferror(in)) st = NUV_V1_IO_ERROR;
    fclose(in);
    return st;
}

nuv_v1_status nuv_nvl_pages_prune(const char* path, uint64_t keep) {
    if (path == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    if (keep >= nuv_nvl_file_size(path)) return NUV_V1_OK;
    char tmp[NUV_PATH_BYTES];
    if (!derive_name(tmp, path, ".prune.tmp")) return NUV_V1_INVALID_ARGUMENT;

    // Holding the temporary keeps other prunes of the path out; one of them
    // may have trimmed the file while this one waited.
    nuv_plat_temp t;
    nuv_v1_status st = nuv_plat_temp_open(tmp, &t);
    const uint64_t size = nuv_nvl_file_size(path);
    if (st == NUV_V1_OK && keep < size) {
        st = copy_tail(path, &t, size, keep);
        // The trimmed copy takes the name in one step: the pages file is
        // never missing, and a failed move leaves it as it was.
        if (st == NUV_V1_OK) st = nuv_plat_temp_move(&t, path);
    }
    nuv_plat_temp_close(&t);
    return st;
}
