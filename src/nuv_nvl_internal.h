// What the rooms of the delta file's unit share among themselves, and
// nothing beyond them: the lines a write says, the held temporaries and the
// waits for other holders, the one open of a file that a write replaces,
// the links followed for a write, and the piece a copy reads in.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nuv/nuv_nvl.h"

// "nuv: <who>: <what> '<path>'<after>" on standard error.
void nuv_nvl_say_about(const char* who, const char* what, const char* path, const char* after);
// The longest suffix formed beside a delta file, or beside a pages file.
size_t nuv_nvl_longest_suffix(int pages);
// "nuv: <who>: will not write '<file>': <why>; <what to do>", for r.
void nuv_nvl_say_refusal(const char* who, const char* file, const nuv_nvl_right* r);
// Begins a write that says why it failed: forgets the cause the platform
// noted last, and answers how many lines this thread has said so far.
unsigned nuv_nvl_write_begins(void);
// For a write that failed (st 2) without a line of its own since lines_before
// were said: "nuv: <who>: cannot write '<name>': <why>; <what to do>", why
// as the platform noted it last. Answers st.
nuv_v1_status nuv_nvl_say_cause(nuv_v1_status st, unsigned lines_before, const char* who, const char* name);

// The grants of the delta file at its place, or, where there is none,
// those it will be made with. 0, or 2 when they cannot be told.
nuv_v1_status nuv_nvl_delta_grants(const nuv_nvl_place* delta, nuv_plat_grants* g);
// 0 when the open pages file at name may hold learned bytes beside a delta
// file granted delta (at delta_name): it has one name, belongs to this user
// or to one who may read the delta file, and lets nobody read it who may
// not read the delta file. Else 2, with r saying why (and, for a pages file
// that reads wider, what would mend it).
nuv_v1_status nuv_nvl_pages_fit(FILE* pages, const char* name, const nuv_plat_grants* delta, const char* delta_name,
                                nuv_nvl_right* r);

// Takes the temporary at its name with the grants g (NULL: a first
// file's), waiting while another process holds it; claim is its claim (in
// the same directory), or NULL for one held under another temporary.
// Failures are said under who (may be NULL), but for grants that cannot be
// given, which t->access tells. 0 or 2.
nuv_v1_status nuv_nvl_hold_temporary(nuv_plat_at at, const char* claim, const nuv_plat_grants* g,
                                     const char* who, nuv_plat_temp* t);
// Grants that a new file cannot be given without a change in who may use it.
bool nuv_nvl_cannot_keep(nuv_plat_access a);
// Says why a new file could not be given the grants of like; 0 when it was.
nuv_v1_status nuv_nvl_granted(nuv_plat_access a, const char* like, const char* who);

// Opened once, for the whole of one replacement: the open proves that this
// user may write the file, and is the one source of its grants and of the
// bytes kept, so that a name swapped meanwhile is never read.
struct nuv_nvl_replaced {
    FILE* f;   // NULL: there is no file to replace
    nuv_plat_grants grants;
    const nuv_nvl_origin* origin;   // of the cells that replace it (NULL: no rule)
    int kept_origin;   // it is not their origin, and lets users read it who may not read that
};

// Opens the file at the name that a write replaces; r->f stays NULL where
// there is none. One this user may not write is refused, and said. 0 or 2.
nuv_v1_status nuv_nvl_open_replaced(nuv_plat_at at, const char* who, nuv_nvl_replaced* r);
void nuv_nvl_close_replaced(nuv_nvl_replaced* r);
// What the file that replaces r is to grant, where r was a file: r's
// grants, or its cells' origin's where r reads wider than that.
const nuv_plat_grants* nuv_nvl_gives(const nuv_nvl_replaced* r);
// Takes the temporary at tmp, born with the grants g (NULL: a first
// file's) of the file named like, and says why when they cannot be given.
nuv_v1_status nuv_nvl_hold_granted(nuv_plat_at tmp, const char* claim, const nuv_plat_grants* g, const char* like,
                                   const char* who, nuv_plat_temp* t);
// Opens the file named name at the place that a write replaces and takes
// its temporary (tmp, with its claim), which has what the file is to grant
// (nuv_nvl_gives, for cells from origin, may be NULL) from the moment it
// has its name.
nuv_v1_status nuv_nvl_hold_replacing(const nuv_nvl_place* p, const char* name, const char* tmp, const char* claim,
                                     const char* who, const nuv_nvl_origin* origin, nuv_nvl_replaced* r,
                                     nuv_plat_temp* t);

// A piece of NUV_NVL_COPY_PIECE bytes on the heap for a copy; NULL without memory.
uint8_t* nuv_nvl_new_piece(void);
