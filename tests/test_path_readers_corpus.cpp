// The readers that look cached files up by path (the users table, the shell
// history, the crash and journal reports, the timeline's file times, the
// resolver files) on
// copies of guest-c whose mount table is lost. With the root file system
// still known (init_task's root directory), its files are found by their
// path inside it and every report says PARTIAL with the mount-table reason;
// with the root file system lost too, nothing is called missing or checked:
// each report says what it could not read. The kernel log's diagnostics are
// quoted without their "; ", and the dmesg command fails when it printed
// nothing but them. The unmodified guests keep every reader whole.
#include "linux/search/pagecache_files.hpp"
#include "linux/search/root_file_system.hpp"
#include "linux/system/dmesg.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "vfs/engine.hpp"
#include "vfs/tree_export.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarvelin::test;

// The files that look cached files up by path, as exported.
const char* const kReaderFiles[] = {
    "/sys/users.txt",          "/sys/shell_history.txt",  "/sys/crash/summary.txt",
    "/sys/crash/events.txt",   "/sys/journal/index.txt",  "/sys/journal/text_logs.txt",
    "/sys/journal/journald.txt", "/forensic/timeline_summary.txt", "/sys/dns.txt",
};

// Exports each reader file of `engine` into `dir`; the texts by tree path.
std::map<std::string, std::string> export_readers(const orvik::Engine& engine, const fs::path& dir)
{
    std::map<std::string, std::string> out;
    for (const char* path : kReaderFiles) {
        const orvik::vfs::NodePtr node = orvik::vfs::resolve(engine.root, path);
        EXPECT_TRUE(node) << path;
        if (!node)
            continue;
        const fs::path into = dir / fs::path(path).relative_path().parent_path();
        const orvik::vfs::ExportReport report =
            orvik::vfs::export_node(node, into, std::numeric_limits<std::uint64_t>::max());
        EXPECT_TRUE(report.complete()) << path;
        out[path] = read_file(into / fs::path(path).filename());
    }
    return out;
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

// The rows of users.txt below its rule.
std::string users_rows(const std::string& users)
{
    const std::size_t rule = users.find(std::string(96, '-'));
    return rule == std::string::npos ? std::string("<no rule>") : users.substr(rule);
}

// The commands of the guest's cached /root/.bash_history (its truth copy).
std::vector<std::string> truth_history(const fs::path& guest)
{
    std::vector<std::string> out;
    for (const std::string& line : read_lines(guest / "truth" / "files" / "root" / ".bash_history"))
        if (!line.empty() && line.front() != '#')
            out.push_back(line);
    return out;
}

struct Damaged {
    fs::path guest;
    fs::path raw;
    std::map<std::string, std::string> original; // the reader files of the unmodified guest
    std::uint32_t pid1 = 0;
};

class PathReadersCorpus : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARVELIN_REQUIRE_CORPUS();
        const auto dir = corpus_guest_dir("guest-c");
        if (!dir || !fs::exists(*dir / "guest-c.raw"))
            GTEST_SKIP() << "guest-c not materialised";
        d_.guest = *dir;
        d_.raw = *dir / "guest-c.raw";
    }
    Damaged d_;
};

// The patches that zero init_task.nsproxy (no mount table), and with
// `root_too` the fs pointers of init_task and PID 1 (no root directory) and
// the kernel's `prb` pointer (no kernel log).
std::vector<Patch> lost_mounts(const orvik::Engine& engine, bool root_too)
{
    const auto view = engine.view();
    std::vector<Patch> patches;
    const std::uint64_t init_task = view.kernel->init_task_va;
    patches.push_back({pa_of(view, init_task + isf_offset(view, "task_struct", "nsproxy")), std::string(8, '\0')});
    if (!root_too)
        return patches;
    const std::uint64_t fs_off = isf_offset(view, "task_struct", "fs");
    patches.push_back({pa_of(view, init_task + fs_off), std::string(8, '\0')});
    bool pid1 = false;
    for (const orvik::linux::Process& p : *view.processes)
        if (p.pid == 1) {
            patches.push_back({pa_of(view, p.task_va + fs_off), std::string(8, '\0')});
            pid1 = true;
        }
    EXPECT_TRUE(pid1);
    patches.push_back({symbol_pa(view, "prb"), std::string(8, '\0')});
    return patches;
}

TEST_F(PathReadersCorpus, LostMountTableLooksFilesUpOnTheRootFileSystem)
{
    const ScratchDir scratch("path-readers-root");
    std::vector<Patch> patches;
    {
        const auto original = open_corpus_engine(d_.raw);
        d_.original = export_readers(*original, scratch.path / "original");
        const orvik::linux::CachedFileList files = orvik::linux::list_cached_files(original->view());
        EXPECT_EQ(files.lookup, orvik::linux::PathLookup::Whole);
        EXPECT_EQ(orvik::linux::path_lookup_gap(files), "");
        patches = lost_mounts(*original, false);
    }
    for (const auto& [path, text] : d_.original)
        EXPECT_EQ(text.find("PARTIAL"), std::string::npos) << path << ":\n" << text;

    const auto engine = open_corpus_engine(write_patched_copy(d_.raw, scratch.path, "no-mounts.raw", patches));
    const orvik::linux::CachedFileList files = orvik::linux::list_cached_files(engine->view());
    ASSERT_EQ(files.lookup, orvik::linux::PathLookup::RootFileSystemOnly) << orvik::linux::path_lookup_gap(files);
    const std::string reason = "mount table not read: cannot read init_task.nsproxy";
    const std::string gap = orvik::linux::path_lookup_gap(files);
    EXPECT_EQ(gap.rfind("cached files looked up by path on the root file system (rootfs) only; " + reason, 0), 0U)
        << gap;
    // Every truth file of the root file system is found at its path.
    for (const std::string& line : read_lines(d_.guest / "truth" / "pagecache-files.tsv")) {
        if (line.empty() || line.front() == '#')
            continue;
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string col; std::getline(in, col, '\t');)
            cols.push_back(col);
        ASSERT_GE(cols.size(), 5U) << line;
        if (cols[3].rfind("0:2:", 0) != 0) // the rootfs of the guest
            continue;
        const bool found = std::any_of(files.begin(), files.end(), [&](const orvik::linux::CachedInode& f) {
            return f.path == cols[4] && std::to_string(f.ino) == cols[3].substr(4);
        });
        EXPECT_TRUE(found) << cols[4];
    }

    const auto texts = export_readers(*engine, scratch.path / "damaged");
    for (const auto& [path, text] : texts)
        EXPECT_NE(text.find(gap), std::string::npos) << path << " lacks the mark:\n" << text.substr(0, 3000);

    // The users table is the one the guest shows.
    const std::string& users = texts.at("/sys/users.txt");
    EXPECT_EQ(users.find("MISSING"), std::string::npos) << users;
    EXPECT_NE(users.find("# PARTIAL: " + gap + "\n"), std::string::npos) << users;
    EXPECT_EQ(users_rows(users), users_rows(d_.original.at("/sys/users.txt")));
    EXPECT_EQ(lines_with(users, "# /etc/passwd source:"), lines_with(d_.original.at("/sys/users.txt"), "# /etc/passwd source:"));

    // Each command of the cached history, as before.
    const std::string& history = texts.at("/sys/shell_history.txt");
    const std::vector<std::string> commands = truth_history(d_.guest);
    ASSERT_EQ(commands.size(), 7U);
    for (const std::string& command : commands) {
        const auto rows = lines_with(history, "bash/.bash_history");
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
            return row.size() >= command.size() && row.compare(row.size() - command.size(), command.size(), command) == 0;
        })) << command << "\n" << history;
    }
    EXPECT_NE(history.find("# PARTIAL: history files: " + gap + "\n"), std::string::npos) << history;

    // The crash summary finds the guest's syslog file and all its events,
    // and calls its result partial.
    const std::string& summary = texts.at("/sys/crash/summary.txt");
    EXPECT_NE(summary.find("\n/var/log/messages: checked:"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\ncached text logs: partial: " + gap + "\n"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("no cached syslog-style text log candidates found"), std::string::npos) << summary;
    const auto before = lines_with(d_.original.at("/sys/crash/summary.txt"), "result: checked: ");
    ASSERT_EQ(before.size(), 1U) << d_.original.at("/sys/crash/summary.txt");
    const std::string events = before[0].substr(std::string("result: checked: ").size());
    EXPECT_NE(summary.find("result: partial: " + events + " in recovered portions\n"), std::string::npos) << summary;
    EXPECT_NE(texts.at("/sys/journal/index.txt").find("/var/log/messages"), std::string::npos);

    // The guest caches no resolver file: not found, never "not in page cache".
    const std::string& dns = texts.at("/sys/dns.txt");
    EXPECT_EQ(dns.find("not in page cache"), std::string::npos) << dns;
    EXPECT_NE(dns.find("[/fs/etc/resolv.conf]\n(not found where cached files could be looked up by path)\n"),
              std::string::npos)
        << dns;

    // The timeline's file times come back, partial.
    const std::string& timeline = texts.at("/forensic/timeline_summary.txt");
    const auto fs_rows = lines_with(timeline, "  fs       ");
    ASSERT_EQ(fs_rows.size(), 1U) << timeline;
    EXPECT_EQ(fs_rows[0].rfind("  fs       partial: ", 0), 0U) << fs_rows[0];
    EXPECT_EQ(fs_rows[0].find("partial: 0 file-time rows"), std::string::npos) << fs_rows[0];
    EXPECT_EQ(timeline.find("checked: 0 file-time rows"), std::string::npos) << timeline;
}

TEST_F(PathReadersCorpus, LostMountTableAndRootReadNothingByPathAndSaySo)
{
    const ScratchDir scratch("path-readers-none");
    std::vector<Patch> patches;
    {
        const auto original = open_corpus_engine(d_.raw);
        patches = lost_mounts(*original, true);
    }
    const fs::path copy = write_patched_copy(d_.raw, scratch.path, "no-root.raw", patches);
    const auto engine = open_corpus_engine(copy);
    const orvik::linux::CachedFileList files = orvik::linux::list_cached_files(engine->view());
    ASSERT_EQ(files.lookup, orvik::linux::PathLookup::None) << orvik::linux::path_lookup_gap(files);
    for (const orvik::linux::CachedInode& f : files)
        EXPECT_EQ(f.path, "") << f.path_in_fs;
    const std::string gap = orvik::linux::path_lookup_gap(files);
    EXPECT_EQ(gap.rfind("cached files cannot be looked up by path (root file system not found: cannot read "
                        "init_task.fs",
                        0),
              0U)
        << gap;
    EXPECT_NE(gap.find("; mount table not read: cannot read init_task.nsproxy"), std::string::npos) << gap;

    const auto texts = export_readers(*engine, scratch.path / "damaged");
    for (const auto& [path, text] : texts) {
        SCOPED_TRACE(path);
        EXPECT_NE(text.find(gap), std::string::npos) << text.substr(0, 3000);
        EXPECT_EQ(text.find("MISSING"), std::string::npos) << text.substr(0, 3000);
        EXPECT_EQ(text.find("no cached syslog-style text log candidates found"), std::string::npos)
            << text.substr(0, 3000);
        EXPECT_EQ(text.find("checked: 0 file-time rows"), std::string::npos) << text.substr(0, 3000);
    }
    const std::string& users = texts.at("/sys/users.txt");
    EXPECT_NE(users.find("# /etc/passwd source: /etc/passwd not read: " + gap + "\n"), std::string::npos) << users;
    EXPECT_NE(users.find("(/etc/passwd not read)"), std::string::npos) << users;
    EXPECT_EQ(users.find("(not in /etc/passwd)"), std::string::npos) << users;

    // The kernel log is gone too: its reason is quoted as it is, without
    // the "; " of the log file's own line, and nothing is checked.
    const std::string& summary = texts.at("/sys/crash/summary.txt");
    EXPECT_NE(summary.find("\n/sys/dmesg: unavailable: could not read prb pointer\n"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("unavailable: ;"), std::string::npos) << summary;
    EXPECT_NE(summary.find("result: partial: no matching crash pattern found in recovered portions"),
              std::string::npos)
        << summary;
    const std::string& timeline = texts.at("/forensic/timeline_summary.txt");
    EXPECT_NE(timeline.find("  dmesg    unavailable: could not read prb pointer"), std::string::npos) << timeline;
    EXPECT_NE(timeline.find("  fs       partial: 0 file-time rows"), std::string::npos) << timeline;

    // The dmesg command prints the reason and fails.
    const CliResult r = run_tarvelin({"--dump", copy.string(), "--symbols", corpus_isf().string(), "-q", "dmesg"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "; could not read prb pointer\n");
}

// /etc/passwd of guest-c with its dentry's name length damaged (300): its
// path cannot be read, and the file is in /files/by-ino. With its qstr
// still pointing at the dentry's own inline array, the array holds its
// current name: every reader finds it at /etc/passwd, and says that its
// path could not be read. With the qstr pointing elsewhere the array may be
// stale: nothing is found by that name, and no reader calls the file
// missing.
TEST_F(PathReadersCorpus, DamagedNameLengthIsSaidAndTheInlineNameFindsTheFile)
{
    struct Case {
        const char* what;
        bool stale_inline; // the qstr points away from the inline array
    };
    const ScratchDir scratch("path-readers-name");
    std::vector<Patch> common;
    std::vector<Patch> away;
    std::uint64_t ino = 0;
    {
        const auto original = open_corpus_engine(d_.raw);
        d_.original = export_readers(*original, scratch.path / "original");
        const auto view = original->view();
        const orvik::linux::CachedFileList files = orvik::linux::list_cached_files(view);
        EXPECT_EQ(files.unread_paths, 0U);
        const auto passwd = std::find_if(files.begin(), files.end(),
                                         [](const orvik::linux::CachedInode& f) { return f.path == "/etc/passwd"; });
        ASSERT_NE(passwd, files.end());
        ino = passwd->ino;
        const std::uint64_t dentry = u64_at(view, passwd->inode_va + isf_offset(view, "inode", "i_dentry")) -
                                     isf_offset(view, "dentry", "d_u");
        const std::uint64_t name = dentry + isf_offset(view, "dentry", "d_name");
        ASSERT_EQ(u64_at(view, name + isf_offset(view, "qstr", "name")),
                  dentry + isf_offset(view, "dentry", "d_iname"));
        std::string len(4, '\0');
        len[0] = static_cast<char>(300 & 0xff);
        len[1] = static_cast<char>(300 >> 8);
        common.push_back({pa_of(view, name + isf_offset(view, "qstr", "len")), len});
        // A name of its own elsewhere: the inline array may then be stale.
        away.push_back({pa_of(view, name + isf_offset(view, "qstr", "name")), le64(view.kernel->init_task_va)});
    }
    const std::string passwd_source = lines_with(d_.original.at("/sys/users.txt"), "# /etc/passwd source:").at(0);
    for (const Case& c : {Case{"inline name", false}, Case{"stale inline name", true}}) {
        SCOPED_TRACE(c.what);
        std::vector<Patch> patches = common;
        if (c.stale_inline)
            patches.insert(patches.end(), away.begin(), away.end());
        const auto engine = open_corpus_engine(
            write_patched_copy(d_.raw, scratch.path, std::string(c.what) + ".raw", patches));
        const orvik::linux::CachedFileList files = orvik::linux::list_cached_files(engine->view());
        EXPECT_EQ(files.lookup, orvik::linux::PathLookup::Whole);
        EXPECT_EQ(files.unread_paths, 1U);
        const std::string gap = orvik::linux::path_lookup_gap(files);
        EXPECT_TRUE(gap.starts_with("cached files whose path could not be read (a damaged dentry chain; see "
                                    "/sys/pagecache/path_quality.txt): 1"))
            << gap;
        EXPECT_EQ(gap.find("looked up by the names their dentries hold inline (/etc/passwd)") != std::string::npos,
                  !c.stale_inline)
            << gap;
        const auto texts = export_readers(*engine, scratch.path / c.what);
        for (const auto& [path, text] : texts) {
            SCOPED_TRACE(path);
            EXPECT_NE(text.find(gap), std::string::npos) << text.substr(0, 3000);
            EXPECT_EQ(text.find("MISSING"), std::string::npos) << text.substr(0, 3000);
        }
        const std::string& users = texts.at("/sys/users.txt");
        const std::vector<std::string> source = lines_with(users, "# /etc/passwd source:");
        ASSERT_EQ(source.size(), 1U) << users;
        if (c.stale_inline) {
            EXPECT_EQ(source[0], "# /etc/passwd source: /etc/passwd not found by path; the paths of 1 cached file(s) "
                                 "could not be read");
            continue;
        }
        // The table the guest shows, from the same file, saying how it was
        // found.
        EXPECT_EQ(users_rows(users), users_rows(d_.original.at("/sys/users.txt")));
        EXPECT_TRUE(source[0].starts_with(passwd_source + "; its path could not be read (dentry ")) << source[0];
        EXPECT_NE(source[0].find("name length 300 exceeds NAME_MAX (255)): found by the names its dentries hold "
                                 "inline"),
                  std::string::npos)
            << source[0];
        EXPECT_NE(passwd_source.find(fmt::format("(inode {},", ino)), std::string::npos) << passwd_source;
    }
}

// The unmodified guests read their cached files whole: no reader says
// PARTIAL, and the root file system under init_task is the one mounted at
// "/".
TEST(PathReadersGuests, UnmodifiedGuestsLookEveryFileUp)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(name);
        const GuestParts* g = open_guest_parts(name);
        if (g == nullptr)
            continue;
        const auto view = g->view();
        const orvik::linux::CachedFileList files = orvik::linux::list_cached_files(view);
        EXPECT_EQ(files.lookup, orvik::linux::PathLookup::Whole);
        EXPECT_EQ(files.mount_gap, "");
        const orvik::linux::RootFileSystem root = orvik::linux::find_root_file_system(view);
        ASSERT_NE(root.sb, 0U) << root.problem;
        EXPECT_EQ(root.prefix, "");
        // Its files' absolute paths are their paths inside it.
        std::size_t compared = 0;
        for (const orvik::linux::CachedInode& f : files)
            if (f.sb_va == root.sb && !f.path.empty() && !f.unlinked) {
                EXPECT_EQ(orvik::linux::path_below_root(root, f.path), f.path);
                ++compared;
            }
        EXPECT_GT(compared, 5U);
    }
}

TEST(PathReadersRoot, PathBelowRootStripsTheRootDirectory)
{
    struct Case {
        const char* prefix;
        const char* inside;
        const char* shown;
    };
    for (const Case& c : {Case{"", "/etc/passwd", "/etc/passwd"}, Case{"/@", "/@/etc/passwd", "/etc/passwd"},
                          Case{"/@", "/@", "/"}, Case{"/@", "/@home/x", ""}, Case{"/@", "/other/x", ""},
                          Case{"/a/b", "/a/b/c", "/c"}}) {
        orvik::linux::RootFileSystem root;
        root.sb = 1;
        root.prefix = c.prefix;
        EXPECT_EQ(orvik::linux::path_below_root(root, c.inside), c.shown) << c.prefix << " " << c.inside;
    }
}

TEST(PathReadersDmesg, DiagnosticsAreNoRecordsAndAreQuotedWithoutTheirMark)
{
    struct Case {
        std::string text;
        bool records;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"", false, ""},
        {"; could not read prb pointer\n", false, "could not read prb pointer"},
        {"; suspicious ringbuffer sizes: count_bits=0 text_size_bits=0\n; (likely wrong)\n", false,
         "suspicious ringbuffer sizes: count_bits=0 text_size_bits=0 (likely wrong)"},
        {"[    0.000000] <5>Linux version\n", true, ""},
        {"[    0.000000] <5>x\n; walk stopped after 3 descriptors\n", true, "walk stopped after 3 descriptors"},
        {";x", false, "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvik::linux::kernel_log_has_records(c.text), c.records) << c.text;
        EXPECT_EQ(orvik::linux::kernel_log_diagnostic(c.text), c.quoted) << c.text;
    }
    EXPECT_EQ(orvik::linux::kernel_log_diagnostic("; " + std::string(300, 'z') + "\n").size(), 160U);
}

} // namespace
