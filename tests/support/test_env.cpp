// Scratch directories, the shared model and the process runner for tests.
#include "test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

// Longer than any command of the tests takes, even under Wine.
static const int RUN_TIMEOUT_MS = 120000;

scratch_dir::scratch_dir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/nuv-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) abort();
    path = buf.data();
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string shared_model_path(void) {
    std::string p = std::string(NUV_SHARED_FIXTURES) + "/llama-2-tiny-random.gguf";
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? p : std::string();
}

static std::string slurp_fd(int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

static int scratch_fd(void) {
    char tmpl[] = "/tmp/nuv-io-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    unlink(tmpl);
    return fd;
}

// A Windows console program ends its text lines with CR LF; the tests
// compare lines, so those ends become LF. A lone CR stays.
static std::string lf_line_ends(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

bool target_is_windows(void) {
    const char* os = getenv("NUV_TARGET_OS");
    return os != nullptr && strcmp(os, "windows") == 0;
}

// The program runs through NUV_RUNNER (Wine, say) when one is named.
static const char* runner(void) {
    const char* r = getenv("NUV_RUNNER");
    return r != nullptr && r[0] != '\0' ? r : nullptr;
}

// Debian's Wine has no preloader to keep the addresses a Windows process
// needs free before its loader starts. The kernel puts the loader's heap at
// random within a gibibyte above it, and about one start in eight thousand
// the heap lies on the page Wine maps at 0x7ffe0000: Wine then ends with
// status 1 before the program runs, and WINEDEBUG=-all hides its one error
// line. Without that randomization the heap always begins right after the
// loader, 48 MiB below the page. The setting is inherited by everything this
// process starts from now on, and changes nothing in the process itself.
static bool fix_children_layout(void) {
    const int now = personality(0xffffffff);
    if (now != -1 && personality(static_cast<unsigned long>(now) | ADDR_NO_RANDOMIZE) != -1) return true;
    fprintf(stderr, "cannot turn address randomization off for %s, whose starts may now fail: %s\n", runner(),
            strerror(errno));
    return false;
}

std::vector<std::string> nuv_command_line(const std::vector<std::string>& args) {
    const char* bin = getenv("NUV_BIN");
    if (bin == nullptr) abort();
    std::vector<std::string> argv_s;
    if (runner() != nullptr) {
        static const bool fixed = fix_children_layout();
        (void)fixed;
        argv_s.push_back(runner());
    }
    argv_s.push_back(std::filesystem::absolute(bin).string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    return argv_s;
}

std::vector<char*> argv_of(std::vector<std::string>& argv_s) {
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int wait_nuv(pid_t pid) {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Waits for the process at most timeout_ms, then kills it: a program that
// hangs fails its test instead of stalling the run. -1 when it was killed.
static int wait_within(pid_t pid, int timeout_ms) {
    for (int waited = 0;; waited += 5) {
        int ws = 0;
        pid_t got = waitpid(pid, &ws, WNOHANG);
        if (got == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (got < 0 && errno != EINTR) return -1;
        if (waited >= timeout_ms) {
            kill(pid, SIGKILL);
            wait_nuv(pid);
            return -1;
        }
        usleep(5000);
    }
}

run_result run_nuv(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& stdin_text) {
    return run_argv(nuv_command_line(args), cwd, stdin_text);
}

// One start of the command, its output collected.
static run_result run_once(std::vector<std::string> argv_s, const std::string& cwd, const std::string& stdin_text) {
    std::vector<char*> argv = argv_of(argv_s);

    // Files rather than pipes: no deadlock however much either stream holds.
    int in_fd = scratch_fd(), out_fd = scratch_fd(), err_fd = scratch_fd();
    if (write(in_fd, stdin_text.data(), stdin_text.size()) != static_cast<ssize_t>(stdin_text.size())) abort();
    lseek(in_fd, 0, SEEK_SET);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    run_result r{rc == 0 ? wait_within(pid, RUN_TIMEOUT_MS) : -1, "", ""};
    r.out = slurp_fd(out_fd);
    r.err = slurp_fd(err_fd);
    if (runner() != nullptr) {
        r.out = lf_line_ends(r.out);
        r.err = lf_line_ends(r.err);
    }
    close(in_fd);
    close(out_fd);
    close(err_fd);
    return r;
}

// The program never fails without a line, so a start through the runner
// that ends with 1 and not a byte of output never reached it: Wine's loader
// gave up before the program ran (see fix_children_layout for the one such
// failure known, which no longer occurs).
static bool runner_failed_to_start(const run_result& r) {
    return runner() != nullptr && r.status == 1 && r.out.empty() && r.err.empty();
}

// A start the runner failed is tried again, at most twice, and the test's
// output says so; every answer of the program itself stands as it came.
static const int RUNNER_START_TRIES = 3;

run_result run_argv(std::vector<std::string> argv_s, const std::string& cwd, const std::string& stdin_text) {
    run_result r = run_once(argv_s, cwd, stdin_text);
    for (int tries = 1; tries < RUNNER_START_TRIES && runner_failed_to_start(r); tries++) {
        fprintf(stderr, "%s ended a start with status 1 before the program said a word; starting it again "
                "(try %d of %d)\n", runner(), tries + 1, RUNNER_START_TRIES);
        r = run_once(argv_s, cwd, stdin_text);
    }
    if (runner_failed_to_start(r))
        fprintf(stderr, "%s ended every start with status 1 before the program said a word "
                "(WINEDEBUG=err+all shows Wine's reason)\n", runner());
    return r;
}

run_result run_nuv_after(const std::string& setup, const std::vector<std::string>& args,
                         const std::string& stdin_text) {
    std::vector<std::string> argv_s = {"/bin/sh", "-c", setup + "; exec \"$@\"", "sh"};
    std::vector<std::string> command = nuv_command_line(args);
    argv_s.insert(argv_s.end(), command.begin(), command.end());
    return run_argv(argv_s, "", stdin_text);
}

std::string put_file(const scratch_dir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir.file(name);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    if (fclose(f) != 0) abort();
    return path;
}

run_result run_script(const scratch_dir& dir, const std::string& text, const std::string& name) {
    std::string path = put_file(dir, name, std::vector<uint8_t>(text.begin(), text.end()));
    return run_nuv({path}, dir.path);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}
