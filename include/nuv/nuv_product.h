// The console commands: ingest, learn, chat and serve, and the learning
// arithmetic beneath them: profiles, passes, the collapse ratio, the
// capacity cap and the pages step of a checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuv/nuv_core.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_platform.h"

inline constexpr uint64_t NUV_DEFAULT_CAP_BYTES = 1099511627776ULL;   // 1 TiB
inline constexpr uint64_t NUV_MIN_CAP_BYTES = 131136;
inline constexpr uint64_t NUV_DEFAULT_PAGE_BYTES = 1048576;
inline constexpr uint32_t NUV_PROGRESS_CELLS = 44;

// 1 when a is not NULL and equals b byte for byte, else 0.
int nuv_product_str_is(const char* a, const char* b);

// One row of the profile table. An adaptive ratio falls as the cap fills.
// The learn step runs the fast pass when `fast` is set, then the quality
// pass when quality_period is not 0 and the step is a multiple of it.
struct nuv_product_profile {
    const char* name;
    uint64_t steps;        // per iteration
    uint64_t page_bytes;   // per checkpoint
    uint64_t ratio;
    int adaptive;
    int fast;
    uint64_t quality_period;
};

// The row of a name, looked up once by a command; an unknown or NULL name
// gets the row of any other name (1 step, 1 MiB, ratio 1).
const nuv_product_profile* nuv_product_find_profile(const char* name);
// The row's ratio in force, as nuv_product_collapse_ratio.
uint64_t nuv_product_row_ratio(const nuv_product_profile* p, uint64_t cap_used, uint64_t cap);
// The row's learn step, as nuv_product_learn_step.
void nuv_product_row_step(const nuv_product_profile* p, int8_t* cells, uint64_t length, uint64_t step);
// The name as lines show it: "hybrid" for NULL.
const char* nuv_product_shown_name(const char* profile);

// The profile table, one lookup per column; an unknown or NULL name gets a
// row of its own, kept apart from the table (1 step, 1 MiB, ratio 1).
uint64_t nuv_product_profile_steps(const char* profile);
uint64_t nuv_product_profile_page_bytes(const char* profile);
uint64_t nuv_product_profile_ratio(const char* profile);
// The ratio in force: the static one, except "tov-daemon", whose ratio falls
// as cap_used nears the cap (0 meaning the default cap).
uint64_t nuv_product_collapse_ratio(const char* profile, uint64_t cap_used, uint64_t cap);

// The two passes over the cells and the profile's schedule of them.
void nuv_product_fast_pass(int8_t* cells, uint64_t length, uint64_t step);
void nuv_product_quality_pass(int8_t* cells, uint64_t length, uint64_t step);
void nuv_product_learn_step(int8_t* cells, uint64_t length, uint64_t step, const char* profile);

// The cap in force: 0 means the default.
uint64_t nuv_product_effective_cap(uint64_t cap);
// 0, or 6 with the cap-exceeded line on standard error for a cap below the
// minimum (0 meaning the default cap).
nuv_v1_status nuv_product_cap_check(uint64_t cap);
// Bytes of the delta file plus its pages file, each 0 when missing.
uint64_t nuv_product_cap_used(const char* delta_path);
// "<delta path>.pages" ("model.nvl.pages" for NULL); empty, naming no file,
// when it does not fit out_size whole.
void nuv_product_pages_path(const char* delta_path, char* out, size_t out_size);
// Appends page_bytes (0 meaning 1 MiB) generated from the cells to the pages
// file, or, when that would pass the cap, trims the pages file to its newest
// bytes instead: the lesser of 80 % of the cap and what the delta file leaves
// of the cap. *pruned (may be NULL) tells which. The append's or the trim's
// status, or 1 when the pages file's name does not fit.
nuv_v1_status nuv_product_pages_checkpoint(const char* delta_path, const int8_t* cells, uint64_t length,
                                           uint64_t steps, uint64_t cap, uint64_t page_bytes, int* pruned);
// The same as a command makes it, at the places of the delta file and the
// pages file found when it started: who names the command in the lines
// that waiting for the pages file's hold prints, delta_grants (may be
// NULL) are those the checkpoint's save gave the delta file, alike (may be
// NULL) grants the same users in another spelling, and *undo (may be NULL)
// tells what became of a failed append's bytes (NUV_NVL_UNDO_*).
nuv_v1_status nuv_product_pages_step(const char* who, const nuv_nvl_place* delta, const nuv_nvl_place* pages,
                                     const nuv_plat_grants* delta_grants, const nuv_plat_grants* alike,
                                     const int8_t* cells, uint64_t length, uint64_t steps, uint64_t cap,
                                     uint64_t page_bytes, int* pruned, int* undo);

// "[", 44 cells of "#" and ".", "]" on standard output, filled by done/total.
void nuv_product_progress_bar(uint64_t done, uint64_t total);
// Cells among the first length that are not 0; 0 for NULL.
uint64_t nuv_product_count_nonzero(const int8_t* cells, uint64_t length);

// Internal to the learn checkpoint line, declared here for the tests.
double nuv_product_skip_ratio(uint64_t ratio);
double nuv_product_write_mib(uint64_t page_bytes);

// Seconds from `then` to `now`, on the low 32 bits: a clock set back reads as
// a very long time.
inline uint32_t nuv_product_seconds_since(int64_t now, int64_t then) {
    return static_cast<uint32_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
}

// The console: whether a line of standard input should be read now, and the
// idle pause of serve.
int nuv_product_input_ready(void);
void nuv_product_sleep_ms(uint32_t ms);

nuv_v1_status nuv_product_ingest(const char* gguf_path, const char* state_path, const char* delta_path);
nuv_v1_status nuv_product_learn(const char* state_path, uint32_t seconds, uint32_t checkpoint_sec,
                                const char* profile, uint64_t target_steps, uint64_t cap_bytes);
// Chat and serve keep multi-megabyte model records on the stack.
nuv_v1_status nuv_product_chat(const char* state_path, const char* prompt, uint32_t max_tokens,
                               uint32_t idle_learn_after_sec);
nuv_v1_status nuv_product_serve(const char* state_path, uint32_t max_tokens, uint32_t idle_learn_after_sec,
                                uint32_t checkpoint_sec, const char* profile, uint64_t cap_bytes);
