// The opcode name table and its lookups.
#include "nuv/nuv_opcode.h"

#include <cstring>

// nuv_opcode_name indexes this table by opcode value, so each entry's position must equal its
// opcode.
const nuv_opcode_name_entry nuv_opcode_names[NUV_OP_COUNT] = {
    {"ABSORB_GGUF", NUV_OP_ABSORB_GGUF},   {"MANIFOLD_ADDR", NUV_OP_MANIFOLD_ADDR},
    {"PULSE", NUV_OP_PULSE},               {"PRUNE", NUV_OP_PRUNE},
    {"ZPM_SKIP", NUV_OP_ZPM_SKIP},         {"OMEGA_ROUTE", NUV_OP_OMEGA_ROUTE},
    {"LEARN_CYCLE", NUV_OP_LEARN_CYCLE},   {"INFER_CHAT", NUV_OP_INFER_CHAT},
    {"DELTA_COMMIT", NUV_OP_DELTA_COMMIT}, {"CACHE_BIND", NUV_OP_CACHE_BIND},
    {"SYNC_FENCE", NUV_OP_SYNC_FENCE},     {"HALT", NUV_OP_HALT},
};

// Returns 1 and sets *out only on an exact, case-sensitive name match; null arguments or an
// unknown name return 0 and leave *out untouched.
int nuv_opcode_lookup(const char* name, nuv_opcode* out) {
    if (name == nullptr || out == nullptr) return 0;
    for (const nuv_opcode_name_entry& e : nuv_opcode_names) {
        if (strcmp(name, e.name) == 0) {
            *out = e.opcode;
            return 1;
        }
    }
    return 0;
}

const char* nuv_opcode_name(uint32_t opcode) {
    // Any value from NUV_OP_COUNT upward gives "UNKNOWN" rather than reading past the table.
    return opcode < NUV_OP_COUNT ? nuv_opcode_names[opcode].name : "UNKNOWN";
}
