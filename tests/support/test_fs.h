// File-system conditions that tests impose (a full disk inside a child
// process, paths of an exact length, another user) and what they look at:
// whether a file or a link is there, and the descriptors held open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs fn in a forked child whose files cannot grow past limit_bytes, so that
// writes beyond fail as on a full disk. Answers fn's result (0 to 255), or -1
// when the child did not exit normally.
int run_with_file_limit(uint64_t limit_bytes, const std::function<int()>& fn);

// A path of exactly length characters inside dir: its directories exist, its
// last component (at most 240 characters) does not.
std::string path_of_length(const std::string& dir, size_t length);

bool file_exists(const std::string& path);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& dir);

// True when path itself, not followed, is a symbolic link.
bool is_link(const std::string& path);

// The number of file descriptors this process holds open.
size_t open_descriptors(void);

// Runs fn(dir) in a forked child, where dir is a fresh file system of
// size_bytes that only the child sees (a tmpfs in a mount namespace of its
// own), so that the child can fill it. Answers fn's result (0 to 255), -1
// when the child did not exit normally, or -2 when such a file system
// cannot be had here (it needs root).
int run_on_small_file_system(uint64_t size_bytes, const std::function<int(const std::string& dir)>& fn);

// Fills the file system that holds dir until exactly free_pages pages of
// 4 KiB stay free, with a file of its own at filler; true when it did.
bool fill_leaving(const std::string& dir, const std::string& filler, uint64_t free_pages);

// Runs fn in a forked child as the user and group "nobody" (65534), so that
// permissions hold for it. Answers fn's result (0 to 255), -1 when the child
// did not exit normally, or -2 when the test does not run as root.
int run_as_nobody(const std::function<int()>& fn);
