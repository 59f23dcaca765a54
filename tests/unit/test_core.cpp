// The shared hash and the status values that files, peers and exit codes rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "nuv/nuv_core.h"

TEST(Hash64, MatchesKnownValues) {
    EXPECT_EQ(nuv_hash64("", 0), 0x14650fb0739d0383ULL);
    EXPECT_EQ(nuv_hash64("abc", 3), 0xe16801510db89efdULL);
    // Two bytes "hi": the seed of the first token of a script chat with that prompt.
    EXPECT_EQ(nuv_hash64("hi", 2), 11225901572736472872ULL);
    static const uint8_t zeros[131072] = {};
    EXPECT_EQ(nuv_hash64(zeros, sizeof zeros), 9509283584686752643ULL);
}

TEST(Status, ValuesAreStable) {
    EXPECT_EQ(NUV_V1_OK, 0u);
    EXPECT_EQ(NUV_V1_INVALID_ARGUMENT, 1u);
    EXPECT_EQ(NUV_V1_IO_ERROR, 2u);
    EXPECT_EQ(NUV_V1_MALFORMED, 3u);
    EXPECT_EQ(NUV_V1_UNKNOWN_OPCODE, 4u);
    EXPECT_EQ(NUV_V1_PARSE_ERROR, 5u);
    EXPECT_EQ(NUV_V1_UNSUPPORTED, 6u);
    EXPECT_EQ(NUV_V1_INTERNAL, 99u);
}
