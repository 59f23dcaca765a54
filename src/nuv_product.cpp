// The learning arithmetic of the console commands: the profile table, the
// two passes over the delta cells and the learn step, the collapse ratio, the
// capacity cap, the pages step of a checkpoint, and the figures of the
// checkpoint lines (progress bar, nonzero cells, skip ratio, write rate).
#include "nuv/nuv_product.h"

#include <cstdio>
#include <cstring>

#include "nuv/nuv_nvl.h"
#include "nuv/nuv_sparse.h"

// Percentages of the cap and the bar's share are taken of 64-bit numbers that
// may be near 2^64, so their products are formed in 128 bits.
using wide_uint = unsigned __int128;

static const uint64_t PROFILE_MIB = 1048576;

// ---- Profiles ----

static const nuv_product_profile PROFILES[] = {
    {"tov-daemon", 8192, 16 * PROFILE_MIB, 60000, 1, 1, 8192},
    {"tov-100k", 16384, 2 * PROFILE_MIB, 100000, 0, 1, 32768},
    {"tov-sweet", 8192, 8 * PROFILE_MIB, 60000, 0, 1, 8192},
    {"tov-edge", 8192, 4 * PROFILE_MIB, 60000, 0, 1, 16384},
    {"tov-max", 4096, 2 * PROFILE_MIB, 48000, 0, 1, 4096},
    {"tov-fast", 1, PROFILE_MIB, 3000, 0, 1, 0},
    {"hybrid", 1, PROFILE_MIB, 1800, 0, 1, 8},
    {"cpu-quality", 1, PROFILE_MIB, 1, 0, 0, 1},
};

// Any other name, or none.
static const nuv_product_profile OTHER_PROFILE = {nullptr, 1, PROFILE_MIB, 1, 0, 1, 8};

int nuv_product_str_is(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

const nuv_product_profile* nuv_product_find_profile(const char* name) {
    for (const nuv_product_profile& p : PROFILES) {
        if (nuv_product_str_is(name, p.name)) return &p;
    }
    return &OTHER_PROFILE;
}

const char* nuv_product_shown_name(const char* profile) {
    return profile != nullptr ? profile : "hybrid";
}

uint64_t nuv_product_profile_steps(const char* profile) {
    return nuv_product_find_profile(profile)->steps;
}

uint64_t nuv_product_profile_page_bytes(const char* profile) {
    return nuv_product_find_profile(profile)->page_bytes;
}

uint64_t nuv_product_profile_ratio(const char* profile) {
    return nuv_product_find_profile(profile)->ratio;
}

uint64_t nuv_product_effective_cap(uint64_t cap) {
    return cap == 0 ? NUV_DEFAULT_CAP_BYTES : cap;
}

// cap x percent / 100, rounded down, exact for every cap.
static uint64_t percent_of(uint64_t cap, uint64_t percent) {
    return static_cast<uint64_t>(static_cast<wide_uint>(cap) * percent / 100);
}

uint64_t nuv_product_row_ratio(const nuv_product_profile* p, uint64_t used, uint64_t cap) {
    if (!p->adaptive) return p->ratio;
    cap = nuv_product_effective_cap(cap);
    if (used >= cap) return 1;
    if (used >= percent_of(cap, 97)) return 10000;
    if (used >= percent_of(cap, 90)) return 20000;
    if (used >= percent_of(cap, 80)) return 40000;
    return p->ratio;
}

uint64_t nuv_product_collapse_ratio(const char* profile, uint64_t cap_used, uint64_t cap) {
    return nuv_product_row_ratio(nuv_product_find_profile(profile), cap_used, cap);
}

// ---- Passes ----

void nuv_product_fast_pass(int8_t* cells, uint64_t length, uint64_t step) {
    if (cells == nullptr) return;
    const uint64_t stride = step % 251 + 1;
    // Branch-free: the cells of a running delta sit at 1 and 2 in no pattern.
    for (uint64_t i = step % stride; i < length; i += stride)
        cells[i] = static_cast<int8_t>(cells[i] + (cells[i] < 2));
}

void nuv_product_quality_pass(int8_t* cells, uint64_t length, uint64_t step) {
    if (cells == nullptr) return;
    const uint64_t stride = step * 17 % 1021 + 17;   // the product wraps at 64 bits
    for (uint64_t i = step % stride; i < length; i += stride)
        cells[i] = static_cast<int8_t>(cells[i] - (cells[i] > 1) + (cells[i] < -1));
}

void nuv_product_row_step(const nuv_product_profile* p, int8_t* cells, uint64_t length, uint64_t step) {
    if (p->fast) nuv_product_fast_pass(cells, length, step);
    if (p->quality_period != 0 && step % p->quality_period == 0)
        nuv_product_quality_pass(cells, length, step);
}

void nuv_product_learn_step(int8_t* cells, uint64_t length, uint64_t step, const char* profile) {
    nuv_product_row_step(nuv_product_find_profile(profile), cells, length, step);
}

// ---- Capacity cap and pages ----

nuv_v1_status nuv_product_cap_check(uint64_t cap) {
    cap = nuv_product_effective_cap(cap);
    if (cap < NUV_MIN_CAP_BYTES) {
        fprintf(stderr, "nuv: cap exceeded delta_est_bytes=%llu cap_bytes=%llu\n",
                static_cast<unsigned long long>(NUV_MIN_CAP_BYTES), static_cast<unsigned long long>(cap));
        return NUV_V1_UNSUPPORTED;
    }
    return NUV_V1_OK;
}

void nuv_product_pages_path(const char* delta_path, char* out, size_t out_size) {
    nuv_nvl_companion_name(delta_path != nullptr ? delta_path : "model.nvl", NUV_NVL_PAGES, out, out_size);
}

uint64_t nuv_product_cap_used(const char* delta_path) {
    char pages[NUV_PATH_BYTES];
    nuv_product_pages_path(delta_path, pages, sizeof pages);
    return nuv_nvl_file_size(delta_path) + nuv_nvl_file_size(pages);
}

// Measuring, appending and trimming run under one hold of the pages file,
// so that checkpoints of several processes together keep delta and pages
// within the cap.
nuv_v1_status nuv_product_pages_step(const char* who, const nuv_nvl_place* delta, const nuv_nvl_place* pages,
                                     const nuv_plat_grants* delta_grants, const nuv_plat_grants* alike,
                                     const int8_t* cells, uint64_t length, uint64_t steps, uint64_t cap,
                                     uint64_t page_bytes, int* pruned, int* undo) {
    cap = nuv_product_effective_cap(cap);
    if (undo != nullptr) *undo = NUV_NVL_UNDO_NONE;
    if (page_bytes == 0) page_bytes = NUV_DEFAULT_PAGE_BYTES;
    nuv_nvl_pages_hold hold;
    nuv_v1_status st = nuv_nvl_pages_take(pages, delta, delta_grants, alike, who, &hold);
    if (st == NUV_V1_OK) {
        const uint64_t delta_bytes = nuv_nvl_place_size(delta);
        const uint64_t used = delta_bytes + nuv_nvl_place_size(pages);
        const bool trim = static_cast<wide_uint>(used) + page_bytes > cap;
        if (pruned != nullptr) *pruned = trim;
        // The pages keep 80 % of the cap, and never more than the delta file
        // leaves of it, so that the two stay within the cap together.
        const uint64_t room = delta_bytes < cap ? cap - delta_bytes : 0;
        const uint64_t keep = percent_of(cap, 80);
        st = trim ? nuv_nvl_pages_prune_held(&hold, who, keep < room ? keep : room)
                  : nuv_nvl_pages_append_held(&hold, who, cells, length, steps, page_bytes);
        if (undo != nullptr) *undo = hold.undo;
    }
    nuv_nvl_pages_release(&hold);
    return st;
}

// Both places found for this one checkpoint.
nuv_v1_status nuv_product_pages_checkpoint(const char* delta_path, const int8_t* cells, uint64_t length,
                                           uint64_t steps, uint64_t cap, uint64_t page_bytes, int* pruned) {
    char pages_path[NUV_PATH_BYTES];
    // A cut name would name some other file.
    nuv_product_pages_path(delta_path, pages_path, sizeof pages_path);
    if (pages_path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    nuv_nvl_place delta = {}, pages = {};
    nuv_nvl_right why;
    nuv_v1_status st = nuv_nvl_find(delta_path, &delta, nullptr);
    if (st == NUV_V1_OK) st = nuv_nvl_find(pages_path, &pages, nullptr);
    if (st == NUV_V1_OK) st = nuv_nvl_check_room(pages_path, &pages, 1, &why);
    if (st == NUV_V1_OK)
        st = nuv_product_pages_step(nullptr, &delta, &pages, nullptr, nullptr, cells, length, steps, cap, page_bytes,
                                    pruned, nullptr);
    nuv_nvl_place_close(&pages);
    nuv_nvl_place_close(&delta);
    return st;
}

// ---- Figures of the checkpoint lines ----

void nuv_product_progress_bar(uint64_t done, uint64_t total) {
    uint64_t filled = 0;
    if (total != 0) {
        filled = done >= total ? NUV_PROGRESS_CELLS
                               : static_cast<uint64_t>(static_cast<wide_uint>(done) * NUV_PROGRESS_CELLS / total);
    }
    putchar('[');
    for (uint64_t i = 0; i < NUV_PROGRESS_CELLS; i++) putchar(i < filled ? '#' : '.');
    putchar(']');
}

uint64_t nuv_product_count_nonzero(const int8_t* cells, uint64_t length) {
    if (cells == nullptr) return 0;
    return nuv_sparse_count_nonzero(reinterpret_cast<const uint8_t*>(cells), length);
}

double nuv_product_skip_ratio(uint64_t ratio) {
    return ratio > 1 ? 1.0 - 1.0 / static_cast<double>(ratio) : 0.0;
}

double nuv_product_write_mib(uint64_t page_bytes) {
    return static_cast<double>(page_bytes) / static_cast<double>(PROFILE_MIB);
}
