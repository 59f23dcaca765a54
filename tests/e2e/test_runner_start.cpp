// Starts through a runner: Wine's loader fails a start now and then when its
// heap is placed at random, so the program must start without that.
#include <gtest/gtest.h>
#include <sys/personality.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_proc.h"

TEST(RunnerStart, TheProgramStartsWithoutAddressRandomization) {
    const char* runner = getenv("NUV_RUNNER");
    if (runner == nullptr || runner[0] == '\0') GTEST_SKIP() << "only starts through a runner are fixed";
    pid_t pid = spawn_nuv({"--version"});
    ASSERT_GT(pid, 0);
    // Read before the wait: an ended child keeps its record until then.
    unsigned long persona = 0;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/personality").c_str(), "r");
    bool read = f != nullptr && fscanf(f, "%lx", &persona) == 1;
    if (f != nullptr) fclose(f);
    EXPECT_EQ(wait_nuv(pid), 0);
    ASSERT_TRUE(read);
    EXPECT_NE(persona & ADDR_NO_RANDOMIZE, 0u);
}
