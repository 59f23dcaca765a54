// The console commands: ingest, learn, chat and serve.
#include "nuv/nuv_product.h"

nuv_v1_status nuv_product_ingest(const char*, const char*, const char*) {
    return NUV_V1_INTERNAL;
}

nuv_v1_status nuv_product_learn(const char*, uint32_t, uint32_t, const char*, uint64_t, uint64_t) {
    return NUV_V1_INTERNAL;
}

nuv_v1_status nuv_product_chat(const char*, const char*, uint32_t, uint32_t) {
    return NUV_V1_INTERNAL;
}

nuv_v1_status nuv_product_serve(const char*, uint32_t, uint32_t, uint32_t, const char*, uint64_t) {
    return NUV_V1_INTERNAL;
}
