#pragma once
// Running the tarvelin executable (or a forked copy of the test process)
// from tests: captured output and exit status, a pseudo-terminal for
// standard output, and a FUSE mount that is always taken down again.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::test {

struct CliResult {
    int status = -1;        // exit status; -1 when killed by a signal or timed out
    std::string out;        // standard output
    std::string err;        // standard error
    bool timed_out = false;
    // CPU time the program used (user and system), for bounds that must not
    // depend on what else the host runs; zero when it was not reaped.
    std::chrono::nanoseconds cpu{0};
};

struct CliOptions {
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    // Standard output is a pseudo-terminal instead of a pipe.
    bool stdout_tty = false;
    std::chrono::seconds timeout{120};
    // The largest file the program may write (RLIMIT_FSIZE), in bytes.
    std::optional<std::uint64_t> file_size_limit;
};

// Path of the built tarvelin executable.
std::filesystem::path tarvelin_binary();

// Runs tarvelin with `args` and waits for it (killing it after the timeout).
CliResult run_tarvelin(const std::vector<std::string>& args, const CliOptions& options = {});

// The usual leading arguments for the corpus: --dump <raw> --symbols <isf> -q.
std::vector<std::string> corpus_args(const std::vector<std::string>& more,
                                     const std::string& dump_name = "guest-a.raw");

// Whether FUSE mounts can be made here; the reason otherwise.
bool fuse_available(std::string* why);

// A FUSE file system served by a child process at a fresh, empty mount
// point. The destructor unmounts it, then ends and reaps the child, with
// bounded waits, whatever happened in between.
class MountGuard {
public:
    // Runs the tarvelin executable with `args` followed by "mount <point>".
    static MountGuard start_binary(const std::vector<std::string>& args);
    // Forks this process; the child calls `serve(mount_point)` and exits with
    // its result (for mounting a tree built inside the test).
    static MountGuard start_forked(const std::function<int(const std::string&)>& serve);

    MountGuard(MountGuard&& other) noexcept;
    MountGuard& operator=(MountGuard&&) = delete;
    MountGuard(const MountGuard&) = delete;
    ~MountGuard();

    // Waits (bounded) until the mount is live. False, with the child's
    // standard error in `why`, when it did not come up.
    bool wait_ready(std::string* why, std::chrono::seconds limit = std::chrono::seconds(120));
    const std::filesystem::path& point() const { return point_; }
    // Unmounts and waits for the child; its exit status (-1 if it had to be killed).
    int stop();
    // Sends `signal` to the serving child (nothing once it has ended).
    void signal(int signal);
    // Waits up to `limit` for the child to end by itself; its exit status
    // (-1 after a signal), or nothing while it still runs. stop() then only
    // tidies up.
    std::optional<int> wait_exit(std::chrono::seconds limit);
    // Whether the mount point is still in the mount table.
    bool mounted() const;
    // What the child wrote to standard error (all of it once stopped).
    std::string child_stderr() const;

private:
    MountGuard() = default;

    std::filesystem::path dir_;   // temporary folder holding the mount point
    std::filesystem::path point_; // the mount point
    std::filesystem::path err_file_;
    std::string captured_err_; // the child's standard error once stopped
    pid_t pid_ = -1;
    int status_ = -1;
    bool stopped_ = false;
};

// Runs `command` through the shell; its standard output and exit status.
CliResult run_shell(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(60));

// Runs the program with `args` through the shell, its address space capped
// at `address_space_kib` (except in a sanitizer build, whose shadow memory
// reserves terabytes) and killed after `timeout`; `env` is a prefix of
// VAR=value assignments.
CliResult run_tarvelin_capped(const std::string& env, const std::vector<std::string>& args,
                              std::uint64_t address_space_kib, std::chrono::seconds timeout);

// A shell word holding `s` as it stands (no quote inside).
std::string shell_word(const std::string& s);

} // namespace tarvelin::test
