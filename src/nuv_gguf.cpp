// The GGUF model reader.
#include "nuv/nuv_gguf.h"

#include <cstring>

nuv_v1_status nuv_gguf_open(const char* path, nuv_gguf_model* m) {
    if (path == nullptr || m == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    memset(m, 0, sizeof *m);
    return NUV_V1_IO_ERROR;
}

void nuv_gguf_close(nuv_gguf_model* m) {
    if (m != nullptr) memset(m, 0, sizeof *m);
}
