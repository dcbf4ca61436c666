// The FUSE front end, through a real mount of a tree built in the test:
// attributes, listings, reads, read-only refusal, errors, handles that keep
// per-lookup nodes alive, and file-system statistics. Skipped where FUSE
// mounts cannot be made.
#include "base/log.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/pattern_stream.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"
#include "vfs/fuse_mount.hpp"
#include "vfs/v2p_misc.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace vfs = orvik::vfs;
using tarvelin::test::MountGuard;
using tarvelin::test::SyntheticKernel;
using vfs::Bytes;

std::shared_ptr<vfs::LazyFileNode> text_file(std::string name, std::string text, vfs::FileCost cost = {})
{
    return std::make_shared<vfs::LazyFileNode>(
        std::move(name), [text] { return Bytes(text.begin(), text.end()); }, cost);
}

// A file whose size is known but whose reads fail.
class FlakyFile : public vfs::Node {
public:
    FlakyFile() : Node("flaky.bin", vfs::NodeKind::File) {}
    std::uint64_t size() override { return 10; }
    std::uint64_t read(std::uint64_t, void*, std::uint64_t) override { throw std::runtime_error("boom"); }
};

// Byte i of the served stream: i mod 251.
std::uint8_t stream_byte(std::uint64_t i) { return static_cast<std::uint8_t>(i % 251); }

std::string read_whole(const fs::path& path, int* error = nullptr)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        if (error)
            *error = errno;
        return {};
    }
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (error)
                *error = errno;
            break;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> read_dir(const fs::path& path)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

int open_errno(const fs::path& path, int flags)
{
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno;
}

TEST(FuseMount, ArgumentVectorIsFixed)
{
    // Foreground and read-only; no "-s": requests are served on several threads.
    EXPECT_EQ(orvik::mount::build_fuse_argv("/mnt/dump"),
              (std::vector<std::string>{"tarvelin", "-f", "-o", "ro,default_permissions", "/mnt/dump"}));
}

TEST(FuseMount, ServesTheTreeReadOnly)
{
    std::string why;
    if (!tarvelin::test::fuse_available(&why))
        GTEST_SKIP() << "FUSE mounts are not possible here: " << why;

    SyntheticKernel k;
    const std::unique_ptr<orvik::Engine> engine = k.make_engine();
    auto root = std::make_shared<vfs::DirNode>("");
    auto docs = std::make_shared<vfs::DirNode>("docs");
    docs->add(text_file("hello.txt", "hello world\n"));
    // A name as the tree shows a line feed and a backslash in it.
    docs->add(text_file("a\\x0ab\\\\.txt", "escaped name\n"));
    auto deeper = std::make_shared<vfs::DirNode>("deeper");
    deeper->add(text_file("note.txt", "note\n"));
    docs->add(deeper);
    root->add(docs);
    root->add(std::make_shared<vfs::SizedLazyFileNode>(
        "sized.bin", [] { return std::uint64_t{100}; }, [] { return Bytes(40, 'A'); }));
    root->add(std::make_shared<vfs::LazyFileNode>("bad.txt", []() -> Bytes { throw std::runtime_error("boom"); }));
    root->add(std::make_shared<FlakyFile>());
    const std::uint64_t stream_size = (1 << 20) + 5;
    root->add(std::make_shared<vfs::StreamFileNode>("stream.raw", std::make_shared<tarvelin::test::PatternStream>(stream_size, stream_byte)));
    auto misc = std::make_shared<vfs::DirNode>("misc");
    misc->add(orvik::linux::build_virt2phys_dir(*engine));
    root->add(misc);
    engine->root = root;

    MountGuard mount = MountGuard::start_forked([&engine](const std::string& point) {
        orvik::log::set_level(orvik::log::Warn);
        return orvik::mount::run_fuse_mount(*engine, point);
    });
    ASSERT_TRUE(mount.wait_ready(&why, std::chrono::seconds(30))) << why;
    const fs::path mnt = mount.point();

    // Attributes: read-only modes, the running user, sizes.
    struct stat st {};
    ASSERT_EQ(::stat(mnt.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(040555));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    ASSERT_EQ(::stat((mnt / "docs" / "deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(040555));
    ASSERT_EQ(::stat((mnt / "docs" / "hello.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(0100444));
    EXPECT_EQ(st.st_size, 12);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_blocks, 1);
    EXPECT_EQ(st.st_uid, ::getuid());
    ASSERT_EQ(::stat((mnt / "stream.raw").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), stream_size);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_blocks), (stream_size + 511) / 512);
    EXPECT_EQ(::stat((mnt / "missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // Backslashes are path separators for the tree, unless a name holds them.
    ASSERT_EQ(::stat((mnt / "docs\\hello.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    EXPECT_EQ(read_whole(mnt / "docs" / "a\\x0ab\\\\.txt"), "escaped name\n");

    // Listings in tree order.
    EXPECT_EQ(read_dir(mnt),
              (std::vector<std::string>{"docs", "sized.bin", "bad.txt", "flaky.bin", "stream.raw", "misc"}));
    EXPECT_EQ(read_dir(mnt / "docs"), (std::vector<std::string>{"hello.txt", "a\\x0ab\\\\.txt", "deeper"}));
    EXPECT_EQ(read_dir(mnt / "misc" / "virt2phys"), std::vector<std::string>{"README.txt"});

    // Reads.
    EXPECT_EQ(read_whole(mnt / "docs" / "deeper" / "note.txt"), "note\n");
    EXPECT_EQ(read_whole(mnt / "sized.bin"), std::string(40, 'A') + std::string(60, '\0'))
        << "content shorter than the size reads as zeros up to the size";
    {
        const int fd = ::open((mnt / "stream.raw").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buf[100];
        EXPECT_EQ(::pread(fd, buf, sizeof(buf), static_cast<off_t>(stream_size - 10)), 10);
        EXPECT_EQ(static_cast<std::uint8_t>(buf[0]), (stream_size - 10) % 251);
        EXPECT_EQ(::pread(fd, buf, sizeof(buf), static_cast<off_t>(stream_size)), 0);
        EXPECT_EQ(::pread(fd, buf, sizeof(buf), 300), 100);
        EXPECT_EQ(static_cast<std::uint8_t>(buf[99]), 399 % 251);
        ::close(fd);
    }

    // Failures: a failing size is reported as 0; a failing read as EIO.
    ASSERT_EQ(::stat((mnt / "bad.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    int error = 0;
    read_whole(mnt / "flaky.bin", &error);
    EXPECT_EQ(error, EIO);

    // Read-only: every open for writing is refused.
    EXPECT_EQ(open_errno(mnt / "docs" / "hello.txt", O_WRONLY), EROFS);
    EXPECT_EQ(open_errno(mnt / "docs" / "hello.txt", O_RDWR), EROFS);
    EXPECT_EQ(open_errno(mnt / "docs" / "new.txt", O_WRONLY | O_CREAT), EROFS);
    EXPECT_EQ(::mkdir((mnt / "newdir").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    read_whole(mnt / "docs", &error);
    EXPECT_EQ(error, EISDIR);

    // An open translator file keeps its node, whatever is looked up meanwhile.
    const fs::path answer = mnt / "misc" / "virt2phys" / fmt::format("{:x}", k.init_task_va());
    const int fd = ::open(answer.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(::stat(answer.c_str(), &st), 0);
        EXPECT_FALSE(read_whole(mnt / "misc" / "virt2phys" / fmt::format("0x{:X}.txt", k.init_task_va())).empty());
    }
    char text[512] = {};
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(text).find(fmt::format("PA       : {:#x}\n", k.init_task_pa())), std::string::npos) << text;
    EXPECT_EQ(::stat((mnt / "misc" / "virt2phys" / "nothex").c_str(), &st), -1);

    // File-system statistics are fixed.
    struct statvfs sv {};
    ASSERT_EQ(::statvfs((mnt / "docs").c_str(), &sv), 0);
    EXPECT_EQ(sv.f_bsize, 4096u);
    EXPECT_EQ(sv.f_frsize, 4096u);
    EXPECT_EQ(sv.f_blocks, 4194304u);
    EXPECT_EQ(sv.f_files, 1048576u);
    EXPECT_EQ(sv.f_namemax, 255u);
    EXPECT_EQ(sv.f_bfree, 0u);
    EXPECT_NE(sv.f_flag & ST_RDONLY, 0u);

    EXPECT_EQ(mount.stop(), 0) << "a clean unmount ends the loop with 0";
    const std::string log = mount.child_stderr();
    EXPECT_NE(log.find("[FUSE] size() threw for 'bad.txt': boom"), std::string::npos) << log;
    EXPECT_NE(log.find("[FUSE] read threw for 'flaky.bin': boom"), std::string::npos) << log;
}

TEST(FuseMount, AMissingMountPointIsReportedByTheLoopsResult)
{
    std::string why;
    if (!tarvelin::test::fuse_available(&why))
        GTEST_SKIP() << "FUSE mounts are not possible here: " << why;
    orvik::Engine engine;
    engine.root = std::make_shared<vfs::DirNode>("");
    MountGuard mount = MountGuard::start_forked([&engine](const std::string& point) {
        return orvik::mount::run_fuse_mount(engine, point + "/does-not-exist");
    });
    EXPECT_FALSE(mount.wait_ready(&why, std::chrono::seconds(30)));
    EXPECT_NE(mount.stop(), 0);
}

// A one-way signal between this process and the forked server: a pipe
// created before the fork.
class Signal {
public:
    Signal()
    {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
    }
    ~Signal()
    {
        for (const int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void raise() const
    {
        const char c = '!';
        (void)!::write(fds_[1], &c, 1);
    }
    // Waits up to `limit` for raise(); whether it came.
    bool wait(std::chrono::milliseconds limit) const
    {
        pollfd p{fds_[0], POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

private:
    int fds_[2] = {-1, -1};
};

// A tree with one file whose generation waits (at most a minute) for the
// test to let it finish, and quick ones in other folders. (Within the slow
// file's own folder the kernel itself holds lookups and listings while a
// lookup there waits.)
struct SlowTree {
    Signal started;  // the slow generator has begun
    Signal finish;   // the slow generator may end
    vfs::NodePtr root;

    SlowTree()
    {
        auto dir = std::make_shared<vfs::DirNode>("");
        auto slow = std::make_shared<vfs::DirNode>("slow");
        slow->add(std::make_shared<vfs::LazyFileNode>(
            "slow.txt",
            [this] {
                started.raise();
                finish.wait(std::chrono::seconds(60));
                const std::string text = "slow at last\n";
                return Bytes(text.begin(), text.end());
            },
            vfs::FileCost{0, 0, 0}));
        dir->add(slow);
        auto proc = std::make_shared<vfs::DirNode>("proc");
        for (const char* name : {"1-init", "2-kthreadd"}) {
            auto task = std::make_shared<vfs::DirNode>(name);
            task->add(text_file("status.txt", std::string(name) + "\n", vfs::FileCost{0, 0, 0}));
            proc->add(task);
        }
        dir->add(proc);
        auto sys = std::make_shared<vfs::DirNode>("sys");
        sys->add(text_file("banner.txt", "Linux version 6.1.0\n", vfs::FileCost{0, 0, 0}));
        dir->add(sys);
        root = dir;
    }
};

MountGuard serve_slow_tree(orvik::Engine& engine)
{
    return MountGuard::start_forked([&engine](const std::string& point) {
        orvik::log::set_level(orvik::log::Info);
        return orvik::mount::run_fuse_mount(engine, point);
    });
}

// What another reader sees through the mount.
struct Glance {
    std::vector<std::string> root;
    std::vector<std::string> proc;
    std::string banner;
    std::string status;
};

TEST(FuseMount, ASlowFileHoldsUpNoOtherRequest)
{
    std::string why;
    if (!tarvelin::test::fuse_available(&why))
        GTEST_SKIP() << "FUSE mounts are not possible here: " << why;
    SlowTree tree;
    orvik::Engine engine;
    engine.root = tree.root;
    MountGuard mount = serve_slow_tree(engine);
    ASSERT_TRUE(mount.wait_ready(&why, std::chrono::seconds(30))) << why;
    const fs::path mnt = mount.point();

    auto slow = std::async(std::launch::async, [&] { return read_whole(mnt / "slow" / "slow.txt"); });
    ASSERT_TRUE(tree.started.wait(std::chrono::seconds(30))) << "the slow file was never asked for";

    // While that read waits, listings and reads elsewhere answer.
    auto glance = std::async(std::launch::async, [&] {
        Glance g;
        g.root = read_dir(mnt);
        g.proc = read_dir(mnt / "proc");
        g.banner = read_whole(mnt / "sys" / "banner.txt");
        g.status = read_whole(mnt / "proc" / "2-kthreadd" / "status.txt");
        return g;
    });
    const bool answered = glance.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool slow_still_waiting = slow.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    tree.finish.raise();
    EXPECT_TRUE(answered) << "the mount did not answer while one read waited";
    EXPECT_TRUE(slow_still_waiting);
    const Glance g = glance.get();
    EXPECT_EQ(g.root, (std::vector<std::string>{"slow", "proc", "sys"}));
    EXPECT_EQ(g.proc, (std::vector<std::string>{"1-init", "2-kthreadd"}));
    EXPECT_EQ(g.banner, "Linux version 6.1.0\n");
    EXPECT_EQ(g.status, "2-kthreadd\n");

    ASSERT_EQ(slow.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(slow.get(), "slow at last\n");
    EXPECT_EQ(mount.stop(), 0);
}

// An unmount or a stop signal ends the server even while a read waits on a
// generator that will not finish: the server detaches the mount, leaves
// without that request, and the waiting reader gets an error. Without a
// waiting read the same ends as cleanly, with nothing left behind.
TEST(FuseMount, UnmountAndStopSignalsEndTheServerWhateverIsRunning)
{
    std::string why;
    if (!tarvelin::test::fuse_available(&why))
        GTEST_SKIP() << "FUSE mounts are not possible here: " << why;
    struct Case {
        const char* what;
        bool slow_read;
        int signal;          // 0: unmount instead
    };
    const Case cases[] = {
        // A reader inside the file system keeps it busy for a plain
        // unmount; a lazy one detaches it at once.
        {"lazy unmount during a slow read", true, 0},
        {"SIGTERM during a slow read", true, SIGTERM},
        {"SIGINT during a slow read", true, SIGINT},
        {"SIGTERM when idle", false, SIGTERM},
        {"lazy unmount when idle", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlowTree tree;
        orvik::Engine engine;
        engine.root = tree.root;
        MountGuard mount = serve_slow_tree(engine);
        ASSERT_TRUE(mount.wait_ready(&why, std::chrono::seconds(30))) << why;
        const fs::path mnt = mount.point();
        EXPECT_EQ(read_whole(mnt / "sys" / "banner.txt"), "Linux version 6.1.0\n");

        int slow_error = 0;
        std::future<std::string> slow;
        if (c.slow_read) {
            slow = std::async(std::launch::async, [&] { return read_whole(mnt / "slow" / "slow.txt", &slow_error); });
            ASSERT_TRUE(tree.started.wait(std::chrono::seconds(30))) << "the slow file was never asked for";
        }
        if (c.signal != 0)
            mount.signal(c.signal);
        else
            tarvelin::test::run_shell("fusermount3 -u -z '" + mnt.string() + "' 2>&1", std::chrono::seconds(20));

        const std::optional<int> status = mount.wait_exit(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << "the server still runs: " << mount.child_stderr();
        EXPECT_EQ(*status, 0) << mount.child_stderr();
        EXPECT_FALSE(mount.mounted());
        if (c.slow_read) {
            ASSERT_EQ(slow.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(slow.get(), "");
            EXPECT_NE(slow_error, 0);
            EXPECT_NE(mount.child_stderr().find("[FUSE] 1 request(s) still running at the unmount; leaving "
                                                "without waiting for them"),
                      std::string::npos)
                << mount.child_stderr();
        } else {
            EXPECT_EQ(mount.child_stderr().find("still running"), std::string::npos) << mount.child_stderr();
        }
        tree.finish.raise();
        mount.stop();
    }
}

} // namespace
