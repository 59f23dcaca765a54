// Feeds arbitrary bytes to the GGUF parse as if they were a mapped file, then
// closes the record, which must come back all zero however far the parse got.
// The copy is exactly as long as the input, so any read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nuv/nuv_gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The 3 MB record is allocated once: mapping it afresh for every input
    // would cost far more than the parse itself.
    static nuv_gguf_model* m = static_cast<nuv_gguf_model*>(calloc(1, sizeof(nuv_gguf_model)));
    static const nuv_gguf_model* zero = static_cast<nuv_gguf_model*>(calloc(1, sizeof(nuv_gguf_model)));
    uint8_t* view = size > 0 ? static_cast<uint8_t*>(malloc(size)) : nullptr;
    if (m == nullptr || zero == nullptr || (size > 0 && view == nullptr)) abort();
    if (size > 0) memcpy(view, data, size);
    m->base = view;
    m->size = size;

    if (nuv_gguf_parse(m) == NUV_V1_OK) {
        // Every span and token the parse accepted must lie inside the view.
        for (uint32_t i = 0; i < m->registered; i++) {
            const nuv_gguf_tensor_span& t = m->tensors[i];
            if (t.bytes == 0 || t.file_offset > size || t.bytes > size - t.file_offset ||
                t.data != view + t.file_offset)
                abort();
            volatile uint8_t last = t.data[t.bytes - 1];
            (void)last;
        }
        for (uint32_t i = 0; i < m->token_count; i++) {
            const nuv_gguf_str_ref& s = m->tokens[i];
            if (s.len > size || s.data < view || s.data > view + (size - s.len)) abort();
        }
    }

    // The record holds no handles, so close releases nothing: it only clears
    // what the parse filled, and must leave the record as the next parse
    // needs it, all zero, whatever the parse made of the bytes.
    nuv_gguf_close(m);
    if (memcmp(m, zero, sizeof *m) != 0) abort();
    free(view);
    return 0;
}
