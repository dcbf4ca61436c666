#include "tests/support/cli_process.hpp"

#include "tests/support/corpus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace tarvelin::test {

namespace {

void apply_env(const std::map<std::string, std::optional<std::string>>& env)
{
    for (const auto& [name, value] : env) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

[[noreturn]] void exec_or_die(const std::vector<std::string>& argv)
{
    std::vector<char*> raw;
    for (const std::string& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    const std::string msg = "exec failed: " + argv[0] + ": " + std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    ::_exit(127);
}

// Waits for `pid` until `deadline`; the raw wait status, or nullopt.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return std::nullopt;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int exit_status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

CliResult run_process(const std::vector<std::string>& argv, const CliOptions& options)
{
    CliResult result;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int master = -1;
    std::string slave_name;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return result;
    if (options.stdout_tty) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return result;
        slave_name = ::ptsname(master);
    } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return result;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int out_fd = out_pipe[1];
        if (options.stdout_tty) {
            out_fd = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            if (out_fd >= 0 && ::tcgetattr(out_fd, &t) == 0) {
                ::cfmakeraw(&t); // no newline translation
                ::tcsetattr(out_fd, TCSANOW, &t);
            }
        }
        const int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        apply_env(options.env);
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        exec_or_die(argv);
    }
    ::close(err_pipe[1]);
    int out_read = master;
    if (!options.stdout_tty) {
        ::close(out_pipe[1]);
        out_read = out_pipe[0];
    }

    const Clock::time_point deadline = Clock::now() + options.timeout;
    bool killed = false;
    pollfd fds[2] = {{out_read, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            killed = true;
            result.timed_out = true;
        }
        if (killed && Clock::now() > deadline + std::chrono::seconds(10))
            break; // something else holds the pipes open
        const int ready = ::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // EOF, or EIO on the terminal once the child side is closed.
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid) {
        result.status = killed ? -1 : exit_status_of(status);
        const auto time_of = [](const timeval& t) {
            return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
        };
        result.cpu = time_of(usage.ru_utime) + time_of(usage.ru_stime);
    }
    return result;
}

bool is_mounted(const fs::path& point)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount_point;
        fields >> id >> parent >> dev >> root >> mount_point;
        if (mount_point == point.string())
            return true;
    }
    return false;
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path make_temp_dir(const char* prefix)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

} // namespace

fs::path tarvelin_binary() { return TARVELIN_BINARY; }

CliResult run_tarvelin(const std::vector<std::string>& args, const CliOptions& options)
{
    std::vector<std::string> argv{tarvelin_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
}

CliResult run_shell(const std::string& command, std::chrono::seconds timeout)
{
    CliOptions options;
    options.timeout = timeout;
    return run_process({"/bin/sh", "-c", command}, options);
}

std::vector<std::string> corpus_args(const std::vector<std::string>& more, const std::string& dump_name)
{
    std::vector<std::string> args{"--dump", (*corpus_dir() / dump_name).string(), "--symbols",
                                  corpus_isf().string(), "-q"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

bool fuse_available(std::string* why)
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "/dev/fuse is missing or not accessible";
        return false;
    }
    if (::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
        *why = "fusermount3 is not installed";
        return false;
    }
    return true;
}

MountGuard MountGuard::start_binary(const std::vector<std::string>& args)
{
    MountGuard guard;
    guard.dir_ = make_temp_dir("tarvelin-mount-");
    guard.point_ = guard.dir_ / "mnt";
    fs::create_directory(guard.point_);
    guard.err_file_ = guard.dir_ / "stderr.txt";
    std::vector<std::string> argv{tarvelin_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("mount");
    argv.push_back(guard.point_.string());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        const int err_fd = ::open(guard.err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        exec_or_die(argv);
    }
    guard.pid_ = pid;
    return guard;
}

MountGuard MountGuard::start_forked(const std::function<int(const std::string&)>& serve)
{
    MountGuard guard;
    guard.dir_ = make_temp_dir("tarvelin-mount-");
    guard.point_ = guard.dir_ / "mnt";
    fs::create_directory(guard.point_);
    guard.err_file_ = guard.dir_ / "stderr.txt";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        const int err_fd = ::open(guard.err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        int rc = 99;
        try {
            rc = serve(guard.point_.string());
        } catch (...) {
            rc = 98;
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    guard.pid_ = pid;
    return guard;
}

MountGuard::MountGuard(MountGuard&& other) noexcept
    : dir_(std::move(other.dir_)), point_(std::move(other.point_)), err_file_(std::move(other.err_file_)),
      captured_err_(std::move(other.captured_err_)), pid_(other.pid_), status_(other.status_),
      stopped_(other.stopped_)
{
    other.pid_ = -1;
    other.stopped_ = true;
    other.dir_.clear();
}

MountGuard::~MountGuard()
{
    try {
        stop();
    } catch (...) {
    }
}

bool MountGuard::mounted() const { return !point_.empty() && is_mounted(point_); }

bool MountGuard::wait_ready(std::string* why, std::chrono::seconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (mounted())
            return true;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = exit_status_of(status);
            pid_ = -1;
            if (why)
                *why = "the server ended with status " + std::to_string(status_) + " before mounting: " +
                       child_stderr();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (why)
        *why = "no mount after " + std::to_string(limit.count()) + " s: " + child_stderr();
    return false;
}

int MountGuard::stop()
{
    if (stopped_)
        return status_;
    stopped_ = true;
    if (mounted())
        run_shell("fusermount3 -u '" + point_.string() + "' 2>&1", std::chrono::seconds(20));
    if (pid_ > 0) {
        std::optional<int> st = wait_until(pid_, Clock::now() + std::chrono::seconds(20));
        if (!st) {
            ::kill(pid_, SIGTERM);
            st = wait_until(pid_, Clock::now() + std::chrono::seconds(5));
        }
        if (!st) {
            ::kill(pid_, SIGKILL);
            st = wait_until(pid_, Clock::now() + std::chrono::seconds(5));
        }
        status_ = st ? exit_status_of(*st) : -1;
        pid_ = -1;
    }
    if (mounted())
        run_shell("fusermount3 -uz '" + point_.string() + "' 2>&1", std::chrono::seconds(20));
    captured_err_ = read_text(err_file_);
    if (!dir_.empty() && !mounted()) {
        std::error_code ec;
        fs::remove(point_, ec);
        fs::remove(err_file_, ec);
        fs::remove(dir_, ec);
    }
    return status_;
}

void MountGuard::signal(int signal)
{
    if (pid_ > 0)
        ::kill(pid_, signal);
}

std::optional<int> MountGuard::wait_exit(std::chrono::seconds limit)
{
    if (pid_ <= 0)
        return status_;
    const std::optional<int> st = wait_until(pid_, Clock::now() + limit);
    if (!st)
        return std::nullopt;
    status_ = exit_status_of(*st);
    pid_ = -1;
    return status_;
}

std::string MountGuard::child_stderr() const
{
    return stopped_ ? captured_err_ : read_text(err_file_);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

} // namespace

std::string shell_word(const std::string& s) { return "'" + s + "'"; }

CliResult run_tarvelin_capped(const std::string& env, const std::vector<std::string>& args,
                              std::uint64_t address_space_kib, std::chrono::seconds timeout)
{
    std::string command = kSanitized ? std::string() : "ulimit -v " + std::to_string(address_space_kib) + "; ";
    command += env + "exec " + shell_word(tarvelin_binary().string());
    for (const auto& a : args)
        command += " " + shell_word(a);
    return run_shell(command, timeout);
}

} // namespace tarvelin::test
