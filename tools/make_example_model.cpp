// Writes the small example model that the bundled scripts and commands use:
// a one-layer llama-shaped model with 4-bit weights and an output head.
#include <cstdio>

#include "gguf_writer.h"

// Deterministic filler bytes, so every build writes the same file.
static std::vector<uint8_t> filler(size_t n, uint64_t seed) {
    std::vector<uint8_t> out(n);
    uint64_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        out[i] = static_cast<uint8_t>((z ^ (z >> 31)) >> 24);
    }
    return out;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: nuv_make_example_model <out.gguf>\n");
        return 1;
    }
    const uint64_t q4_block = 18;   // bytes per 32 weights
    gguf_model_def def;
    def.arch = "llama";
    def.params = {{"llama.context_length", 256},   {"llama.embedding_length", 32},
                  {"llama.block_count", 1},        {"llama.feed_forward_length", 64},
                  {"llama.attention.head_count", 2}, {"llama.attention.head_count_kv", 2}};
    for (int b = 0; b < 256; b++) {
        char name[8];
        snprintf(name, sizeof name, "<0x%02X>", b);
        def.tokens.push_back(name);
    }
    def.tensors = {
        {"token_embd.weight", {32, 256}, 2, filler(256 * q4_block, 1)},
        {"blk.0.attn_q.weight", {32, 32}, 2, filler(32 * q4_block, 2)},
        {"blk.0.ffn_norm.weight", {32}, 0, filler(32 * 4, 3)},
        {"output.weight", {32, 256}, 2, filler(256 * q4_block, 4)},
    };
    return write_file(argv[1], gguf_build_model(def)) ? 0 : 2;
}
