// Test surroundings: scratch directories, the shared real model, and running
// the built executable as a user would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh empty directory for one test, removed with its contents by the
// returned guard's destructor.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Path of the shared real model, or "" when it is absent.
std::string shared_model_path(void);

// Skips the current test with a clear message when the shared model is absent.
#define NUV_REQUIRE_SHARED_MODEL(var)                                                   \
    std::string var = shared_model_path();                                              \
    if (var.empty()) GTEST_SKIP() << "shared model ../shared/fixtures/"                 \
                                     "llama-2-tiny-random.gguf is absent"

// True when NUV_BIN is a Windows build (NUV_TARGET_OS=windows), for the
// few behaviours that differ by platform.
bool target_is_windows(void);

struct run_result {
    int status;   // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The program and arguments that run the executable named by NUV_BIN
// (through NUV_RUNNER when set) with args. With a runner, every process this
// one starts from the first call on runs without address randomization,
// which Wine's loader needs (see test_env.cpp).
std::vector<std::string> nuv_command_line(const std::vector<std::string>& args);

// Runs the executable named by NUV_BIN (through NUV_RUNNER when set) with the
// arguments, in the directory cwd ("" for the current one), feeding stdin_text.
// Through a runner, CR LF line ends in the captured output become LF, and a
// start that the runner ended with status 1 before the program said a word
// is tried again, at most twice, with a line on standard error. A run that
// has not ended after two minutes is killed and answers status -1.
run_result run_nuv(const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::string& stdin_text = "");
// The same for a whole command line, such as nuv_command_line behind a tool.
run_result run_argv(std::vector<std::string> argv_s, const std::string& cwd = "",
                    const std::string& stdin_text = "");

// Runs the executable as run_nuv does, started by a shell that first runs
// `setup`, such as "ulimit -v 20000" or "exec >/dev/full".
run_result run_nuv_after(const std::string& setup, const std::vector<std::string>& args,
                         const std::string& stdin_text = "");

// Writes text as dir/name and runs it as a script, in dir.
run_result run_script(const scratch_dir& dir, const std::string& text, const std::string& name = "s.nuv");

// Writes bytes as dir/name and answers the path.
std::string put_file(const scratch_dir& dir, const std::string& name, const std::vector<uint8_t>& bytes);

// argv_s as the NULL-terminated vector that exec wants; it points into argv_s.
std::vector<char*> argv_of(std::vector<std::string>& argv_s);

// Waits for the process; its exit status, or 128 + signal (-1 on error).
int wait_nuv(pid_t pid);

std::vector<std::string> split_lines(const std::string& text);
