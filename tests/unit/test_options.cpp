// Option readers of the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuv/nuv_main.h"

// Owns the argument strings in s and keeps pointers to them in p, ending with a null pointer so
// that argv()[argc()] is null as in a real argv. The pointers aim into the strings of s, so s must
// not change after construction.
struct argv_list {
    std::vector<std::string> s;
    std::vector<char*> p;
    explicit argv_list(std::vector<std::string> args) : s(std::move(args)) {
        for (std::string& a : s) p.push_back(a.data());
        p.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(s.size()); }
    char** argv() { return p.data(); }
};

// The value is whatever argument follows the first match, even one that starts with "--", and an
// absent option gives the fallback.
TEST(Options, ValueIsTheNextArgumentFirstOccurrenceWins) {
    argv_list a({"nuv", "chat", "s.nvst", "--prompt", "--max-tokens", "5", "--max-tokens", "7"});
    EXPECT_STREQ(nuv_arg_value(a.argc(), a.argv(), "--prompt", "hi"), "--max-tokens");
    // The first occurrence, 5, wins over the later 7.
    EXPECT_EQ(nuv_arg_u32(a.argc(), a.argv(), "--max-tokens", 64), 5u);
    EXPECT_STREQ(nuv_arg_value(a.argc(), a.argv(), "--absent", "fb"), "fb");
    // An option standing last has no value.
    argv_list last({"nuv", "chat", "s.nvst", "--max-tokens"});
    EXPECT_EQ(nuv_arg_u32(last.argc(), last.argv(), "--max-tokens", 64), 64u);
    // The positional argument is looked at as an option name too.
    argv_list pos({"nuv", "learn", "--seconds", "9"});
    EXPECT_EQ(nuv_arg_u32(pos.argc(), pos.argv(), "--seconds", 5), 9u);
}

// Leading blanks and a sign are accepted, trailing text is ignored, and text without digits gives
// 0, not the fallback. The 32-bit reader acts as if the C conversion worked in 32 bits.
// "-4294967295" has a magnitude that fits, so it is negated modulo 2^32 to 1, while "-4294967296"
// overflows and saturates to 4294967295. The 64-bit reader saturates at 2^64 - 1 in the same way.
TEST(Options, NumbersConvertLikeTheCLibrary) {
    struct Case {
        const char* text;
        uint32_t want32;
        uint64_t want64;
    } cases[] = {
        {"12", 12, 12},
        {"12abc", 12, 12},
        {"abc", 0, 0},
        {"", 0, 0},
        {" \t+7", 7, 7},
        {"-1", 4294967295u, 18446744073709551615ull},
        {"-0", 0, 0},
        {"4294967295", 4294967295u, 4294967295ull},
        {"4294967296", 4294967295u, 4294967296ull},
        {"4294967297", 4294967295u, 4294967297ull},
        {"-4294967295", 1, 18446744069414584321ull},
        {"-4294967296", 4294967295u, 18446744069414584320ull},
        {"99999999999999999999", 4294967295u, 18446744073709551615ull},
        {"18446744073709551615", 4294967295u, 18446744073709551615ull},
        {"-99999999999999999999", 4294967295u, 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        argv_list a({"nuv", "learn", "s", "--n", c.text});
        EXPECT_EQ(nuv_arg_u32(a.argc(), a.argv(), "--n", 5), c.want32) << c.text;
        EXPECT_EQ(nuv_arg_u64(a.argc(), a.argv(), "--n", 5), c.want64) << c.text;
    }
}
