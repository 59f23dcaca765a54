// Shared steps of the command tests: ingesting a model into a scratch
// directory, writing a delta file and reading it back, turning text into a
// file's bytes and back, naming a command line in a failure, and taking
// lines apart.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "nuv/nuv_nvl.h"
#include "nuv/nuv_product.h"
#include "test_env.h"
#include "test_numbers.h"

// The example model the build writes; where the environment does not name
// it, its place in the source tree.
inline std::string example_model(void) {
    const char* p = getenv("NUV_EXAMPLE_MODEL");
    return p != nullptr && p[0] != '\0' ? p : std::string(NUV_SOURCE_DIR) + "/examples/tiny-model.gguf";
}

#ifdef NUV_NO_LOCKS_LIB
// What the program's environment needs for it to run on a file system
// without locks, where every lock of an open file description fails with
// ENOLCK as on a network file system without its lock service: the library
// that answers so, preloaded ahead of a sanitizer's runtime.
inline std::vector<std::string> no_locks_environment(void) {
    return {std::string("LD_PRELOAD=") + NUV_NO_LOCKS_LIB, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
}
#endif

// What a command says of a directory given where it wants a file.
inline const std::string is_a_directory = ": it is a directory; name a file in it, or another file\n";

// The state and delta files that ingest made in a scratch directory.
struct ingested {
    std::string state;
    std::string delta;
};

inline ingested ingest_into(const scratch_dir& dir, const std::string& model) {
    ingested in = {dir.file("m.nvst"), dir.file("m.nvl")};
    run_result r = run_nuv({"ingest", model, "--out", in.state, "--delta", in.delta});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nuv:ingest ok state=" + in.state + " delta=" + in.delta + "\n");
    return in;
}

struct delta_file {
    nuv_v1_status status;
    uint64_t steps;
    std::vector<int8_t> cells;
};

inline delta_file load_delta_file(const std::string& path) {
    delta_file d = {NUV_V1_OK, 0, std::vector<int8_t>(NUV_DELTA_BYTES)};
    d.status = nuv_nvl_load(path.c_str(), d.cells.data(), d.cells.size(), &d.steps);
    return d;
}

// Writes a delta of `steps` steps whose cells all hold `cell`.
inline void put_delta(const std::string& path, uint64_t steps, int8_t cell) {
    std::vector<int8_t> cells(NUV_DELTA_BYTES, cell);
    ASSERT_EQ(nuv_nvl_save(path.c_str(), cells.data(), cells.size(), steps), NUV_V1_OK);
}

inline uint64_t nonzero_of(const std::vector<int8_t>& cells) {
    return nuv_product_count_nonzero(cells.data(), cells.size());
}

// The key=value words of a line, in order; other words are skipped.
inline std::vector<std::pair<std::string, std::string>> fields_of(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        std::string word = line.substr(start, end - start);
        size_t eq = word.find('=');
        if (eq != std::string::npos) out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
        start = end + 1;
    }
    return out;
}

// A decimal number as the commands print it: digits only, no leading zero.
inline uint64_t number(const std::string& s) {
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
    uint64_t v = std::strtoull(s.c_str(), nullptr, 10);
    EXPECT_EQ(std::to_string(v), s);
    return v;
}

inline std::string text_of(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A command line's arguments as a failure names them: "[chat][s.nvst]".
inline std::string label_of(const std::vector<std::string>& args) {
    std::string label;
    for (const std::string& a : args) label += "[" + a + "]";
    return label;
}
