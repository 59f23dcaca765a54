// The exported functions in a host program whose own threads go on meanwhile:
// script runs on several threads at once never touch what belongs to the
// whole process, such as the umask by which every thread makes its files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gguf_writer.h"
#include "nuv/nuv_v1.h"
#include "test_env.h"

// Scripts on four threads save first delta files, whose bits the umask
// gives, again and again for two seconds, while a thread of the host makes
// files of its own. Every file the host makes, and every delta file, has
// the bits the host's umask gives, and the umask is as the host set it.
TEST(HostThreads, ConcurrentScriptRunsLeaveTheUmaskAsItWas) {
    scratch_dir dir;
    ASSERT_EQ(nuv_v1_init(), NUV_V1_OK);
    const mode_t host_mask = 027, before = umask(host_mask);
    const mode_t expected = 0666 & ~host_mask;
    std::atomic<bool> stop{false};
    std::atomic<int> host_files{0}, host_wrong{0}, deltas_wrong{0}, runs_failed{0};

    std::thread host([&] {
        const std::string name = dir.file("host-file");
        while (!stop) {
            const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0 || (st.st_mode & 0777) != expected) host_wrong++;
            if (fd >= 0) close(fd);
            unlink(name.c_str());
            host_files++;
        }
    });
    testing::internal::CaptureStdout();
    std::vector<std::thread> runners;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int t = 0; t < 4; t++) {
        runners.emplace_back([&, t] {
            const std::string prefix = dir.file("runner-") + std::to_string(t);
            const std::string script = prefix + ".nuv";
            std::string text;
            for (int i = 0; i < 8; i++) {
                text.append("DELTA_COMMIT mode=persist target=").append(prefix);
                text.append("-").append(std::to_string(i)).append(".nvl\n");
            }
            if (!write_file(script, std::vector<uint8_t>(text.begin(), text.end()))) runs_failed++;
            while (std::chrono::steady_clock::now() < deadline) {
                if (nuv_v1_run_file(script.c_str()) != NUV_V1_OK) runs_failed++;
                for (int i = 0; i < 8; i++) {
                    const std::string delta = prefix + "-" + std::to_string(i) + ".nvl";
                    struct stat st;
                    if (stat(delta.c_str(), &st) != 0 || (st.st_mode & 0777) != expected) deltas_wrong++;
                    // Each run makes them anew, as first files.
                    for (const char* suffix : {"", ".prev"}) unlink((delta + suffix).c_str());
                }
            }
        });
    }
    for (std::thread& r : runners) r.join();
    stop = true;
    host.join();
    testing::internal::GetCapturedStdout();
    const mode_t after = umask(before);

    EXPECT_EQ(runs_failed, 0);
    EXPECT_GT(host_files, 0);
    EXPECT_EQ(host_wrong, 0) << "files the host made while scripts ran";
    EXPECT_EQ(deltas_wrong, 0);
    EXPECT_EQ(after, host_mask);
}
