// File-system conditions that tests impose: a full disk inside a child
// process, and paths of an exact length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Runs fn in a forked child whose files cannot grow past limit_bytes, so that
// writes beyond fail as on a full disk. Answers fn's result (0 to 255), or -1
// when the child did not exit normally.
int run_with_file_limit(uint64_t limit_bytes, const std::function<int()>& fn);

// A path of exactly length characters inside dir: its directories exist, its
// last component (at most 240 characters) does not.
std::string path_of_length(const std::string& dir, size_t length);

bool file_exists(const std::string& path);
