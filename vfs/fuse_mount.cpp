#include "vfs/fuse_mount.hpp"

#include "base/heap_tuning.hpp"
#include "base/log.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <array>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace orvik::mount {

namespace {

// Private data of the mount: what the callbacks reach through
// fuse_get_context().
// The largest read one request carries (libfuse buffers at most 1 MiB of
// data per request).
constexpr unsigned kMaxRead = 1024 * 1024;

struct MountContext {
    const Engine* engine = nullptr;
    // Callbacks running at this moment, on any of the loop's threads.
    std::atomic<int> running{0};
};

// Counts one callback as running for its lifetime.
class RunningRequest {
public:
    RunningRequest()
    {
        const fuse_context* ctx = fuse_get_context();
        if (ctx != nullptr && ctx->private_data != nullptr) {
            context_ = static_cast<MountContext*>(ctx->private_data);
            context_->running.fetch_add(1);
        }
    }
    ~RunningRequest()
    {
        if (context_ != nullptr)
            context_->running.fetch_sub(1);
    }
    RunningRequest(const RunningRequest&) = delete;
    RunningRequest& operator=(const RunningRequest&) = delete;

private:
    MountContext* context_ = nullptr;
};

const Engine* current_engine()
{
    const fuse_context* ctx = fuse_get_context();
    if (ctx == nullptr || ctx->private_data == nullptr)
        return nullptr;
    return static_cast<const MountContext*>(ctx->private_data)->engine;
}

// Looks a FUSE path up from the root: trailing slashes go, an empty path is
// the root. Names in the tree may hold backslashes (a shown name escapes an
// odd byte as "\x0a" and doubles a backslash), so the path is looked up
// as it is first; only when that names nothing are backslashes taken as
// separators.
vfs::NodePtr resolve_node(const char* path)
{
    const Engine* engine = current_engine();
    if (engine == nullptr || !engine->root)
        return nullptr;
    if (path == nullptr || *path == '\0')
        return engine->root;
    const auto lookup = [engine](std::string p) -> vfs::NodePtr {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        if (p == "/")
            return engine->root;
        return vfs::resolve(engine->root, p);
    };
    std::string p(path);
    if (vfs::NodePtr node = lookup(p))
        return node;
    if (p.find('\\') == std::string::npos)
        return nullptr;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return lookup(std::move(p));
}

// The attributes of a node; `for_listing` sizes files with size_hint().
void fill_stat(struct stat* st, vfs::Node& node, bool for_listing)
{
    std::memset(st, 0, sizeof(*st));
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_ino = static_cast<ino_t>(reinterpret_cast<std::uintptr_t>(&node) >> 4);
    st->st_blksize = 4096;
    if (node.kind == vfs::NodeKind::Directory) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return;
    }
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    std::uint64_t size = 0;
    try {
        size = for_listing ? node.size_hint() : node.size();
    } catch (const std::exception& e) {
        log::warn("[FUSE] size() threw for '{}': {}", node.name, e.what());
        size = 0;
    } catch (...) {
        log::warn("[FUSE] size() threw for '{}': {}", node.name, "unknown exception");
        size = 0;
    }
    st->st_size = static_cast<off_t>(size);
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
}

int orvik_getattr(const char* path, struct stat* st, fuse_file_info* /*fi*/)
{
    const RunningRequest counted;
    try {
        const vfs::NodePtr node = resolve_node(path);
        if (!node)
            return -ENOENT;
        fill_stat(st, *node, false);
        return 0;
    } catch (...) {
        return -ENOENT;
    }
}

int orvik_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t /*offset*/,
                  fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/)
{
    const RunningRequest counted;
    try {
        const vfs::NodePtr node = resolve_node(path);
        if (!node)
            return -ENOENT;
        if (node->kind != vfs::NodeKind::Directory)
            return -ENOTDIR;
        filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        for (const vfs::DirEntry& entry : node->list()) {
            struct stat st;
            fill_stat(&st, *entry.node, true);
            if (filler(buffer, entry.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
                break;
        }
        return 0;
    } catch (...) {
        return -ENOENT;
    }
}

// Reads of a stream file (physical memory, the kernel's address space, a
// process core) skip the kernel's page cache: the request comes with the
// reader's own size, up to kMaxRead, instead of read-ahead windows of
// 128 KiB, and the bytes are copied once into the reader's buffer.
bool direct_io_node(vfs::Node& node) { return dynamic_cast<vfs::StreamFileNode*>(&node) != nullptr; }

int orvik_open(const char* path, fuse_file_info* fi)
{
    const RunningRequest counted;
    try {
        vfs::NodePtr node = resolve_node(path);
        if (!node)
            return -ENOENT;
        if (node->kind != vfs::NodeKind::File)
            return -EISDIR;
        if ((fi->flags & O_ACCMODE) != O_RDONLY)
            return -EROFS;
        fi->direct_io = direct_io_node(*node) ? 1 : 0;
        // The handle owns a reference until release.
        fi->fh = reinterpret_cast<std::uint64_t>(new vfs::NodePtr(std::move(node)));
        return 0;
    } catch (...) {
        return -ENOENT;
    }
}

int orvik_read(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    const RunningRequest counted;
    const auto* handle = fi != nullptr ? reinterpret_cast<const vfs::NodePtr*>(fi->fh) : nullptr;
    if (handle == nullptr || !*handle || (*handle)->kind != vfs::NodeKind::File || offset < 0)
        return -EINVAL;
    vfs::Node& node = **handle;
    try {
        const std::uint64_t total = node.size();
        const auto start = static_cast<std::uint64_t>(offset);
        if (start >= total)
            return 0;
        const std::uint64_t n = std::min<std::uint64_t>(size, total - start);
        const std::uint64_t got = node.read(start, buffer, n);
        if (got < n) {
            std::memset(buffer + got, 0, n - got);
            return static_cast<int>(n);
        }
        return static_cast<int>(got);
    } catch (const std::exception& e) {
        log::warn("[FUSE] read threw for '{}': {}", node.name, e.what());
        return -EIO;
    } catch (...) {
        log::warn("[FUSE] read threw for '{}': {}", node.name, "unknown exception");
        return -EIO;
    }
}

void* orvik_init(fuse_conn_info* conn, fuse_config* /*cfg*/)
{
    conn->max_readahead = kMaxRead;
    // libfuse sizes each request from max_write (max_pages); a read-only
    // mount takes the largest reads libfuse can buffer.
    conn->max_write = kMaxRead;
    const fuse_context* ctx = fuse_get_context();
    return ctx != nullptr ? ctx->private_data : nullptr;
}

int orvik_release(const char* /*path*/, fuse_file_info* fi)
{
    if (fi != nullptr) {
        delete reinterpret_cast<vfs::NodePtr*>(fi->fh);
        fi->fh = 0;
    }
    return 0;
}

int orvik_statfs(const char* /*path*/, struct statvfs* st)
{
    std::memset(st, 0, sizeof(*st));
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = 4194304;
    st->f_files = 1048576;
    st->f_namemax = 255;
    return 0;
}

// ---------------------------------------------------------------- stopping

// How long a stop waits for the loop's threads to finish the requests they
// are serving. A generator cannot be interrupted: past this the process
// leaves without them.
constexpr auto kStopGrace = std::chrono::seconds(2);

// How often the serving thread looks at the mount table, so that a lazy
// unmount of a busy mount (fusermount3 -uz) is seen although the kernel
// keeps the connection open for the reader still inside it.
constexpr int kMountCheckMillis = 500;

// The write end of the pipe that wakes the thread waiting in
// run_fuse_mount: 's' for a stop signal, 'l' when the loop has ended. One
// mount per process at a time.
std::atomic<int> g_wake_fd{-1};

void write_wake(char what)
{
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const ssize_t n = ::write(fd, &what, 1);
        (void)n; // a full pipe already holds a wake-up
    }
}

void on_stop_signal(int)
{
    const int saved = errno;
    write_wake('s');
    errno = saved;
}

// SIGINT, SIGTERM and SIGHUP stop the mount while it is served; SIGPIPE is
// ignored (as libfuse's own main does). The previous dispositions come back
// when the mount ends.
class StopSignals {
public:
    bool install()
    {
        struct sigaction stop {};
        stop.sa_handler = on_stop_signal;
        sigemptyset(&stop.sa_mask);
        stop.sa_flags = SA_RESTART; // the dump reads of generators go on
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            if (::sigaction(kSignals[i], kSignals[i] == SIGPIPE ? &ignore : &stop, &saved_[i]) != 0)
                return false;
            installed_ = i + 1;
        }
        return true;
    }
    ~StopSignals()
    {
        for (std::size_t i = 0; i < installed_; ++i)
            ::sigaction(kSignals[i], &saved_[i], nullptr);
    }

private:
    static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    std::array<struct sigaction, 4> saved_{};
    std::size_t installed_ = 0;
};

// The pipe behind g_wake_fd.
class WakePipe {
public:
    bool open()
    {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        g_wake_fd.store(fds_[1]);
        return true;
    }
    ~WakePipe()
    {
        g_wake_fd.store(-1);
        for (const int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    // Waits up to `millis` (-1: no limit) for wake-ups; the letters read, or
    // empty after the time.
    std::string wait(int millis) const
    {
        pollfd p{fds_[0], POLLIN, 0};
        if (::poll(&p, 1, millis) <= 0)
            return {};
        std::string got;
        char buffer[64];
        for (;;) {
            const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fds_[2] = {-1, -1};
};

std::string read_mountinfo()
{
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Detaches the file system at `mount_point` from the mount table, as
// "fusermount3 -uz" does: at once, however busy it is. The kernel keeps
// the connection for whoever is still inside; everyone else sees the
// mount gone. Runs fusermount3 where the user may not unmount.
void detach_mount(const std::string& mount_point)
{
    if (::umount2(mount_point.c_str(), MNT_DETACH) == 0)
        return;
    const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", mount_point.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        log::warn("[FUSE] could not run fusermount3 to unmount {}", mount_point);
        return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

namespace detail {

std::string unescape_mountinfo_field(std::string_view field)
{
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                            (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

std::optional<long> fuse_mount_id(std::string_view mountinfo, std::string_view mount_point)
{
    std::optional<long> found;
    std::size_t start = 0;
    while (start < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos)
            end = mountinfo.size();
        const std::string_view line = mountinfo.substr(start, end - start);
        start = end + 1;
        // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ..."
        std::vector<std::string_view> fields;
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t blank = line.find(' ', at);
            const std::size_t stop = blank == std::string_view::npos ? line.size() : blank;
            fields.push_back(line.substr(at, stop - at));
            at = stop + 1;
        }
        if (fields.size() < 5 || unescape_mountinfo_field(fields[4]) != mount_point)
            continue;
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (dash + 1 >= fields.size())
            continue;
        const std::string_view type = fields[dash + 1];
        if (type != "fuse" && type.rfind("fuse.", 0) != 0)
            continue;
        long id = 0;
        bool digits = !fields[0].empty();
        for (const char c : fields[0]) {
            if (c < '0' || c > '9' || id > 100000000) {
                digits = false;
                break;
            }
            id = id * 10 + (c - '0');
        }
        if (digits)
            found = id; // the last one listed is the one on top
    }
    return found;
}

bool mount_id_listed(std::string_view mountinfo, long id)
{
    const std::string prefix = std::to_string(id) + " ";
    if (mountinfo.substr(0, prefix.size()) == prefix)
        return true;
    return mountinfo.find("\n" + prefix) != std::string_view::npos;
}

} // namespace detail

std::vector<std::string> build_fuse_argv(const std::string& mount_point)
{
    return {"tarvelin", "-f", "-o", "ro,default_permissions", mount_point};
}

int run_fuse_mount(const Engine& engine, const std::string& mount_point)
{
    fuse_operations ops;
    std::memset(&ops, 0, sizeof(ops));
    ops.getattr = orvik_getattr;
    ops.readdir = orvik_readdir;
    ops.open = orvik_open;
    ops.read = orvik_read;
    ops.release = orvik_release;
    ops.statfs = orvik_statfs;
    ops.init = orvik_init;

    const std::vector<std::string> args = build_fuse_argv(mount_point);
    // libfuse may permute its argument vector; it gets copies it can own.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(::strdup(a.c_str()));
    argv.push_back(nullptr);
    const auto free_argv = [&argv] {
        for (char* a : argv)
            std::free(a);
        argv.clear();
    };

    MountContext context;
    context.engine = &engine;

    // libfuse allocates and frees a buffer of the request's size for every
    // read: keep those in the heap rather than mapping each one afresh.
    reuse_request_buffers(kMaxRead + 4096);
    log::status("Mounted at {}; press Ctrl+C to unmount.", mount_point);

    // The steps of libfuse's own main, with the loop on its own thread so
    // that this one can stop it without waiting for a slow request.
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), argv.data());
    fuse_cmdline_opts opts;
    std::memset(&opts, 0, sizeof(opts));
    if (fuse_parse_cmdline(&fargs, &opts) != 0 || opts.mountpoint == nullptr) {
        std::free(opts.mountpoint);
        fuse_opt_free_args(&fargs);
        free_argv();
        return 1;
    }
    // The mount point as libfuse resolved it (an absolute path without
    // links), which is how the mount table names it.
    const std::string point = opts.mountpoint;
    std::free(opts.mountpoint);

    fuse* const fs = fuse_new(&fargs, &ops, sizeof(ops), &context);
    fuse_opt_free_args(&fargs);
    free_argv();
    if (fs == nullptr)
        return 3;
    if (fuse_mount(fs, point.c_str()) != 0) {
        fuse_destroy(fs);
        return 4;
    }
    const std::optional<long> mount_id = detail::fuse_mount_id(read_mountinfo(), point);

    WakePipe wake;
    StopSignals signals;
    if (!wake.open() || !signals.install()) {
        fuse_unmount(fs);
        fuse_destroy(fs);
        return 6;
    }

    // Several threads serve requests, so that one slow file never holds
    // up a listing or another read. The loop ends when the kernel closes
    // the connection (an unmount) or after fuse_session_exit.
    std::atomic<int> loop_result{0};
    std::thread loop;
    try {
        loop = std::thread([fs, &loop_result] {
            loop_result.store(fuse_loop_mt(fs, 0));
            write_wake('l');
        });
    } catch (...) {
        fuse_unmount(fs);
        fuse_destroy(fs);
        return 7;
    }

    // Wait for the end of the loop, a stop signal or the mount leaving the
    // mount table.
    bool stop_requested = false;
    bool loop_ended = false;
    while (!stop_requested && !loop_ended) {
        const std::string woke = wake.wait(kMountCheckMillis);
        stop_requested = woke.find('s') != std::string::npos;
        loop_ended = woke.find('l') != std::string::npos;
        if (!stop_requested && !loop_ended && mount_id && !detail::mount_id_listed(read_mountinfo(), *mount_id)) {
            log::info("[FUSE] {} was unmounted", point);
            stop_requested = true;
        }
    }

    if (!loop_ended) {
        // Detach the mount: whoever is not inside it sees it gone at once;
        // without anyone inside, the kernel ends the connection and the
        // loop with it. Then give the running requests a moment.
        fuse_session_exit(fuse_get_session(fs));
        if (!mount_id || detail::mount_id_listed(read_mountinfo(), *mount_id))
            detach_mount(point);
        const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
        bool again = false;
        while (!loop_ended && !again) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            const std::string woke = wake.wait(static_cast<int>(left.count()));
            loop_ended = woke.find('l') != std::string::npos;
            again = woke.find('s') != std::string::npos; // a second Ctrl+C: leave now
        }
        if (!loop_ended) {
            // A request is still inside a generator, or a reader keeps the
            // detached file system open. Neither can be cut short from
            // here; the process leaves without them, and its exit ends the
            // connection, so those readers get an error instead of an
            // answer. Nothing is destroyed under the running threads.
            log::warn("[FUSE] {} request(s) still running at the unmount; leaving without waiting for them",
                      context.running.load());
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }

    loop.join();
    fuse_unmount(fs); // closes the connection; unmounts only what is still mounted
    fuse_destroy(fs);
    // A stop that was asked for is a clean end; otherwise the loop's result.
    return stop_requested || loop_result.load() == 0 ? 0 : 7;
}

} // namespace orvik::mount
