// The exported entry points: initialisation, version and variant answers,
// the model probe, and running one script against a fresh context.
#include "nuv/nuv_v1.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuv/nuv_context.h"
#include "nuv/nuv_cpuid.h"
#include "nuv/nuv_gguf.h"
#include "nuv/nuv_kernels.h"
#include "nuv/nuv_lexer.h"

static int nuv_initialised = 0;

extern "C" nuv_v1_status nuv_v1_init(void) {
    nuv_cpuid_detect();
    nuv_kernels_select();
    nuv_initialised = 1;
    return NUV_V1_OK;
}

extern "C" const char* nuv_v1_version(void) {
    return "0.4.0-phase4";
}

extern "C" const char* nuv_v1_active_variant(const char* component) {
    if (component == nullptr) return "unknown";
    if (strcmp(component, "opcode_dispatch") == 0) return "direct_function_pointer";
    if (strcmp(component, "pulse") == 0) return nuv_kernel_choice.variant;
    if (strcmp(component, "gguf") == 0) return "native_mmap";
    if (strcmp(component, "learn") == 0) return "sidecar_delta_phase4";
    if (strcmp(component, "chat") == 0) return "native_control_loop_phase4";
    return "native_stub";
}

// The 3 MB record lives on the heap, as the run context does: the caller's
// thread may have no more than Windows' default 1 MiB of stack.
extern "C" nuv_v1_status nuv_v1_absorb_gguf(const char* path) {
    if (path == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    nuv_gguf_model* model = static_cast<nuv_gguf_model*>(calloc(1, sizeof(nuv_gguf_model)));
    if (model == nullptr) return NUV_V1_INTERNAL;
    nuv_v1_status status = nuv_gguf_open(path, model);
    if (status == NUV_V1_OK) nuv_gguf_close(model);
    free(model);
    return status;
}

extern "C" nuv_v1_status nuv_v1_run_file(const char* path) {
    if (!nuv_initialised) nuv_v1_init();
    nuv_context* ctx = static_cast<nuv_context*>(calloc(1, sizeof(nuv_context)));
    if (ctx == nullptr) {
        fprintf(stderr, "nuv: run: out of memory rc=%d\n", static_cast<int>(NUV_V1_INTERNAL));
        return NUV_V1_INTERNAL;
    }
    nuv_v1_status status = nuv_lexer_run_file(ctx, path);
    nuv_context_release(ctx);
    free(ctx);
    return status;
}
