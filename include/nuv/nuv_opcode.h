// The twelve opcodes: their names and the table that dispatches them.
#pragma once

#include <cstdint>

#include "nuv/nuv_context.h"

enum nuv_opcode : uint32_t {
    NUV_OP_ABSORB_GGUF = 0,
    NUV_OP_MANIFOLD_ADDR,
    NUV_OP_PULSE,
    NUV_OP_PRUNE,
    NUV_OP_ZPM_SKIP,
    NUV_OP_OMEGA_ROUTE,
    NUV_OP_LEARN_CYCLE,
    NUV_OP_INFER_CHAT,
    NUV_OP_DELTA_COMMIT,
    NUV_OP_CACHE_BIND,
    NUV_OP_SYNC_FENCE,
    NUV_OP_HALT,
    // As the last enumerator it equals the opcode count, 12, and sizes both tables below, so an
    // opcode added before it grows them.
    NUV_OP_COUNT,   // also "not yet known"
};

typedef nuv_v1_status (*nuv_op_fn)(nuv_context* ctx, const nuv_operands* ops);

struct nuv_opcode_name_entry {
    const char* name;
    nuv_opcode opcode;
};

struct nuv_dispatch_entry {
    nuv_opcode opcode;
    const char* name;
    nuv_op_fn fn;
};

// Both arrays are sized NUV_OP_COUNT: one holds name-to-opcode entries, the other pairs each
// opcode with its name and handler.
extern const nuv_opcode_name_entry nuv_opcode_names[NUV_OP_COUNT];
extern const nuv_dispatch_entry nuv_dispatch_table[NUV_OP_COUNT];

int nuv_opcode_lookup(const char* name, nuv_opcode* out);
const char* nuv_opcode_name(uint32_t opcode);
