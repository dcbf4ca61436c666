// The sample dump that scripts/make-sample-dump.sh makes with QEMU from
// Debian's packages: the program, with an ISF it converts from the dump's own
// BTF, must list the processes the guest reported of itself, in the raw image
// and in the ELF core alike. Made once and kept (about a minute under
// software emulation the first time); skipped when QEMU or busybox is
// missing, when the kernel package cannot be downloaded, or when
// TARVELIN_SKIP_SAMPLE=1.
#include "base/sha256.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/isf_check.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarvelin::test;

const fs::path kScript = fs::path(TARVELIN_SOURCE_DIR) / "scripts" / "make-sample-dump.sh";

struct ProcessRow {
    std::string ppid;
    std::string uid;
    std::string comm;
};

// pid -> row, from the guest's "pid ppid uid comm" table.
std::map<std::string, ProcessRow> read_guest_table(const fs::path& path)
{
    std::map<std::string, ProcessRow> rows;
    for (const std::string& line : read_lines(path)) {
        std::istringstream fields(line);
        std::string pid;
        ProcessRow row;
        if (!(fields >> pid >> row.ppid >> row.uid) || !std::getline(fields >> std::ws, row.comm))
            continue;
        rows[pid] = row;
    }
    return rows;
}

// pid -> row, from `list` (PID TGID PPID UID GID COMM).
std::map<std::string, ProcessRow> parse_list(const std::string& text)
{
    std::map<std::string, ProcessRow> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string pid, tgid, gid;
        ProcessRow row;
        if (!(fields >> pid >> tgid >> row.ppid >> row.uid >> gid) || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (!std::getline(fields >> std::ws, row.comm))
            continue;
        rows[pid] = row;
    }
    return rows;
}

bool user_process(const std::string& pid, const ProcessRow& row) { return pid != "2" && row.ppid != "2"; }

std::string tail_of(const std::string& text, std::size_t n = 3000)
{
    return text.size() <= n ? text : text.substr(text.size() - n);
}

class SampleDump : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (const char* skip = std::getenv("TARVELIN_SKIP_SAMPLE"); skip != nullptr && std::string(skip) == "1") {
            skip_reason_ = "TARVELIN_SKIP_SAMPLE=1";
            return;
        }
        for (const char* tool : {"qemu-system-x86_64", "busybox", "cpio", "apt-get"}) {
            if (run_shell(std::string("command -v ") + tool + " >/dev/null").status != 0) {
                skip_reason_ = std::string(tool) + " is not installed (scripts/setup.sh installs it)";
                return;
            }
        }
        const CliResult made = run_shell("bash '" + kScript.string() + "' 2>&1", std::chrono::seconds(480));
        if (made.status == 3) {
            skip_reason_ = "the kernel package could not be downloaded:\n" + tail_of(made.out);
            return;
        }
        if (made.status != 0) {
            failure_ = "make-sample-dump.sh failed (status " + std::to_string(made.status) +
                       (made.timed_out ? ", timed out" : "") + "):\n" + tail_of(made.out);
            return;
        }
        const CliResult where = run_shell("bash '" + kScript.string() + "' --print-dir");
        std::string dir = where.out;
        while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r'))
            dir.pop_back();
        dir_ = dir;
    }

    void SetUp() override
    {
        if (!skip_reason_.empty())
            GTEST_SKIP() << "sample dump not made: " << skip_reason_;
        ASSERT_TRUE(failure_.empty()) << failure_;
        ASSERT_TRUE(fs::is_regular_file(dir_ / "sample.raw")) << dir_;
        ASSERT_TRUE(fs::is_regular_file(dir_ / "sample.elf")) << dir_;
    }

    // The ISF converted from the dump's BTF into a fresh folder, with every
    // per-user symbol folder pointed at an empty place so that nothing else
    // can stand in for it.
    static fs::path converted_isf(std::string* log)
    {
        if (!isf_.empty())
            return isf_;
        char pattern[] = "/tmp/tarvelin-sample-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return {};
        work_ = pattern;
        CliOptions options;
        options.timeout = std::chrono::seconds(300);
        options.env["HOME"] = work_.string();
        options.env["XDG_CACHE_HOME"] = (work_ / "cache").string();
        options.env["XDG_DATA_HOME"] = (work_ / "data").string();
        options.env["ORVIK_SYMBOL_CACHE"] = std::nullopt;
        const fs::path cache = work_ / "symbols";
        const CliResult overview =
            run_tarvelin({"--dump", (dir_ / "sample.raw").string(), "--symbol-cache", cache.string(), "--no-http-cache"},
                         options);
        *log = overview.err + overview.out;
        if (overview.status != 0)
            return {};
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(cache, ec))
            if (entry.path().string().ends_with(".json.xz"))
                isf_ = entry.path();
        return isf_;
    }

    static void TearDownTestSuite()
    {
        if (!work_.empty()) {
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }

    static CliResult run_on(const std::string& dump, const std::vector<std::string>& more)
    {
        std::vector<std::string> args{"--dump", (dir_ / dump).string(), "--symbols", isf_.string(), "-q"};
        args.insert(args.end(), more.begin(), more.end());
        return run_tarvelin(args);
    }

    static inline std::string skip_reason_;
    static inline std::string failure_;
    static inline fs::path dir_;
    static inline fs::path work_;
    static inline fs::path isf_;
};

// The guest's own table against `list` on both formats of the one stopped
// machine (every user process with its pid, parent, uid and name); then what
// the worker carries in its memory (environment and command line markers),
// the server's memory map, and the KASLR-shifted _text the guest read from its
// own /proc/kallsyms, and the files the guest reached through its bind
// mounts of a folder. One test: ctest runs each test in a process of its own,
// and each would convert the ISF again.
TEST_F(SampleDump, ProcessesAndKernelBaseMatchTheGuest)
{
    using namespace std::string_literals;
    std::string log;
    ASSERT_FALSE(converted_isf(&log).empty()) << "no ISF converted from the dump's BTF:\n" << tail_of(log);
    EXPECT_NE(log.find("btf+kallsyms-from-dump"), std::string::npos) << tail_of(log);
    // Other ISF readers accept the converted document as whole, and find
    // the kernel's well-known objects typed.
    if (const IsfCheckRun check = run_isf_check(isf_, "init_task,modules,prb,idt_table"); check.ran)
        EXPECT_TRUE(check.ok) << check.output;
    else
        std::cout << "[  SKIPPED ] isf_check: " << check.skip << "\n";

    const auto guest = read_guest_table(dir_ / "guest" / "processes.tsv");
    std::map<std::string, int> started;
    std::string worker, server;
    for (const auto& [pid, row] : guest) {
        ++started[row.comm];
        if (row.comm == "sample-worker")
            worker = pid + "-sample-worker";
        if (row.comm == "httpd")
            server = pid + "-httpd";
    }
    for (const char* name : {"init", "sh", "httpd", "syslogd", "sample-worker"})
        EXPECT_EQ(started[name], 1) << "the guest did not report " << name;

    for (const std::string dump : {"sample.raw", "sample.elf"}) {
        SCOPED_TRACE(dump);
        const CliResult listed = run_on(dump, {"list"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const auto rows = parse_list(listed.out);
        int checked = 0;
        for (const auto& [pid, want] : guest) {
            if (!user_process(pid, want))
                continue;
            ++checked;
            const auto found = rows.find(pid);
            ASSERT_NE(found, rows.end()) << "pid " << pid << " (" << want.comm << ") missing from:\n"
                                         << listed.out;
            EXPECT_EQ(found->second.comm, want.comm) << "pid " << pid;
            EXPECT_EQ(found->second.ppid, want.ppid) << "pid " << pid;
            EXPECT_EQ(found->second.uid, want.uid) << "pid " << pid;
        }
        EXPECT_GE(checked, 5);
    }

    ASSERT_FALSE(worker.empty());
    ASSERT_FALSE(server.empty());
    const CliResult environ = run_on("sample.raw", {"cat", "/proc/" + worker + "/environ"});
    ASSERT_EQ(environ.status, 0) << environ.err;
    EXPECT_NE(environ.out.find("SAMPLE_MARKER=tarvelin-sample-marker\0"s), std::string::npos) << environ.out;
    const CliResult cmdline = run_on("sample.elf", {"cat", "/proc/" + worker + "/cmdline"});
    ASSERT_EQ(cmdline.status, 0) << cmdline.err;
    EXPECT_NE(cmdline.out.find("--queue\0/var/spool/sample\0"s), std::string::npos) << cmdline.out;

    const CliResult maps = run_on("sample.raw", {"cat", "/proc/" + server + "/maps"});
    ASSERT_EQ(maps.status, 0) << maps.err;
    EXPECT_NE(maps.out.find(" r-xp "), std::string::npos) << maps.out;

    std::string text = read_file(dir_ / "guest" / "text.txt");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    ASSERT_EQ(text.size(), 16u) << "guest/text.txt: " << text;
    const CliResult kallsyms = run_on("sample.elf", {"kallsyms", "_text"});
    ASSERT_EQ(kallsyms.status, 0) << kallsyms.err;
    EXPECT_NE(kallsyms.out.find("0x" + text + " T _text"), std::string::npos) << kallsyms.out;

    // Mounts of a folder inside their file system. Each file the guest
    // reached through them is under /fs at every path the guest gave it,
    // with the content the guest hashed; a file of the bound file system
    // outside the bound folder is not under the bind mount's path; a tmpfs
    // whose only mount shows one folder of it keeps its other files in the
    // folder of its file system.
    const CliResult mountinfo = run_on("sample.raw", {"cat", "/sys/mountinfo"});
    ASSERT_EQ(mountinfo.status, 0) << mountinfo.err;
    for (const std::string& line : read_lines(dir_ / "guest" / "mountinfo.txt")) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (fields >> id >> parent >> dev >> root >> point) {
            EXPECT_NE(mountinfo.out.find("  " + point + "\n"), std::string::npos) << point << "\n" << mountinfo.out;
        }
    }
    const fs::path exported = work_ / "fs-export";
    const CliResult exported_fs = run_on("sample.raw", {"export", "/fs", exported.string()});
    ASSERT_EQ(exported_fs.status, 0) << exported_fs.err << exported_fs.out;
    const std::vector<std::string> bound = read_lines(dir_ / "guest" / "bound.txt");
    EXPECT_EQ(bound.size(), 4u);
    for (const std::string& line : bound) {
        std::istringstream fields(line);
        std::string sha, path;
        if (!(fields >> sha >> path))
            continue;
        SCOPED_TRACE(path);
        const fs::path file = exported / path.substr(1);
        ASSERT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(orvik::sha256_hex(read_file(file)), sha);
    }
    for (const char* path : {"mnt/bound/outside.txt", "mnt/bound/inner", "mnt/kept/unreached.txt", "mnt/kept/keep",
                             "mnt/scratch/unreached.txt", "mnt/scratch/keep/kept.txt"})
        EXPECT_FALSE(fs::exists(exported / path)) << path;
    int tmpfs_folders = 0;
    for (const auto& entry : fs::directory_iterator(exported))
        if (entry.path().filename().string().starts_with("tmpfs-") &&
            fs::is_regular_file(entry.path() / "unreached.txt")) {
            ++tmpfs_folders;
            // What the bind mount shows has its path there.
            EXPECT_FALSE(fs::exists(entry.path() / "keep" / "kept.txt")) << entry.path();
        }
    EXPECT_EQ(tmpfs_folders, 1);
}

} // namespace
