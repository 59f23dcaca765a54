// How learn, chat and serve hold their files: the state file read and its
// names checked, the model opened, the delta file opened or recovered,
// learned on, saved and checkpointed with its pages file, and the lines the
// commands say about all of it on standard error.
#pragma once

#include <cstdint>

#include "nuv/nuv_core.h"
#include "nuv/nuv_gguf.h"
#include "nuv/nuv_nvl.h"
#include "nuv/nuv_product.h"
#include "nuv/nuv_state.h"

// "nuv: <command>: <what> '<file>' rc=<status>".
void nuv_product_report(const char* command, const char* what, const char* file, nuv_v1_status st);
// The same for a file the command reads, <what> told by the status:
// "malformed", "unsupported" or "cannot read", then the file's kind.
void nuv_product_report_read(const char* command, const char* file_kind, const char* file, nuv_v1_status st);

// The state file, its text fields ended inside their fields whatever the
// file holds, and where it came from (source); one whose files would play
// two roles is refused with 1, and a link to it that another user may have
// planted is not read through (2). Every failure is said.
nuv_v1_status nuv_product_read_state(const char* command, const char* path, nuv_state_record* state,
                                     nuv_state_source* source);
// The model, in a record of its own on the heap (so that no command's frame
// holds it); its failure said, with 99 when there is no memory for it.
nuv_v1_status nuv_product_open_model(const char* command, const char* path, nuv_gguf_model** model);
// Closes and frees it; safe on NULL.
void nuv_product_close_model(nuv_gguf_model** model);
// "nuv: <command>: out of memory rc=99".
void nuv_product_say_no_memory(const char* command);

// How a command means to use its delta file.
enum nuv_product_use : int {
    NUV_PRODUCT_READ,           // it only reads it
    NUV_PRODUCT_LEARN_IF_MAY,   // it learns into it where this user may write it, and else only reads it
    NUV_PRODUCT_LEARN,          // it learns into it, or is refused
};

// One command's use of its delta file: where it and its pages file lie,
// found once at the start, what the file held when the command last loaded
// or saved it, how many steps it has learned since, and whether it learns
// into it at all.
struct nuv_product_delta {
    const char* command;
    const char* path;   // as the state file gives it
    const char* state_path;          // that state file, as given
    const nuv_state_source* source;  // where it came from: who made it
    nuv_nvl_place place;   // the delta file's, found at the start
    nuv_nvl_place pages;   // its pages file's, for a command that writes one
    const char* pages_path;   // as formed from path; NULL: none
    nuv_nvl_mark base;
    uint64_t unsaved;
    nuv_product_use use;   // as the command means it; NUV_PRODUCT_READ once it may not learn
    const char* closed;    // the file this user may not learn into (the path, or the pages
                           // file's), which turned a learner to a reader
    nuv_nvl_right right;   // why
    nuv_plat_maker maker;  // or this: what the state file's maker may do there
    char maker_where[NUV_PATH_BYTES];   // where that is
    uint32_t maker_owner;  // for NUV_PLAT_MAKER_NOT_THEIRS: whose file that is
    nuv_nvl_save_ctl saved;   // what the last save met, and the grants it gave the file
    nuv_plat_grants given;    // the grants this run's last save gave it
    nuv_plat_grants alike;    // grants that grant the users it grants, as first found spelled
    int has_alike;
    nuv_nvl_origin origin;    // where the cells came from: the file loaded, then this run's last save
    int lost;        // a directory held for it was removed
    int finding;     // its places are being found again: refusals say nothing more
};

// Finds the delta file and its pages file (pages, NULL for a command that
// writes none) once, and holds their directories for the command's whole
// run: every save and checkpoint goes there, whatever links on their paths
// change later. Then opens the delta file into cells.
// - A state file that another user made leads this user's commands only
//   where its maker could write themselves: elsewhere learn is refused, and
//   chat and serve read nothing from the delta file and learn nothing,
//   saying so.
// - A missing file is a first run: zero cells and step 0. So is a missing
//   directory on its path for chat and serve (whose saves then fail, saying
//   why); learn is refused. A file, or a directory on its path, that is
//   there but cannot be read is refused, since starting afresh would
//   replace it at the next save.
// - A command that learns checks first the delta file and then its pages
//   file. Where this user may not learn into one (a link another user may
//   have planted, a file or directory closed to this user's writes, a file
//   system mounted read-only, a group or an owner's access a save could not
//   keep, a name too long for the names beside it, a name beside it that
//   another user holds or that something no save replaces stands at, a
//   pages file wider than the delta file), learn is refused, and chat and
//   serve turn to reading only, which is said once the file is read;
//   neither reads through such a link, and a command that only reads checks
//   the delta's link as well.
// - A file that is no delta file is never replaced: refused for learn, read
//   as zero cells by the others, which then learn nothing. A damaged one is
//   replaced, by a command that learns, with the state it goes on from (its
//   backup's or zero) and kept aside; one that only reads goes on from the
//   backup and leaves the file.
// 0, or the status said; the places are held until nuv_product_delta_close
// either way.
nuv_v1_status nuv_product_delta_open(nuv_product_delta* d, const char* pages, int8_t* cells, uint64_t* steps);
// Lets go of the places; safe on a record that was never opened (zeroed).
void nuv_product_delta_close(nuv_product_delta* d);
// Bytes of the delta file and its pages file at their places.
uint64_t nuv_product_delta_used(const nuv_product_delta* d);
// Counts steps learned since the file was last loaded or saved.
void nuv_product_delta_learned(nuv_product_delta* d, uint64_t steps);
// Saves the cells, saying what the save met: a newer file left in place when
// nothing was learned since, or the failure with the steps it loses. Where
// a directory held for the files was removed, or chat and serve found none
// at their start, the places are first found anew from the paths, and every
// rule of the start is judged again on what is found.
nuv_v1_status nuv_product_delta_save(nuv_product_delta* d, const int8_t* cells, uint64_t steps);
// A checkpoint's writes: the delta file, then the pages step, stopping at
// the first failure, which is said.
nuv_v1_status nuv_product_delta_checkpoint(nuv_product_delta* d, const int8_t* cells, uint64_t steps, uint64_t cap,
                                           uint64_t page_bytes, int* pruned);

// What learn and serve share: a profile, a delta file and the cells that
// they learn on.
struct nuv_product_learner {
    nuv_state_source source;   // of the state file
    const nuv_product_profile* profile;
    const char* name;   // the profile as printed
    nuv_product_delta delta;
    char pages_path[NUV_PATH_BYTES];   // the delta path with ".pages"
    int8_t* cells;
    uint64_t steps;
    uint64_t cap;   // as given; 0 means the default
};

// Looks the profile up, reads the state file and checks the cap.
nuv_v1_status nuv_product_learner_begin(nuv_product_learner* l, const char* command, const char* state_path,
                                        const char* profile, uint64_t cap, nuv_state_record* state);
// Allocates the cells and opens the state's delta file into them as use
// says, its pages file checked with it; nothing is held after a failure.
nuv_v1_status nuv_product_learner_open(nuv_product_learner* l, const nuv_state_record* state, nuv_product_use use);
// One learn step of the profile, counted.
void nuv_product_learner_step(nuv_product_learner* l);
// Frees the cells and lets go of the delta file's places.
void nuv_product_learner_end(nuv_product_learner* l);
