// The sample dump that scripts/make-sample-dump.sh makes with QEMU from
// Debian's packages: the program, with an ISF it converts from the dump's own
// BTF, must list the processes the guest reported of itself, in the raw image
// and in the ELF core alike, and read the busy, honest machine clean. Made
// once and kept (about a minute under software emulation the first time);
// skipped when QEMU, busybox or the C compiler is missing, when the kernel
// package cannot be downloaded, or when TARVELIN_SKIP_SAMPLE=1.
// TARVELIN_SAMPLE_RAM=SIZE (e.g. 1G, 3G) runs the tests on the real-size
// machine of that much RAM instead (made once too, in a folder of its own).
#include "base/sha256.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/export_alarms.hpp"
#include "tests/support/isf_check.hpp"
#include "tests/support/shared_converted_isf.hpp"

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
        for (const char* tool : {"qemu-system-x86_64", "busybox", "cpio", "apt-get", "cc"}) {
            if (run_shell(std::string("command -v ") + tool + " >/dev/null").status != 0) {
                skip_reason_ = std::string(tool) + " is not installed (scripts/setup.sh installs it)";
                return;
            }
        }
        // the real-size machine fills its page cache first: it may take longer
        std::string ram;
        std::chrono::seconds make_limit(480);
        if (const char* size = std::getenv("TARVELIN_SAMPLE_RAM"); size != nullptr && *size != '\0') {
            ram = std::string(" --ram '") + size + "'";
            make_limit = std::chrono::seconds(1800);
        }
        const CliResult made = run_shell("bash '" + kScript.string() + "'" + ram + " 2>&1", make_limit);
        if (made.status == 3) {
            skip_reason_ = "the kernel package could not be downloaded:\n" + tail_of(made.out);
            return;
        }
        if (made.status != 0) {
            failure_ = "make-sample-dump.sh failed (status " + std::to_string(made.status) +
                       (made.timed_out ? ", timed out" : "") + "):\n" + tail_of(made.out);
            return;
        }
        const CliResult where = run_shell("bash '" + kScript.string() + "'" + ram + " --print-dir");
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

    // The ISF the program converts from the dump's own BTF and kallsyms
    // when nothing else can stand in for it, shared by the tests of this
    // dump (each runs in a process of its own); empty, with the reason in
    // `log`, when the conversion failed. Also makes the suite's work folder.
    static fs::path converted_isf(std::string* log)
    {
        if (!isf_.empty())
            return isf_;
        char pattern[] = "/tmp/tarvelin-sample-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return {};
        work_ = pattern;
        const SharedConvertedIsf shared = shared_converted_isf(dir_ / "sample.raw");
        *log = shared.error;
        isf_ = shared.path;
        return isf_;
    }

    static void TearDownTestSuite()
    {
        if (!work_.empty()) {
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }

    // The whole tree of the raw image, exported once and shared by the
    // checks; empty, with the reason in `why`, when the export failed.
    static fs::path whole_export(std::string* why)
    {
        if (!export_tried_) {
            export_tried_ = true;
            CliOptions options;
            options.timeout = std::chrono::seconds(600);
            const fs::path out = work_ / "export";
            const CliResult exported =
                run_tarvelin({"--dump", (dir_ / "sample.raw").string(), "--symbols", isf_.string(), "-q", "export",
                              "/", out.string()},
                             options);
            if (exported.status == 0)
                export_ = out;
            else
                export_error_ = "export / failed (status " + std::to_string(exported.status) + "):\n" +
                                tail_of(exported.err + exported.out);
        }
        *why = export_error_;
        return export_;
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
    static inline bool export_tried_ = false;
    static inline fs::path export_;
    static inline std::string export_error_;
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
    for (const char* name : {"init", "sh", "httpd", "syslogd", "sample-worker", "sample-pool", "ct-shim", "ct-init",
                             "ct-app", "ct-service"})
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
    std::string why;
    const fs::path whole = whole_export(&why);
    ASSERT_FALSE(whole.empty()) << why;
    const fs::path exported = whole / "fs";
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

// "MODE key=value ..." lines the guest wrote of its churn, at the start
// of its report ("report") and at its end ("ready"): MODE.key -> value.
std::map<std::string, unsigned long> read_churn(const fs::path& path, const std::string& when)
{
    std::map<std::string, unsigned long> counts;
    for (const std::string& line : read_lines(path)) {
        std::istringstream fields(line);
        std::string at, mode;
        if (!(fields >> at >> mode) || at != when)
            continue;
        for (std::string pair; fields >> pair;) {
            const std::size_t eq = pair.find('=');
            if (eq != std::string::npos && pair.find_first_not_of("0123456789", eq + 1) == std::string::npos)
                counts[mode + "." + pair.substr(0, eq)] = std::stoul(pair.substr(eq + 1));
        }
    }
    return counts;
}

// The machine was stopped busy (forks refused by pids.max, tasks moving
// between cgroups, a module going in and out, processes and threads coming
// and going, a memory cgroup's OOM killer at work, a service at the lowest
// priority daemonising by double forks while both CPUs are busy, threads
// that exec from beside their leader, threads in bursts, a tracer attaching
// and detaching, sessions, process groups and UTS and mount namespaces
// coming and going, vfork and CLONE_PARENT children, a rootless
// container in user, mount and PID namespaces of its own; mounts stacked,
// bound over a file, lazily unmounted, in a namespace of their own) and
// nothing in it was tampered with: no report of the whole export may say
// HIDDEN, DAMAGED, SUSPICIOUS, PARTIAL, INCOMPLETE, FINDING, ALTERED or
// HOOKED, or give a caveat. The files at the paths a mount covers hold what
// the guest read there.
TEST_F(SampleDump, BusyMachineReadsClean)
{
    std::string log;
    ASSERT_FALSE(converted_isf(&log).empty()) << "no ISF converted from the dump's BTF:\n" << tail_of(log);

    const fs::path churn = dir_ / "guest" / "busy.txt";
    const auto at_report = read_churn(churn, "report");
    const auto at_ready = read_churn(churn, "ready");
    for (const char* done : {"refused.refused", "migrate.moves", "daemons.daemons", "oom.kills", "pool.touched_pages",
                             "container.ready", "dethread.execs", "bursts.bursts", "ptrace.attaches", "ptrace.seizes",
                             "sessions.sessions", "sessions.groups", "sessions.unshares", "sessions.moves",
                             "vforks.vforks", "vforks.siblings"})
        EXPECT_GE(at_ready.count(done) ? at_ready.at(done) : 0, 1u) << done << "\n" << read_file(churn);
    bool ran_on = false; // the churn ran on while the guest wrote its report
    for (const auto& [key, value] : at_ready)
        ran_on = ran_on || (at_report.count(key) != 0 && value > at_report.at(key));
    EXPECT_TRUE(ran_on) << read_file(churn);

    // The pool is a large address space with a page per MiB in it: it holds
    // the pages it touched and its program's few, not the 2 MiB huge pages
    // around them (which would take the whole pool, and the OOM killer ends
    // it on a machine whose page cache holds the rest of the RAM).
    std::string pool;
    for (const auto& [pid, row] : read_guest_table(dir_ / "guest" / "processes.tsv"))
        if (row.comm == "sample-pool")
            pool = pid + "-sample-pool";
    ASSERT_FALSE(pool.empty()) << "the guest did not report sample-pool";
    const CliResult statm = run_on("sample.raw", {"cat", "/proc/" + pool + "/statm"});
    ASSERT_EQ(statm.status, 0) << statm.err;
    unsigned long size_pages = 0, resident_pages = 0;
    ASSERT_TRUE(std::istringstream(statm.out) >> size_pages >> resident_pages) << statm.out;
    const unsigned long touched = at_ready.count("pool.touched_pages") ? at_ready.at("pool.touched_pages") : 0;
    EXPECT_GE(size_pages, touched * 256) << statm.out;
    EXPECT_GT(resident_pages, touched / 2) << statm.out;
    EXPECT_LT(resident_pages, touched + 512) << "more than a page per MiB touched (" << touched << "): " << statm.out;

    std::string why;
    const fs::path whole = whole_export(&why);
    ASSERT_FALSE(whole.empty()) << why;
    const std::vector<ExportAlarm> alarms = export_alarms(whole);
    EXPECT_TRUE(alarms.empty()) << alarms.size() << " line(s) of the export of an honest machine raise an alarm:\n"
                                << describe_alarms(alarms);

    // "HASH  PATH" for a file the guest read, "sha256sum: can't open 'PATH':
    // No such file or directory" for the covered one.
    int hashed = 0, missing = 0;
    for (const std::string& line : read_lines(dir_ / "guest" / "mounted-over.txt")) {
        std::istringstream fields(line);
        std::string sha, path;
        const std::size_t open = line.find("can't open '");
        if (open != std::string::npos && line.find("No such file or directory") != std::string::npos) {
            path = line.substr(open + 12, line.find('\'', open + 12) - open - 12);
            ++missing;
            EXPECT_FALSE(fs::exists(whole / "fs" / path.substr(1))) << path << ": the guest found no such file";
            continue;
        }
        if (!(fields >> sha >> path) || sha.size() != 64 || path.empty() || path[0] != '/')
            continue;
        ++hashed;
        SCOPED_TRACE(path);
        const fs::path file = whole / "fs" / path.substr(1);
        ASSERT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(orvik::sha256_hex(read_file(file)), sha) << "not what the guest read there:\n" << read_file(file);
    }
    EXPECT_EQ(hashed, 2) << read_file(dir_ / "guest" / "mounted-over.txt");
    EXPECT_EQ(missing, 1) << read_file(dir_ / "guest" / "mounted-over.txt");
}

// "lowerdir=FOLDER" and the "HASH  PATH" line the rootless container read
// through its overlay root, from guest/overlay.txt.
struct OverlayRead {
    std::string lowerdir;
    std::string sha256;
    std::string path;
};

OverlayRead read_overlay_record(const fs::path& file)
{
    OverlayRead read;
    for (const std::string& line : read_lines(file)) {
        if (line.starts_with("lowerdir=")) {
            read.lowerdir = line.substr(9);
            continue;
        }
        std::istringstream fields(line);
        fields >> read.sha256 >> read.path;
    }
    return read;
}

// The rootless container's root is an overlay of a folder of the root file
// system. An overlay inode keeps no pages of its own: the bytes the
// container read are in the page cache of the layer's inode, which /fs
// serves under the layer's folder with the content the container hashed.
// The overlay's own file says so, naming that file where /fs shows it,
// and does not call its bytes absent. The container's processes are listed
// with their host uid.
TEST_F(SampleDump, OverlayFileNamesItsLayerFile)
{
    std::string log;
    ASSERT_FALSE(converted_isf(&log).empty()) << "no ISF converted from the dump's BTF:\n" << tail_of(log);
    const OverlayRead read = read_overlay_record(dir_ / "guest" / "overlay.txt");
    ASSERT_FALSE(read.lowerdir.empty()) << read_file(dir_ / "guest" / "overlay.txt");
    ASSERT_EQ(read.sha256.size(), 64u) << read_file(dir_ / "guest" / "overlay.txt");
    ASSERT_TRUE(read.path.starts_with("/")) << read.path;

    const fs::path out = work_ / "export-fs";
    CliOptions options;
    options.timeout = std::chrono::seconds(600);
    const CliResult exported = run_tarvelin(
        {"--dump", (dir_ / "sample.raw").string(), "--symbols", isf_.string(), "-q", "export", "/fs", out.string()},
        options);
    ASSERT_EQ(exported.status, 0) << tail_of(exported.err + exported.out);

    const std::string layer_path = read.lowerdir + read.path; // where the layer's file is, also under /fs
    const fs::path layer_file = out / layer_path.substr(1);
    ASSERT_TRUE(fs::is_regular_file(layer_file)) << layer_path;
    EXPECT_EQ(orvik::sha256_hex(read_file(layer_file)), read.sha256) << "not what the container read";

    std::vector<fs::path> seen_through_overlay;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().filename().string().starts_with("overlay-") &&
            fs::is_regular_file(entry.path() / read.path.substr(1)))
            seen_through_overlay.push_back(entry.path() / read.path.substr(1));
    ASSERT_EQ(seen_through_overlay.size(), 1u) << "one overlay mount shows " << read.path;
    const std::string note = read_file(seen_through_overlay.front());
    SCOPED_TRACE(seen_through_overlay.front().string());
    EXPECT_NE(note.find("/fs" + layer_path), std::string::npos) << "the layer's file is not named:\n" << note;
    EXPECT_EQ(note.find("not present"), std::string::npos) << note;

    // Root in its own user namespace, host uid 200000 on the host's lists.
    // (container.tsv has the pid inside the namespace where the process
    // table has the parent.)
    const auto container = read_guest_table(dir_ / "guest" / "container.tsv");
    EXPECT_GE(container.size(), 4u) << read_file(dir_ / "guest" / "container.tsv");
    const CliResult listed = run_on("sample.raw", {"list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto rows = parse_list(listed.out);
    for (const auto& [pid, row] : container) {
        const auto found = rows.find(pid);
        ASSERT_NE(found, rows.end()) << "container process " << pid << " (" << row.comm << ")";
        EXPECT_EQ(found->second.uid, row.uid) << "pid " << pid;
    }
}

// The fields after the name in a /proc/PID/stat line: [0] is field 3.
std::vector<std::string> stat_fields_after_name(const std::string& line)
{
    std::vector<std::string> fields;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// The signals each of the guest's processes blocks, ignores and catches
// (fields 32 to 34 of its stat; the churn's processes have all three), as
// the program reads them with the ISF converted from the dump's BTF.
TEST_F(SampleDump, SignalMasksAreTheGuests)
{
    std::string log;
    ASSERT_FALSE(converted_isf(&log).empty()) << "no ISF converted from the dump's BTF:\n" << tail_of(log);
    std::string why;
    const fs::path whole = whole_export(&why);
    ASSERT_FALSE(whole.empty()) << why;

    const auto guest = read_guest_table(dir_ / "guest" / "processes.tsv");
    int checked = 0, with_blocked = 0;
    for (const std::string& line : read_lines(dir_ / "guest" / "signals.tsv")) {
        std::istringstream fields(line);
        std::string pid, blocked, ignored, caught;
        if (!(fields >> pid >> blocked >> ignored >> caught))
            continue;
        const auto row = guest.find(pid);
        if (row == guest.end() || !user_process(pid, row->second))
            continue;
        SCOPED_TRACE(pid + " " + row->second.comm);
        const fs::path stat = whole / "proc" / (pid + "-" + row->second.comm) / "stat";
        ASSERT_TRUE(fs::is_regular_file(stat));
        const std::vector<std::string> read = stat_fields_after_name(read_file(stat));
        ASSERT_GE(read.size(), 32u) << read_file(stat);
        EXPECT_EQ(read[29], blocked) << "blocked signals";
        EXPECT_EQ(read[30], ignored) << "ignored signals";
        EXPECT_EQ(read[31], caught) << "caught signals";
        ++checked;
        with_blocked += blocked != "0" ? 1 : 0;
    }
    EXPECT_GE(checked, 5);
    EXPECT_GE(with_blocked, 1) << "no process of the guest blocked a signal";
}

} // namespace
