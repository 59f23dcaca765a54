// The line language: opcode names, words, operand pairs, values and comments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nuv/nuv_lexer.h"
#include "nuv/nuv_opcode.h"

// Opcodes are numbered 0..11 in the listed order, and names and numbers map both ways. The
// dispatch table is indexed by opcode; each entry carries its own number, its name and a handler.
TEST(Opcode, NamesRoundTrip) {
    const char* names[] = {"ABSORB_GGUF", "MANIFOLD_ADDR", "PULSE",        "PRUNE",
                           "ZPM_SKIP",    "OMEGA_ROUTE",   "LEARN_CYCLE",  "INFER_CHAT",
                           "DELTA_COMMIT", "CACHE_BIND",   "SYNC_FENCE",   "HALT"};
    for (uint32_t i = 0; i < 12; i++) {
        nuv_opcode op = NUV_OP_COUNT;
        ASSERT_EQ(nuv_opcode_lookup(names[i], &op), 1) << names[i];
        EXPECT_EQ(op, i);
        EXPECT_STREQ(nuv_opcode_name(i), names[i]);
        EXPECT_EQ(nuv_dispatch_table[i].opcode, i);
        EXPECT_STREQ(nuv_dispatch_table[i].name, names[i]);
        EXPECT_NE(nuv_dispatch_table[i].fn, nullptr);
    }
    // Any number past the last opcode, including the largest 32-bit value, names UNKNOWN.
    EXPECT_STREQ(nuv_opcode_name(12), "UNKNOWN");
    EXPECT_STREQ(nuv_opcode_name(0xFFFFFFFFu), "UNKNOWN");
}

// Lookup is exact and case-sensitive, with no trimming. A miss returns 0 and leaves op as it was;
// a null name or a null output also returns 0.
TEST(Opcode, LookupIsExactAndLeavesPlaceOnMiss) {
    nuv_opcode op = NUV_OP_HALT;
    for (const char* miss : {"halt", "HALT,", " HALT", "HALTX", ""}) {
        EXPECT_EQ(nuv_opcode_lookup(miss, &op), 0) << miss;
        EXPECT_EQ(op, NUV_OP_HALT);
    }
    EXPECT_EQ(nuv_opcode_lookup(nullptr, &op), 0);
    EXPECT_EQ(nuv_opcode_lookup("HALT", nullptr), 0);
}

// A # outside quotes is cut with everything after it, keeping the space before it. A # after an
// unmatched double quote stays, and an empty quoted pair closes before the #.
TEST(Lexer, CommentCutRespectsQuotes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"PULSE # note", "PULSE "},
        {"# whole line", ""},
        {"A x=\"a#b\" # c", "A x=\"a#b\" "},
        {"A x=\"open # no comment", "A x=\"open # no comment"},
        {"A x=y\"z # inside", "A x=y\"z # inside"},
        {"A x=\"\" # after", "A x=\"\" "},
    };
    for (const Case& c : cases) {
        std::string line = c.in;
        nuv_lexer_strip_comment(line.data());
        EXPECT_STREQ(line.c_str(), c.out) << c.in;
    }
}

// trim_right drops trailing space, tab, carriage return, newline, vertical tab and form feed, down
// to an empty string. skip_space returns a pointer past the leading white space.
TEST(Lexer, TrimAndSkipTakeOnlyAsciiWhiteSpace) {
    char line[] = "HALT \t\r\n";
    nuv_lexer_trim_right(line);
    EXPECT_STREQ(line, "HALT");
    char blank[] = " \t\v\f\r\n";
    nuv_lexer_trim_right(blank);
    EXPECT_STREQ(blank, "");
    EXPECT_STREQ(nuv_lexer_skip_space("\t  x y"), "x y");
    EXPECT_STREQ(nuv_lexer_skip_space("   "), "");
    // Bytes of 128 and above are never white space.
    EXPECT_STREQ(nuv_lexer_skip_space("\xA0x"), "\xA0x");
}

// A 64-byte buffer holds 63 bytes plus the terminator: 63 read with result 1 and p at the end,
// while 64 give -1. Only white space gives 0. Reading stops at the tab after PULSE and leaves p on
// it.
TEST(Lexer, WordFitsUpTo63Bytes) {
    char word[64];
    std::string w63(63, 'A'), w64(64, 'A');
    const char* p = w63.c_str();
    EXPECT_EQ(nuv_lexer_read_token(&p, word, sizeof word), 1);
    EXPECT_EQ(std::string(word), w63);
    EXPECT_EQ(*p, '\0');
    p = w64.c_str();
    EXPECT_EQ(nuv_lexer_read_token(&p, word, sizeof word), -1);
    p = "  \t ";
    EXPECT_EQ(nuv_lexer_read_token(&p, word, sizeof word), 0);
    p = "\tPULSE\tthreshold=3";
    EXPECT_EQ(nuv_lexer_read_token(&p, word, sizeof word), 1);
    EXPECT_STREQ(word, "PULSE");
    EXPECT_STREQ(p, "\tthreshold=3");
}

// One operand text, the status expected, and the key/value pairs it should yield in order.
struct PairsCase {
    const char* text;
    nuv_v1_status status;
    std::vector<std::pair<std::string, std::string>> pairs;
};

// A pair needs a non-empty key and an '='. An unquoted value runs to the next white space and
// keeps any later '='. A quoted value may hold spaces and '#' and may run straight into the next
// pair, but it must close and cannot be followed by other text. Repeated keys are all kept in
// order.
TEST(Lexer, OperandTextsSplitIntoPairsOrFailToParse) {
    const PairsCase cases[] = {
        {"a=1 b=two", NUV_V1_OK, {{"a", "1"}, {"b", "two"}}},
        {"a= b=1", NUV_V1_OK, {{"a", ""}, {"b", "1"}}},
        {"a= 1", NUV_V1_PARSE_ERROR, {}},
        {"a b=1", NUV_V1_PARSE_ERROR, {}},
        {"=1", NUV_V1_PARSE_ERROR, {}},
        {"a=x=y", NUV_V1_OK, {{"a", "x=y"}}},
        {"", NUV_V1_OK, {}},
        {"   ", NUV_V1_OK, {}},
        {"a", NUV_V1_PARSE_ERROR, {}},
        {"p=\"x y # z\"", NUV_V1_OK, {{"p", "x y # z"}}},
        {"a=\"q\"b=2", NUV_V1_OK, {{"a", "q"}, {"b", "2"}}},
        {"a=\"\"", NUV_V1_OK, {{"a", ""}}},
        {"a=\"open", NUV_V1_PARSE_ERROR, {}},
        {"a=\"q\"junk", NUV_V1_PARSE_ERROR, {}},
        {"a=x\"y", NUV_V1_OK, {{"a", "x\"y"}}},
        {"\ta=1\tb=2\t", NUV_V1_OK, {{"a", "1"}, {"b", "2"}}},
        {"k=1 k=2", NUV_V1_OK, {{"k", "1"}, {"k", "2"}}},
    };
    for (const PairsCase& c : cases) {
        nuv_operands ops;
        EXPECT_EQ(nuv_lexer_parse_operands(c.text, 9, &ops), c.status) << c.text;
        if (c.status != NUV_V1_OK) continue;
        EXPECT_EQ(ops.line, 9u);
        ASSERT_EQ(ops.count, c.pairs.size()) << c.text;
        for (size_t i = 0; i < c.pairs.size(); i++) {
            EXPECT_EQ(ops.pairs[i].key, c.pairs[i].first) << c.text;
            EXPECT_EQ(ops.pairs[i].value, c.pairs[i].second) << c.text;
        }
    }
}

// One past any of these limits is a parse error. For a quoted value only the bytes between the
// quotes count, so 255 spaces fit.
TEST(Lexer, OperandsHoldSixteenPairsOf31ByteKeysAnd255ByteValues) {
    auto parse = [](const std::string& text, nuv_operands* ops) {
        return nuv_lexer_parse_operands(text.c_str(), 1, ops);
    };
    nuv_operands ops;
    std::string sixteen, seventeen;
    for (int i = 0; i < 16; i++) {
        char pair[16];
        snprintf(pair, sizeof pair, "k%d=%d ", i, i);
        sixteen += pair;
    }
    seventeen = sixteen;
    seventeen += "k16=16";
    EXPECT_EQ(parse(sixteen, &ops), NUV_V1_OK);
    EXPECT_EQ(ops.count, 16u);
    EXPECT_EQ(parse(seventeen, &ops), NUV_V1_PARSE_ERROR);

    EXPECT_EQ(parse(std::string(31, 'k') + "=1", &ops), NUV_V1_OK);
    EXPECT_EQ(parse(std::string(32, 'k') + "=1", &ops), NUV_V1_PARSE_ERROR);
    EXPECT_EQ(parse("v=" + std::string(255, 'x'), &ops), NUV_V1_OK);
    EXPECT_EQ(std::string(ops.pairs[0].value).size(), 255u);
    EXPECT_EQ(parse("v=" + std::string(256, 'x'), &ops), NUV_V1_PARSE_ERROR);
    EXPECT_EQ(parse("v=\"" + std::string(255, ' ') + "\"", &ops), NUV_V1_OK);
    EXPECT_EQ(parse("v=\"" + std::string(256, ' ') + "\"", &ops), NUV_V1_PARSE_ERROR);
}

// Parsing clears the whole record first, so a shorter statement leaves nothing from the previous
// one in slots past its count.
TEST(Lexer, ParserZeroesTheRecordBetweenStatements) {
    nuv_operands ops;
    ASSERT_EQ(nuv_lexer_parse_operands("a=1 b=2 c=3", 1, &ops), NUV_V1_OK);
    ASSERT_EQ(nuv_lexer_parse_operands("d=4", 2, &ops), NUV_V1_OK);
    EXPECT_EQ(ops.count, 1u);
    EXPECT_EQ(ops.pairs[1].key[0], '\0');
    EXPECT_EQ(ops.pairs[1].value[0], '\0');
}

// With duplicate k, the first value wins. An empty value answers an empty string, not null, so it
// differs from an absent key. Keys match case-sensitively, and null arguments answer null.
TEST(Operands, GetAnswersFirstPairAndEmptyValue) {
    nuv_operands ops;
    ASSERT_EQ(nuv_lexer_parse_operands("k=1 e= k=2", 1, &ops), NUV_V1_OK);
    EXPECT_STREQ(nuv_operands_get(&ops, "k"), "1");
    ASSERT_NE(nuv_operands_get(&ops, "e"), nullptr);
    EXPECT_STREQ(nuv_operands_get(&ops, "e"), "");
    EXPECT_EQ(nuv_operands_get(&ops, "K"), nullptr);
    EXPECT_EQ(nuv_operands_get(&ops, nullptr), nullptr);
    EXPECT_EQ(nuv_operands_get(nullptr, "k"), nullptr);
}
