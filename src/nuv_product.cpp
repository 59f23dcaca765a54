// The console commands: ingest, the timed learn loop with its checkpoints,
// chat and serve; and beneath them the learning profiles, the two passes over
// the delta cells, the capacity cap, the pages checkpoint and the progress bar.
#include "nuv/nuv_product.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuv/nuv_forward.h"
#include "nuv/nuv_gguf.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_platform.h"
#include "nuv/nuv_sparse.h"
#include "nuv/nuv_state.h"
#include "nuv/nuv_text.h"

// Percentages of the cap and the bar's share are taken of 64-bit numbers that
// may be near 2^64, so their products are formed in 128 bits.
using wide_uint = unsigned __int128;

static const char* const DEFAULT_PROFILE_NAME = "hybrid";
static const uint64_t PROFILE_MIB = 1048576;

// ---- Profiles ----

// One row of the profile table. An adaptive ratio falls as the cap fills.
// The learn step runs the fast pass when `fast` is set, then the quality
// pass when quality_period is not 0 and the step is a multiple of it.
struct profile_row {
    const char* name;
    uint64_t steps;
    uint64_t page_bytes;
    uint64_t ratio;
    int adaptive;
    int fast;
    uint64_t quality_period;
};

static const profile_row PROFILES[] = {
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
static const profile_row OTHER_PROFILE = {nullptr, 1, PROFILE_MIB, 1, 0, 1, 8};

int nuv_product_str_is(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

static const profile_row* find_profile(const char* name) {
    for (const profile_row& p : PROFILES) {
        if (nuv_product_str_is(name, p.name)) return &p;
    }
    return &OTHER_PROFILE;
}

static const char* shown_name(const char* profile) {
    return profile != nullptr ? profile : DEFAULT_PROFILE_NAME;
}

uint64_t nuv_product_profile_steps(const char* profile) {
    return find_profile(profile)->steps;
}

uint64_t nuv_product_profile_page_bytes(const char* profile) {
    return find_profile(profile)->page_bytes;
}

uint64_t nuv_product_profile_ratio(const char* profile) {
    return find_profile(profile)->ratio;
}

static uint64_t effective_cap(uint64_t cap) {
    return cap == 0 ? NUV_DEFAULT_CAP_BYTES : cap;
}

// cap x percent / 100, rounded down, exact for every cap.
static uint64_t percent_of(uint64_t cap, uint64_t percent) {
    return static_cast<uint64_t>(static_cast<wide_uint>(cap) * percent / 100);
}

static uint64_t row_ratio(const profile_row* p, uint64_t used, uint64_t cap) {
    if (!p->adaptive) return p->ratio;
    cap = effective_cap(cap);
    if (used >= cap) return 1;
    if (used >= percent_of(cap, 97)) return 10000;
    if (used >= percent_of(cap, 90)) return 20000;
    if (used >= percent_of(cap, 80)) return 40000;
    return p->ratio;
}

uint64_t nuv_product_collapse_ratio(const char* profile, uint64_t cap_used, uint64_t cap) {
    return row_ratio(find_profile(profile), cap_used, cap);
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

static void row_learn_step(const profile_row* p, int8_t* cells, uint64_t length, uint64_t step) {
    if (p->fast) nuv_product_fast_pass(cells, length, step);
    if (p->quality_period != 0 && step % p->quality_period == 0)
        nuv_product_quality_pass(cells, length, step);
}

void nuv_product_learn_step(int8_t* cells, uint64_t length, uint64_t step, const char* profile) {
    row_learn_step(find_profile(profile), cells, length, step);
}

// ---- Capacity cap and pages ----

nuv_v1_status nuv_product_cap_check(uint64_t cap) {
    cap = effective_cap(cap);
    if (cap < NUV_MIN_CAP_BYTES) {
        fprintf(stderr, "nuv: cap exceeded delta_est_bytes=%llu cap_bytes=%llu\n",
                static_cast<unsigned long long>(NUV_MIN_CAP_BYTES), static_cast<unsigned long long>(cap));
        return NUV_V1_UNSUPPORTED;
    }
    return NUV_V1_OK;
}

// Forms the pages file name; false when it had to be cut.
static bool pages_name(const char* delta_path, char* out, size_t out_size) {
    int n = snprintf(out, out_size, "%s.pages", delta_path != nullptr ? delta_path : "model.nvl");
    return n >= 0 && static_cast<size_t>(n) < out_size;
}

void nuv_product_pages_path(const char* delta_path, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) return;
    pages_name(delta_path, out, out_size);
}

static uint64_t used_by(const char* delta_path, const char* pages_path) {
    return nuv_nvl_file_size(delta_path) + nuv_nvl_file_size(pages_path);
}

uint64_t nuv_product_cap_used(const char* delta_path) {
    char pages[NUV_PATH_BYTES];
    nuv_product_pages_path(delta_path, pages, sizeof pages);
    return used_by(delta_path, pages);
}

// The pages step of a checkpoint. Measuring, appending and trimming run
// under one hold of the pages file, so that checkpoints of several
// processes together keep delta and pages within the cap. *undo (may be
// NULL) tells what became of a failed append's bytes.
static nuv_v1_status pages_checkpoint(const char* who, const char* delta_path, const int8_t* cells,
                                      uint64_t length, uint64_t steps, uint64_t cap, uint64_t page_bytes,
                                      int* pruned, int* undo) {
    cap = effective_cap(cap);
    char pages[NUV_PATH_BYTES];
    if (undo != nullptr) *undo = NUV_NVL_UNDO_NONE;
    // A cut name would name some other file.
    if (!pages_name(delta_path, pages, sizeof pages)) return NUV_V1_INVALID_ARGUMENT;
    if (page_bytes == 0) page_bytes = NUV_DEFAULT_PAGE_BYTES;
    nuv_nvl_pages_hold hold;
    nuv_v1_status st = nuv_nvl_pages_take(pages, who, &hold);
    if (st == NUV_V1_OK) {
        const uint64_t delta_bytes = nuv_nvl_file_size(delta_path);
        const uint64_t used = delta_bytes + nuv_nvl_file_size(hold.path);
        const bool trim = static_cast<wide_uint>(used) + page_bytes > cap;
        if (pruned != nullptr) *pruned = trim;
        // The pages keep 80 % of the cap, and never more than the delta file
        // leaves of it, so that the two stay within the cap together.
        const uint64_t room = delta_bytes < cap ? cap - delta_bytes : 0;
        const uint64_t keep = percent_of(cap, 80);
        st = trim ? nuv_nvl_pages_prune_held(&hold, keep < room ? keep : room)
                  : nuv_nvl_pages_append_held(&hold, cells, length, steps, page_bytes);
        if (undo != nullptr) *undo = hold.undo;
    }
    nuv_nvl_pages_release(&hold);
    return st;
}

nuv_v1_status nuv_product_pages_checkpoint(const char* delta_path, const int8_t* cells, uint64_t length,
                                           uint64_t steps, uint64_t cap, uint64_t page_bytes, int* pruned) {
    return pages_checkpoint(nullptr, delta_path, cells, length, steps, cap, page_bytes, pruned, nullptr);
}

// ---- Output helpers ----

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

// ---- Console ----

int nuv_product_input_ready(void) {
    return nuv_plat_input_ready();
}

void nuv_product_sleep_ms(uint32_t ms) {
    nuv_plat_sleep_ms(ms);
}

// ---- Shared steps of the commands ----

using ull = unsigned long long;

// Seconds from `then` to `now`, on the low 32 bits: a clock set back reads as
// a very long time.
static uint32_t seconds_since(int64_t now, int64_t then) {
    return static_cast<uint32_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
}

// ---- What a command says on standard error ----

// "nuv: <command>: <what> '<file>'", which the caller ends.
static void begin_report(const char* command, const char* what, const char* file) {
    fprintf(stderr, "nuv: %s: %s '", command, what);
    nuv_put_text(stderr, file != nullptr ? file : "");
    fputc('\'', stderr);
}

// "nuv: <command>: <what> '<file>' rc=<status>".
static void report(const char* command, const char* what, const char* file, nuv_v1_status st) {
    begin_report(command, what, file);
    fprintf(stderr, " rc=%d\n", static_cast<int>(st));
}

// A file the command reads: what the status says about it.
static void report_read(const char* command, const char* file_kind, const char* file, nuv_v1_status st) {
    const char* how = st == NUV_V1_MALFORMED     ? "malformed"
                      : st == NUV_V1_UNSUPPORTED ? "unsupported"
                                                 : "cannot read";
    char what[64];
    snprintf(what, sizeof what, "%s %s", how, file_kind);
    report(command, what, file, st);
}

// ---- Shared steps of the commands ----

// The state file, with its text fields ended inside their fields whatever the
// file holds, since they are used as strings.
static nuv_v1_status read_state(const char* command, const char* path, nuv_state_record* state) {
    nuv_v1_status st = nuv_state_read(path, state);
    if (st != NUV_V1_OK) {
        report_read(command, "state file", path, st);
        return st;
    }
    state->model_path[sizeof state->model_path - 1] = '\0';
    state->delta_path[sizeof state->delta_path - 1] = '\0';
    state->arch[sizeof state->arch - 1] = '\0';
    // One file in two roles would have a save write over the model, the
    // state file or another delta file's companions.
    const char* refusal = nuv_state_roles_refusal(state->model_path, path, state->delta_path);
    if (refusal != nullptr) {
        begin_report(command, "refused state file", path);
        fprintf(stderr, ": %s rc=%d\n", refusal, static_cast<int>(NUV_V1_INVALID_ARGUMENT));
        return NUV_V1_INVALID_ARGUMENT;
    }
    return NUV_V1_OK;
}

// Learn and serve begin alike: the state file, then the cap.
static nuv_v1_status read_state_under_cap(const char* command, const char* path, uint64_t cap,
                                          nuv_state_record* state) {
    nuv_v1_status st = read_state(command, path, state);
    if (st != NUV_V1_OK) return st;
    return nuv_product_cap_check(cap);
}

static nuv_v1_status open_model(const char* command, const char* path, nuv_gguf_model* model) {
    nuv_v1_status st = nuv_gguf_open(path, model);
    if (st != NUV_V1_OK) report_read(command, "model file", path, st);
    return st;
}

// One command's use of its delta file: what the file held when the command
// last loaded or saved it, and how many steps it has learned since.
struct delta_use {
    const char* command;
    const char* path;
    nuv_nvl_mark base;
    uint64_t unsaved;
};

static void mark_as_held(delta_use* use, const int8_t* cells, uint64_t steps) {
    use->base.present = 1;
    use->base.learn_steps = steps;
    use->base.checksum = nuv_nvl_checksum(cells, NUV_DELTA_BYTES);
    use->unsaved = 0;
}

static void learned(delta_use* use, uint64_t steps) {
    use->unsaved = nuv_sat_add(use->unsaved, steps);
}

// Saves the delta file and says what the save met beyond what the save says
// itself: a newer file left in place when this command has learned nothing
// since it had the file, or the failure with the steps it loses.
static nuv_v1_status save_delta(delta_use* use, const int8_t* cells, uint64_t steps) {
    nuv_nvl_save_ctl ctl = {};
    ctl.who = use->command;
    ctl.unless_moved = use->unsaved == 0;
    ctl.base = use->base;
    nuv_v1_status st = nuv_nvl_save_with(use->path, cells, NUV_DELTA_BYTES, steps, &ctl);
    if (st != NUV_V1_OK) {
        begin_report(use->command, "cannot save delta file", use->path);
        fprintf(stderr, " rc=%d", static_cast<int>(st));
        if (use->unsaved != 0)
            fprintf(stderr, "; %llu learned step%s not saved", static_cast<unsigned long long>(use->unsaved),
                    use->unsaved == 1 ? "" : "s");
        fputc('\n', stderr);
        return st;
    }
    if (ctl.left) {
        begin_report(use->command, "delta file", use->path);
        fputs(" left as another command saved it; nothing was learned here since\n", stderr);
        return NUV_V1_OK;
    }
    mark_as_held(use, cells, steps);
    return NUV_V1_OK;
}

// The writes of a checkpoint of learn or serve: the delta file, then the
// pages file, stopping at the first failure, which is said.
static nuv_v1_status save_checkpoint(delta_use* use, const int8_t* cells, uint64_t steps, uint64_t cap,
                                     uint64_t page_bytes, int* pruned) {
    nuv_v1_status st = save_delta(use, cells, steps);
    if (st != NUV_V1_OK) return st;
    int undo = NUV_NVL_UNDO_NONE;
    st = pages_checkpoint(use->command, use->path, cells, NUV_DELTA_BYTES, steps, cap, page_bytes, pruned, &undo);
    if (st != NUV_V1_OK) {
        char pages[NUV_PATH_BYTES];
        nuv_product_pages_path(use->path, pages, sizeof pages);
        begin_report(use->command, "cannot write pages file", pages);
        fprintf(stderr, " rc=%d%s\n", static_cast<int>(st),
                undo == NUV_NVL_UNDO_DONE     ? "; it is cut back to its length before this checkpoint"
                : undo == NUV_NVL_UNDO_FAILED ? "; what this checkpoint wrote to it could not be taken back"
                                              : "");
    }
    return st;
}

// Says where a command goes on from after a damaged delta file: the
// backup's cells or zero, and whether the damaged file was kept aside. name
// is the file the path leads to, beside which its companions lie.
static void say_damaged(const char* command, const char* path, const char* name, bool kept, bool from_backup,
                        uint64_t steps) {
    begin_report(command, "damaged delta file", path);
    fprintf(stderr, " rc=%d; ", static_cast<int>(NUV_V1_MALFORMED));
    if (kept) {
        fputs("kept as '", stderr);
        nuv_put_text(stderr, name);
        fputs(".damaged', ", stderr);
    }
    if (from_backup) {
        fputs("continuing from '", stderr);
        nuv_put_text(stderr, name);
        fprintf(stderr, ".prev' learn_steps=%llu\n", static_cast<unsigned long long>(steps));
    } else {
        fputs("starting from zero\n", stderr);
    }
}

// A file the command will write: refused before anything is read or written
// when its name is a link that another user planted in a shared directory.
static nuv_v1_status writable(const char* command, const char* file_kind, const char* path) {
    nuv_v1_status st = nuv_nvl_check_writable(path, command);
    if (st != NUV_V1_OK) {
        char what[64];
        snprintf(what, sizeof what, "cannot write %s", file_kind);
        report(command, what, path, st);
    }
    return st;
}

// For a command that leaves a damaged file where it is: the cells of its
// backup when that loads, else zero cells and step 0.
static bool backup_cells(const char* name, int8_t* cells, uint64_t* steps) {
    char prev[NUV_PATH_BYTES + 8];
    snprintf(prev, sizeof prev, "%s.prev", name);
    if (nuv_nvl_load(prev, cells, NUV_DELTA_BYTES, steps) == NUV_V1_OK) return true;
    memset(cells, 0, NUV_DELTA_BYTES);
    *steps = 0;
    return false;
}

// The delta a command starts from. A missing file is a first run: zero
// cells and step 0. A file that is there but cannot be read is refused with
// its status, since starting afresh would replace it at the next save. A
// damaged one (short, wrong header, checksum) is replaced by a command that
// will save with the state it goes on from, its backup's or zero, and kept
// aside where no save touches it; a command that will not save goes on from
// the backup and leaves the file.
static nuv_v1_status open_delta(delta_use* use, bool will_save, int8_t* cells, uint64_t* steps) {
    *steps = 0;
    nuv_v1_status st = will_save ? writable(use->command, "delta file", use->path) : NUV_V1_OK;
    if (st != NUV_V1_OK) return st;
    st = nuv_nvl_load(use->path, cells, NUV_DELTA_BYTES, steps);
    if (st == NUV_V1_OK) {
        mark_as_held(use, cells, *steps);
        return st;
    }
    if (st != NUV_V1_MALFORMED) {
        // No half-read payload is ever saved again as valid.
        memset(cells, 0, NUV_DELTA_BYTES);
        *steps = 0;
        if (nuv_plat_kind_of(use->path) == NUV_PLAT_MISSING) return NUV_V1_OK;
        report(use->command, "cannot read delta file", use->path, st);
        return st;
    }
    if (!will_save) {
        // Links that lead nowhere leave the name as given.
        char name[NUV_PATH_BYTES];
        nuv_plat_final_name(use->path, name, sizeof name, nullptr);
        const bool from_backup = backup_cells(name, cells, steps);
        say_damaged(use->command, use->path, name, false, from_backup, *steps);
        return NUV_V1_OK;
    }
    nuv_nvl_save_ctl ctl = {};
    ctl.who = use->command;
    int from_backup = 0;
    st = nuv_nvl_set_aside(use->path, cells, NUV_DELTA_BYTES, steps, &ctl, &from_backup);
    // Another process may have saved a sound file meanwhile (0); else the
    // state gone on from is now the file's (3).
    if (st == NUV_V1_MALFORMED) say_damaged(use->command, use->path, ctl.name, true, from_backup != 0, *steps);
    if (st == NUV_V1_OK || st == NUV_V1_MALFORMED) {
        mark_as_held(use, cells, *steps);
        return NUV_V1_OK;
    }
    memset(cells, 0, NUV_DELTA_BYTES);
    *steps = 0;
    report(use->command, "cannot set aside damaged delta file", use->path, st);
    return st;
}

static int8_t* new_cells(void) {
    return static_cast<int8_t*>(calloc(NUV_DELTA_BYTES, 1));
}

// Learn and serve cannot go on without cells: they allocate them and open
// the delta into them, or answer why not with nothing held.
static nuv_v1_status learner_cells(delta_use* use, int8_t** cells, uint64_t* steps) {
    char pages[NUV_PATH_BYTES];
    nuv_product_pages_path(use->path, pages, sizeof pages);
    nuv_v1_status st = writable(use->command, "pages file", pages);
    if (st != NUV_V1_OK) return st;
    *cells = new_cells();
    if (*cells == nullptr) {
        fprintf(stderr, "nuv: %s: out of memory rc=%d\n", use->command, static_cast<int>(NUV_V1_INTERNAL));
        return NUV_V1_INTERNAL;
    }
    st = open_delta(use, true, *cells, steps);
    if (st != NUV_V1_OK) {
        free(*cells);
        *cells = nullptr;
    }
    return st;
}

// ---- Ingest ----

nuv_v1_status nuv_product_ingest(const char* gguf_path, const char* state_path, const char* delta_path) {
    const char* failed = nullptr;
    nuv_v1_status st = nuv_state_ingest_files(gguf_path, state_path, delta_path, "ingest", &failed);
    if (st == NUV_V1_OK) {
        fputs("nuv:ingest ok state=", stdout);
        nuv_put_text(stdout, state_path);
        fputs(" delta=", stdout);
        nuv_put_text(stdout, delta_path);
        fputc('\n', stdout);
    } else if (failed == nullptr)   // refused before anything was opened
        fprintf(stderr, "nuv: ingest: %s rc=%d\n", nuv_state_ingest_refusal(gguf_path, state_path, delta_path),
                static_cast<int>(st));
    else if (failed == gguf_path) report_read("ingest", "model file", gguf_path, st);
    else if (failed == state_path) report("ingest", "cannot write state file", state_path, st);
    else report("ingest", "cannot save delta file", delta_path, st);
    return st;
}

// ---- Learn ----

// One learn run: its settings, files, cells and clock.
struct learn_run {
    const profile_row* profile;
    const char* name;   // as printed
    delta_use delta;
    char pages_path[NUV_PATH_BYTES];
    int8_t* cells;
    uint64_t steps;
    uint64_t initial_steps;
    uint64_t cap;   // as given; 0 means the default
    uint64_t target;
    uint32_t seconds;
    uint32_t checkpoint_sec;
    int64_t start;
    int64_t last_checkpoint;
};

static uint64_t run_used(const learn_run* run) {
    return used_by(run->delta.path, run->pages_path);
}

// Saves the delta, appends to or trims the pages file, and prints the
// checkpoint line. rh is the ratio of this iteration's loop head.
static nuv_v1_status learn_checkpoint(learn_run* run, uint64_t rh) {
    const int64_t now = nuv_plat_time_seconds();
    const uint64_t cap = effective_cap(run->cap);
    const uint64_t used_before = run_used(run);
    const uint64_t r = row_ratio(run->profile, used_before, run->cap);
    const uint64_t elapsed = static_cast<uint64_t>(now) - static_cast<uint64_t>(run->start);
    const uint64_t physical = run->steps - run->initial_steps;
    const uint64_t per_sec = elapsed == 0 ? physical : physical / elapsed;
    const uint64_t vps = nuv_sat_mul(per_sec, r);
    const uint64_t virtual_steps = nuv_sat_mul(run->steps, r);
    const uint64_t head_steps = nuv_sat_mul(run->steps, rh);
    const double pct = static_cast<double>(used_before) / static_cast<double>(cap) * 100.0;
    uint64_t eta_target = 0;
    if (run->target != 0 && vps != 0 && head_steps < run->target) eta_target = (run->target - head_steps) / vps;

    int pruned = 0;
    nuv_v1_status st =
        save_checkpoint(&run->delta, run->cells, run->steps, run->cap, run->profile->page_bytes, &pruned);
    if (st != NUV_V1_OK) return st;
    run->last_checkpoint = now;

    fputs("nuv:learn checkpoint profile=", stdout);
    nuv_put_text(stdout, run->name);
    fputc(' ', stdout);
    if (run->target != 0) nuv_product_progress_bar(virtual_steps, run->target);
    else nuv_product_progress_bar(elapsed, run->seconds);
    const uint32_t since = seconds_since(now, run->start);
    const uint32_t eta = since < run->seconds ? run->seconds - since : 0;
    printf(" physical_steps=%llu virtual_neural_steps=%llu collapse_ratio=%llux physical_steps_per_sec=%llu "
           "virtual_steps_per_sec=%llu virtual_gops=%.3f skip_ratio=%.8f nonzero=%llu cap_used=%llu "
           "cap_bytes=%llu cap_pct=%.6f page_bytes=%llu write_mib_per_checkpoint=%.3f mode=%s eta_sec=%u "
           "eta_target_sec=%llu target_steps=%llu\n",
           static_cast<ull>(run->steps), static_cast<ull>(virtual_steps), static_cast<ull>(r),
           static_cast<ull>(per_sec), static_cast<ull>(vps), static_cast<double>(vps) / 1e9,
           nuv_product_skip_ratio(rh), static_cast<ull>(nuv_product_count_nonzero(run->cells, NUV_DELTA_BYTES)),
           static_cast<ull>(run_used(run)), static_cast<ull>(cap), pct,
           static_cast<ull>(run->profile->page_bytes), nuv_product_write_mib(run->profile->page_bytes),
           pruned ? "prune-quality" : "append-learn", eta, static_cast<ull>(eta_target),
           static_cast<ull>(run->target));
    // A run may last hours; its log should keep pace with its files.
    fflush(stdout);
    return NUV_V1_OK;
}

// The busy loop: until the run length has passed or the target is reached,
// one learn step per iteration and a checkpoint whenever the interval has
// passed. Each iteration reads the clock twice and the two file sizes once.
static nuv_v1_status learn_loop(learn_run* run) {
    for (;;) {
        if (seconds_since(nuv_plat_time_seconds(), run->start) >= run->seconds) return NUV_V1_OK;
        const uint64_t rh = row_ratio(run->profile, run_used(run), run->cap);
        if (run->target != 0 && nuv_sat_mul(run->steps, rh) >= run->target) return NUV_V1_OK;
        row_learn_step(run->profile, run->cells, NUV_DELTA_BYTES, run->steps);
        run->steps = nuv_sat_add(run->steps, run->profile->steps);
        learned(&run->delta, run->profile->steps);
        if (seconds_since(nuv_plat_time_seconds(), run->last_checkpoint) < run->checkpoint_sec) continue;
        nuv_v1_status st = learn_checkpoint(run, rh);
        if (st != NUV_V1_OK) return st;
    }
}

nuv_v1_status nuv_product_learn(const char* state_path, uint32_t seconds, uint32_t checkpoint_sec,
                                const char* profile, uint64_t target_steps, uint64_t cap_bytes) {
    learn_run run;
    memset(&run, 0, sizeof run);
    run.profile = find_profile(profile);
    run.name = shown_name(profile);
    nuv_state_record state;
    nuv_v1_status st = read_state_under_cap("learn", state_path, cap_bytes, &state);
    if (st != NUV_V1_OK) return st;
    run.delta.command = "learn";
    run.delta.path = state.delta_path;
    st = learner_cells(&run.delta, &run.cells, &run.steps);
    if (st != NUV_V1_OK) return st;
    nuv_product_pages_path(run.delta.path, run.pages_path, sizeof run.pages_path);
    run.cap = cap_bytes;
    run.initial_steps = run.steps;
    run.seconds = seconds != 0 ? seconds : 5;
    run.checkpoint_sec = checkpoint_sec != 0 ? checkpoint_sec : 5;
    run.start = run.last_checkpoint = nuv_plat_time_seconds();
    if (target_steps != 0)
        target_steps =
            nuv_sat_add(target_steps, nuv_sat_mul(run.initial_steps, row_ratio(run.profile, run_used(&run), run.cap)));
    run.target = target_steps;

    st = learn_loop(&run);
    if (st != NUV_V1_OK) {
        free(run.cells);
        return st;
    }
    st = save_delta(&run.delta, run.cells, run.steps);
    const uint64_t used = run_used(&run);
    const uint64_t r = row_ratio(run.profile, used, run.cap);
    fputs("nuv:learn complete profile=", stdout);
    nuv_put_text(stdout, run.name);
    printf(" physical_steps=%llu virtual_neural_steps=%llu collapse_ratio=%llux nonzero=%llu cap_used=%llu "
           "cap_bytes=%llu delta=",
           static_cast<ull>(run.steps), static_cast<ull>(nuv_sat_mul(run.steps, r)), static_cast<ull>(r),
           static_cast<ull>(nuv_product_count_nonzero(run.cells, NUV_DELTA_BYTES)), static_cast<ull>(used),
           static_cast<ull>(effective_cap(run.cap)));
    nuv_put_text(stdout, run.delta.path);
    fputs(" pages=", stdout);
    nuv_put_text(stdout, run.delta.path);
    fputs(".pages\n", stdout);
    free(run.cells);
    return st;
}

// ---- Chat ----

static const uint64_t CHAT_SEED = NUV_HASH_START;

static uint32_t effective_max_tokens(uint32_t max_tokens) {
    return max_tokens == 0 || max_tokens > NUV_MAX_TOKENS ? 64 : max_tokens;
}

// Generates up to max_tokens tokens after the sequence, printing each as a
// character; stops at the first failing forward step or a full sequence.
static void generate(const nuv_gguf_model* model, uint32_t* tokens, uint32_t n, uint32_t max_tokens) {
    for (uint32_t j = 0; j < max_tokens && n < NUV_MAX_TOKENS; j++) {
        nuv_forward_result result;
        if (nuv_forward_step(model, tokens, n, CHAT_SEED + j, &result) != NUV_V1_OK) break;
        tokens[n++] = result.token;
        putchar(result.token >= 32 && result.token <= 126 ? static_cast<int>(result.token) : '.');
    }
    putchar('\n');
}

nuv_v1_status nuv_product_chat(const char* state_path, const char* prompt, uint32_t max_tokens,
                               uint32_t idle_learn_after_sec) {
    nuv_state_record state;
    nuv_v1_status st = read_state("chat", state_path, &state);
    if (st != NUV_V1_OK) return st;
    nuv_gguf_model model;
    st = open_model("chat", state.model_path, &model);
    if (st != NUV_V1_OK) return st;
    // Without the buffer chat still answers; it only does not learn.
    const bool learns = idle_learn_after_sec != 0;
    int8_t* cells = new_cells();
    uint64_t steps = 0;
    delta_use delta = {"chat", state.delta_path, {}, 0};
    if (cells != nullptr) st = open_delta(&delta, learns, cells, &steps);
    if (st != NUV_V1_OK) {
        free(cells);
        nuv_gguf_close(&model);
        return st;
    }

    uint32_t tokens[NUV_MAX_TOKENS];
    uint32_t n = nuv_byte_tokenize(prompt != nullptr ? prompt : "hi", tokens, NUV_MAX_TOKENS);
    if (n == 0) tokens[n++] = 0;
    fputs("nuv:chat loaded state=", stdout);
    nuv_put_text(stdout, state_path);
    fputs(" arch=", stdout);
    nuv_put_text(stdout, state.arch);
    printf(" layers=%u vocab=%u learn_steps=%llu\n", state.block_count, state.vocab_size, static_cast<ull>(steps));
    printf("nuv:chat output ");
    generate(&model, tokens, n, effective_max_tokens(max_tokens));

    if (learns && cells != nullptr) {
        nuv_product_learn_step(cells, NUV_DELTA_BYTES, steps, DEFAULT_PROFILE_NAME);
        steps = nuv_sat_add(steps, 1);
        learned(&delta, 1);
        st = save_delta(&delta, cells, steps);
        printf("nuv:idle-learn simulated_after_sec=%u steps=%llu\n", idle_learn_after_sec,
               static_cast<ull>(steps));
    }
    free(cells);
    nuv_gguf_close(&model);
    return st;
}

// ---- Serve ----

static const uint32_t SERVE_TICK_MS = 250;
static const size_t SERVE_LINE_BYTES = 1024;

// Serve's settings and learned state for one call.
struct serve_session {
    const profile_row* profile;
    const char* name;   // as printed
    const char* state_path;
    delta_use delta;
    int8_t* cells;
    uint64_t steps;
    uint64_t cap;   // as given; 0 means the default
    uint32_t max_tokens;
    uint32_t idle_after;
    uint32_t checkpoint_sec;
    int64_t last_input;
    int64_t last_checkpoint;
    nuv_v1_status failed;   // of the first background checkpoint or input read that failed
};

static void serve_stats(const serve_session* s) {
    const uint64_t used = nuv_product_cap_used(s->delta.path);
    const uint64_t r = row_ratio(s->profile, used, s->cap);
    printf("nuv:stats learn_steps=%llu virtual_neural_steps=%llu collapse_ratio=%llux nonzero=%llu "
           "cap_used=%llu cap_bytes=%llu checkpoint_sec=%u idle_after=%u\n",
           static_cast<ull>(s->steps), static_cast<ull>(nuv_sat_mul(s->steps, r)), static_cast<ull>(r),
           static_cast<ull>(nuv_product_count_nonzero(s->cells, NUV_DELTA_BYTES)), static_cast<ull>(used),
           static_cast<ull>(effective_cap(s->cap)), s->checkpoint_sec, s->idle_after);
}

// Answers one input line; false when it ends the session.
static bool serve_line(serve_session* s, const char* line) {
    if (strcmp(line, "/exit") == 0) return false;
    if (strcmp(line, "/stats") == 0) {
        serve_stats(s);
    } else if (line[0] != '\0') {
        printf("nuv:serve paused_learning=1 prompt=\"");
        nuv_put_text(stdout, line);
        printf("\"\n");
        nuv_product_chat(s->state_path, line, s->max_tokens, 0);
    }
    printf("nuv> ");
    fflush(stdout);
    return true;
}

// A checkpoint that fails is said and tried again at the next interval; the
// session goes on, and its exit status will tell.
static void serve_checkpoint(serve_session* s, int64_t now) {
    const uint64_t r = row_ratio(s->profile, nuv_product_cap_used(s->delta.path), s->cap);
    int pruned = 0;
    s->last_checkpoint = now;
    nuv_v1_status st =
        save_checkpoint(&s->delta, s->cells, s->steps, s->cap, s->profile->page_bytes, &pruned);
    if (st != NUV_V1_OK) {
        if (s->failed == NUV_V1_OK) s->failed = st;
        return;
    }
    fputs("\nnuv:background-learn checkpoint profile=", stdout);
    nuv_put_text(stdout, s->name);
    printf(" physical_steps=%llu virtual_neural_steps=%llu collapse_ratio=%llux nonzero=%llu cap_used=%llu "
           "cap_bytes=%llu page_bytes=%llu mode=%s idle_for_sec=%u\nnuv> ",
           static_cast<ull>(s->steps), static_cast<ull>(nuv_sat_mul(s->steps, r)), static_cast<ull>(r),
           static_cast<ull>(nuv_product_count_nonzero(s->cells, NUV_DELTA_BYTES)),
           static_cast<ull>(nuv_product_cap_used(s->delta.path)), static_cast<ull>(effective_cap(s->cap)),
           static_cast<ull>(s->profile->page_bytes), pruned ? "prune-quality" : "append-learn",
           seconds_since(now, s->last_input));
    fflush(stdout);
}

// Answers input while there is some, and learns in the background while
// there is none. Returns when the session ends.
static void serve_loop(serve_session* s) {
    char line[SERVE_LINE_BYTES];
    for (;;) {
        const int64_t now = nuv_plat_time_seconds();
        if (nuv_product_input_ready()) {
            if (fgets(line, sizeof line, stdin) == nullptr) {
                // A read that fails ends the session as the end of input
                // does, but the session does not count as a success.
                if (ferror(stdin)) {
                    fprintf(stderr, "nuv: serve: cannot read standard input rc=%d\n",
                            static_cast<int>(NUV_V1_IO_ERROR));
                    if (s->failed == NUV_V1_OK) s->failed = NUV_V1_IO_ERROR;
                }
                return;
            }
            line[strcspn(line, "\r\n")] = '\0';
            s->last_input = nuv_plat_time_seconds();
            if (!serve_line(s, line)) return;
            continue;
        }
        row_learn_step(s->profile, s->cells, NUV_DELTA_BYTES, s->steps);
        s->steps = nuv_sat_add(s->steps, s->profile->steps);
        learned(&s->delta, s->profile->steps);
        if (seconds_since(now, s->last_checkpoint) >= s->checkpoint_sec) serve_checkpoint(s, now);
        nuv_product_sleep_ms(SERVE_TICK_MS);
    }
}

nuv_v1_status nuv_product_serve(const char* state_path, uint32_t max_tokens, uint32_t idle_learn_after_sec,
                                uint32_t checkpoint_sec, const char* profile, uint64_t cap_bytes) {
    serve_session s;
    memset(&s, 0, sizeof s);
    s.profile = find_profile(profile);
    s.name = shown_name(profile);
    nuv_state_record state;
    nuv_v1_status st = read_state_under_cap("serve", state_path, cap_bytes, &state);
    if (st != NUV_V1_OK) return st;
    // Kept open for the whole session; every prompt opens the model anew.
    nuv_gguf_model model;
    st = open_model("serve", state.model_path, &model);
    if (st != NUV_V1_OK) return st;
    s.delta.command = "serve";
    s.delta.path = state.delta_path;
    st = learner_cells(&s.delta, &s.cells, &s.steps);
    if (st != NUV_V1_OK) {
        nuv_gguf_close(&model);
        return st;
    }

    s.state_path = state_path;
    s.cap = cap_bytes;
    s.max_tokens = effective_max_tokens(max_tokens);
    s.idle_after = idle_learn_after_sec != 0 ? idle_learn_after_sec : 60;
    s.checkpoint_sec = checkpoint_sec != 0 ? checkpoint_sec : 60;
    s.last_input = nuv_plat_time_seconds();
    s.last_checkpoint = nuv_plat_time_seconds();
    fputs("nuv:serve ready state=", stdout);
    nuv_put_text(stdout, state_path);
    fputs(" arch=", stdout);
    nuv_put_text(stdout, state.arch);
    printf(" layers=%u vocab=%u profile=", state.block_count, state.vocab_size);
    nuv_put_text(stdout, s.name);
    fputc('\n', stdout);
    printf("nuv:serve background learning is ON; type /exit to quit, /stats for progress.\n");
    printf("nuv> ");
    fflush(stdout);

    serve_loop(&s);
    st = save_delta(&s.delta, s.cells, s.steps);
    printf("\nnuv:serve shutdown checkpoint steps=%llu nonzero=%llu\n", static_cast<ull>(s.steps),
           static_cast<ull>(nuv_product_count_nonzero(s.cells, NUV_DELTA_BYTES)));
    free(s.cells);
    nuv_gguf_close(&model);
    // A checkpoint that failed during the session fails it too.
    return st != NUV_V1_OK ? st : s.failed;
}
