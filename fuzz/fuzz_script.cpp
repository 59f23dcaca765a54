// Fuzzes the script reader and run loop over arbitrary script text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuv/nuv_context.h"
#include "nuv/nuv_lexer.h"
#include "nuv/nuv_v1.h"

static FILE* sink;
static nuv_context* ctx;   // reused: allocating 3.5 MB per input would dominate the run

// Statements may name files to read or write; they land in the working
// directory, which the test run sets to a scratch directory of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sink = fopen("/dev/null", "w");
    if (sink == nullptr) abort();
    ctx = static_cast<nuv_context*>(malloc(sizeof(nuv_context)));
    if (ctx == nullptr) abort();
    nuv_v1_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* script = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (script == nullptr) return 0;
    memset(ctx, 0, sizeof *ctx);
    ctx->out = sink;
    nuv_lexer_run_stream(ctx, script);
    nuv_context_release(ctx);
    fclose(script);
    return 0;
}
