// Running the executable in the background, as a user would while doing
// something else: killed at a chosen moment, or driven through a
// pseudo-terminal so that its standard input is a real terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_env.h"

// Starts nuv with the arguments in cwd ("" for the current one), its
// standard input, output and error on the files named (created for output);
// answers its process id, or -1.
pid_t spawn_nuv(const std::vector<std::string>& args, const std::string& cwd = "",
                const std::string& in = "/dev/null", const std::string& out = "/dev/null",
                const std::string& err = "/dev/null");
// The same for a whole command line, such as nuv_command_line behind a tool.
pid_t spawn_argv(std::vector<std::string> argv_s, const std::string& cwd = "", const std::string& in = "/dev/null",
                 const std::string& out = "/dev/null", const std::string& err = "/dev/null");

// nuv whose standard input, output and error are one pseudo-terminal.
struct pty_nuv {
    pid_t pid = -1;
    int master = -1;
    std::string out;   // everything read so far, carriage returns dropped
};

// Starts nuv on a new pseudo-terminal; pid stays -1 when that fails.
pty_nuv start_nuv_on_pty(const std::vector<std::string>& args, const std::string& cwd = "");

// Reads output until `out` holds needle `count` times or timeout_ms passes;
// true when it does.
bool pty_wait_for(pty_nuv& p, const std::string& needle, int count, int timeout_ms);

// Types text at the terminal.
void pty_type(pty_nuv& p, const std::string& text);

// Reads the rest of the output and waits for the exit; the exit status, or
// -1 when the process had to be killed after timeout_ms.
int pty_finish(pty_nuv& p, int timeout_ms);

// Occurrences of needle in text.
int count_of(const std::string& text, const std::string& needle);
