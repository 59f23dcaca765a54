// The dispatch table: row i holds the handler of opcode i.
#include "nuv/nuv_handlers.h"
#include "nuv/nuv_opcode.h"

// Each row repeats its opcode, a printable name and the handler, and the rows must follow the
// opcode values in order for the index to match. Any row past the listed initialisers would be
// zero-filled, with a null name and handler.
const nuv_dispatch_entry nuv_dispatch_table[NUV_OP_COUNT] = {
    {NUV_OP_ABSORB_GGUF, "ABSORB_GGUF", nuv_op_absorb_gguf},
    {NUV_OP_MANIFOLD_ADDR, "MANIFOLD_ADDR", nuv_op_manifold_addr},
    {NUV_OP_PULSE, "PULSE", nuv_op_pulse},
    {NUV_OP_PRUNE, "PRUNE", nuv_op_prune},
    {NUV_OP_ZPM_SKIP, "ZPM_SKIP", nuv_op_zpm_skip},
    {NUV_OP_OMEGA_ROUTE, "OMEGA_ROUTE", nuv_op_omega_route},
    {NUV_OP_LEARN_CYCLE, "LEARN_CYCLE", nuv_op_learn_cycle},
    {NUV_OP_INFER_CHAT, "INFER_CHAT", nuv_op_infer_chat},
    {NUV_OP_DELTA_COMMIT, "DELTA_COMMIT", nuv_op_delta_commit},
    {NUV_OP_CACHE_BIND, "CACHE_BIND", nuv_op_cache_bind},
    {NUV_OP_SYNC_FENCE, "SYNC_FENCE", nuv_op_sync_fence},
    {NUV_OP_HALT, "HALT", nuv_op_halt},
};
