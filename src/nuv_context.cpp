// The run context's release and the operand lookup every handler uses.
#include "nuv/nuv_context.h"

#include <cstring>

void nuv_context_release(nuv_context* ctx) {
    if (ctx == nullptr) return;
    if (ctx->model_loaded) {
        nuv_gguf_close(&ctx->model);
        ctx->model_loaded = false;
    }
}

const char* nuv_operands_get(const nuv_operands* ops, const char* key) {
    if (ops == nullptr || key == nullptr) return nullptr;
    for (uint32_t i = 0; i < ops->count && i < NUV_MAX_OPERANDS; i++) {
        if (strcmp(ops->pairs[i].key, key) == 0) return ops->pairs[i].value;
    }
    return nullptr;
}
