// bash's heap history on a synthetic process: which HIST_ENTRY-shaped
// records become rows, hostile records (pointers out of the heap, forged
// timestamps, huge lines, non-ASCII text), the heap read in chunks, and the
// per-process rows and report built from them.

#include "linux/logs/bash_history.hpp"
#include "linux/logs/shell_history_reports.hpp"
#include "linux/logs/shell_history_scan.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tarvelin::test;
using namespace orvik::linux;

namespace {

constexpr std::uint64_t kHeap = 0x5555'0000'0000ULL;

std::string words(std::initializer_list<std::uint64_t> values)
{
    std::string out;
    for (std::uint64_t v : values) {
        char b[8];
        std::memcpy(b, &v, 8);
        out.append(b, 8);
    }
    return out;
}

std::string cstr(const std::string& s) { return s + std::string(1, '\0'); }

struct HeapFixture {
    ProcViewsKernel pk;
    ProcViewsKernel::Proc proc;
    std::uint64_t end = 0;

    HeapFixture(const std::string& comm, std::uint64_t size)
    {
        proc = pk.add_process({.pid = 4242, .comm = comm, .uid = 1000});
        end = kHeap + size;
        pk.set_mm(proc, "start_brk", kHeap);
        pk.set_mm(proc, "brk", end);
        pk.map_user(proc, kHeap, size);
    }
    void put(std::uint64_t offset, const std::string& bytes) { pk.write_user(proc, kHeap + offset, bytes); }
    // The view keeps a pointer to the context, so the fixture holds it.
    KernelView view(const orvik::IsfSymbols& isf)
    {
        context = pk.context();
        return kernel_view_of(pk.layer(), isf, context);
    }

    KernelContext context;
};

} // namespace

TEST(BashHeapHistory, RecordsByShapeAndHostileRecords)
{
    HeapFixture f("bash", 0x3000);
    const std::uint64_t h = kHeap;
    f.put(0x1000, cstr("git push origin main"));
    f.put(0x1100, cstr("#1700000000"));
    f.put(0x1200, cstr("ls"));
    f.put(0x1300, cstr("#17x"));
    f.put(0x1400, cstr("PATH=/usr/bin"));
    f.put(0x1500, cstr("ls --color=auto"));
    f.put(0x1600, cstr("echo caf\xC3\xA9"));
    f.put(0x1700, cstr(std::string(2000, 'y')));
    f.put(0x2000, cstr("cd /tmp"));
    f.put(0x2ff8, "#1234567"); // runs to the end of the heap, no NUL
    // Records, in heap order.
    f.put(0x000, words({h + 0x1000, h + 0x1100, 0}));         // timestamped
    f.put(0x018, words({h + 0x1000, 0, 0}));                  // same line again: dropped
    f.put(0x030, words({h + 0x1200, h + 0x1300, 0}));         // forged timestamp text: dropped whole
    f.put(0x048, words({h + 0x1400, 0, 0}));                  // environment assignment
    f.put(0x060, words({h + 0x1500, 0, 7}));                  // data word set: dropped
    f.put(0x078, words({h + 0x1500, 0, 0}));                  // the same line still counts here
    f.put(0x090, words({0xdead'beef'0000ULL, 0, 0}));         // line outside the heap
    f.put(0x0a8, words({h + 0x2000, 0xffff'8880'0000'0000ULL, 0})); // timestamp outside the heap
    f.put(0x0c0, words({h + 0x1600, 0, 0}));                  // UTF-8 text
    f.put(0x0d8, words({h + 0x1700, 0, 0}));                  // 2000 bytes: cut to 1024
    f.put(0x0f0, words({h + 0x2000, h + 0x2ff8, 0}));         // timestamp up to the heap's end
    auto isf = f.pk.symbols();
    const KernelView view = f.view(*isf);

    const std::vector<BashCmd> rows = scan_bash_history(view, f.proc.record);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].command, "git push origin main");
    EXPECT_EQ(rows[0].timestamp, "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(rows[0].heap_address, h);
    EXPECT_EQ(rows[1].command, "ls --color=auto");
    EXPECT_EQ(rows[1].heap_address, h + 0x78);
    EXPECT_EQ(rows[2].command, std::string(1024, 'y'));
    EXPECT_EQ(rows[3].command, "cd /tmp");
    EXPECT_EQ(rows[3].timestamp, "1970-01-15 06:56:07 UTC");

    // Untimed rows survive only as typed-command candidates.
    const std::vector<ShellCmd> cmds = scan_shell_history(view, f.proc.record);
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].source, "bash/heap");
    EXPECT_EQ(cmds[0].note, "high: bash HIST_ENTRY timestamped");
    EXPECT_EQ(cmds[0].pid, 4242u);
    EXPECT_EQ(cmds[0].uid, 1000u);
    EXPECT_EQ(cmds[1].command, "ls --color=auto");
    EXPECT_EQ(cmds[1].note, "medium: bash HIST_ENTRY heap shape (no timestamp)");
}

TEST(BashHeapHistory, RecordsAcrossChunkBoundaries)
{
    HeapFixture f("bash", 0x120000);
    const std::uint64_t at = 0x100000 - 8; // the record straddles the first chunk's end
    f.put(0x110000, cstr("cat /etc/passwd"));
    f.put(0x110100, cstr("#1700000000"));
    f.put(at, words({kHeap + 0x110000, kHeap + 0x110100, 0}));
    auto isf = f.pk.symbols();
    const KernelView view = f.view(*isf);
    const auto rows = scan_bash_history(view, f.proc.record);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].heap_address, kHeap + at);
}

// bash's history array (HIST_ENTRY pointers in the order typed) orders the
// rows, whatever the records' places in the heap: here it crosses a chunk
// border and names the records against their address order. Shorter runs of
// record pointers elsewhere do not win, and a record the array does not name
// comes after the listed ones.
TEST(BashHeapHistory, HistoryArrayGivesTheShellsOrder)
{
    HeapFixture f("bash", 0x120000);
    const std::uint64_t h = kHeap;
    f.put(0x1000, cstr("cd /srv/data"));
    f.put(0x1100, cstr("echo second > /tmp/note"));
    f.put(0x1200, cstr("tar czf /tmp/x.tgz -C /srv data"));
    f.put(0x1300, cstr("rm -rf /tmp/old"));
    f.put(0x1400, cstr("#1700000000"));
    f.put(0x1500, cstr("#1700000001"));
    const std::uint64_t third = h + 0x100, first = h + 0x200, second = h + 0x300, stale = h + 0x400;
    f.put(0x100, words({h + 0x1200, h + 0x1500, 0}));
    f.put(0x200, words({h + 0x1000, h + 0x1400, 0}));
    f.put(0x300, words({h + 0x1100, h + 0x1400, 0})); // same second as the first
    f.put(0x400, words({h + 0x1300, 0, 0}));
    f.put(0x800, words({third, second}));                      // a shorter run
    f.put(0x900, words({third, third, 0xffff'8880'0000'0000ULL, h + 5})); // a repeat ends a run
    f.put(0x100000 - 16, words({first, second, third, 0}));    // the array
    auto isf = f.pk.symbols();
    const KernelView view = f.view(*isf);

    const std::vector<BashCmd> rows = scan_bash_history(view, f.proc.record);
    std::vector<std::string> commands;
    for (const BashCmd& row : rows)
        commands.push_back(row.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"cd /srv/data", "echo second > /tmp/note",
                                                  "tar czf /tmp/x.tgz -C /srv data", "rm -rf /tmp/old"}));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].heap_address, first);
    EXPECT_EQ(rows[3].heap_address, stale);

    // The system-wide report keeps the shell's order within one second.
    const std::vector<Process> processes{f.proc.record};
    KernelView listed = view;
    listed.processes = &processes;
    const std::string report = format_global_shell_history(listed);
    const auto cd = report.find("cd /srv/data");
    const auto echo = report.find("echo second > /tmp/note");
    ASSERT_NE(cd, std::string::npos) << report;
    ASSERT_NE(echo, std::string::npos) << report;
    EXPECT_LT(cd, echo) << report;
}

TEST(BashHeapHistory, OnlyBashWithAHeapIsScanned)
{
    for (const char* comm : {"bash2", "-bash", "vim"}) {
        HeapFixture f(comm, 0x2000);
        f.put(0x1000, cstr("cd /tmp"));
        f.put(0, words({kHeap + 0x1000, 0, 0}));
        auto isf = f.pk.symbols();
        const KernelView view = f.view(*isf);
        EXPECT_TRUE(scan_bash_history(view, f.proc.record).empty()) << comm;
        EXPECT_TRUE(scan_shell_history(view, f.proc.record).empty()) << comm;
    }
    HeapFixture empty("bash", 0x1000);
    empty.pk.set_mm(empty.proc, "brk", kHeap);
    auto isf = empty.pk.symbols();
    EXPECT_TRUE(scan_bash_history(empty.view(*isf), empty.proc.record)
                    .empty());
    // Over 256 MiB: skipped without reading.
    empty.pk.set_mm(empty.proc, "brk", kHeap + (1ULL << 28) + 1);
    EXPECT_TRUE(scan_bash_history(empty.view(*isf), empty.proc.record)
                    .empty());
}

TEST(ShellHeapStrings, ZshFishAndGenericStrings)
{
    HeapFixture f("zsh", 0x2000);
    std::string heap;
    heap += cstr(": 1700000000:0;make -j8");
    heap += cstr("- cmd: docker ps -a");
    heap += cstr("cmd: x");
    heap += cstr(": 1700000001:0;make -j8");
    for (int i = 0; i < 40; ++i)
        heap += cstr("ls -la /tmp/" + std::to_string(i));
    heap += cstr("make install");
    f.put(0, heap);
    auto isf = f.pk.symbols();
    const KernelView view = f.view(*isf);
    const auto rows = scan_shell_history(view, f.proc.record);
    ASSERT_EQ(rows.size(), 27u);
    EXPECT_EQ(rows[0].source, "zsh/heap");
    EXPECT_EQ(rows[0].command, "make -j8");
    EXPECT_EQ(rows[0].timestamp, "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(rows[1].source, "fish/heap");
    EXPECT_EQ(rows[1].command, "docker ps -a");
    EXPECT_EQ(rows[2].source, "shell?/heap");
    EXPECT_EQ(rows[2].command, "ls -la /tmp/0");
    EXPECT_EQ(rows.back().command, "ls -la /tmp/24");

    const std::string report = format_shell_history(view, f.proc.record);
    EXPECT_EQ(report.substr(0, report.find('\n', report.find('\n') + 1) + 1),
              "# shell history recovered from pid 4242 (zsh)\n"
              "# 27 candidate(s): 1 high-confidence, 26 lower-confidence.\n");
    EXPECT_NE(report.find("#\n# === High-Confidence Entries ===\n# source               timestamp                  "
                          "command\n#--------------------+--------------------------+--------\n"
                          "zsh/heap             2023-11-14 22:13:20 UTC    make -j8\n"),
              std::string::npos);
    EXPECT_NE(report.find("fish/heap            -                          docker ps -a\n"), std::string::npos);
}

TEST(ShellHeapStrings, GenericCommandCandidates)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ls -la", true},          {"lsblk -f", true},        {"make install", false},
        {"make install --prefix=/usr", true}, {"apt-get install vim", false}, {"/usr/bin/env", false},
        {"/usr/bin/env tar", true}, {"12345 678", false},     {"echo hi > out.txt", true},
        {"cdrom", false},          {"cdrom1", true},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(generic_command_candidate(text), expected) << text;
}

// What the history array names is typed history whatever its text: an
// assignment-looking command line stays, untimed and short ones too. A
// record the array does not name is still held to the environment rule.
TEST(BashHeapHistory, CommandsTheArrayNamesAreKeptWhateverTheirShape)
{
    HeapFixture f("bash", 0x2000);
    const std::uint64_t h = kHeap;
    f.put(0x1000, cstr("JOB=$!; echo \"$JOB\""));
    f.put(0x1100, cstr("ls"));
    f.put(0x1200, cstr("PATH=/usr/bin"));
    f.put(0x1300, cstr("LC_ALL=C sort -u /tmp/list"));
    f.put(0x100, words({h + 0x1000, 0, 0}));
    f.put(0x118, words({h + 0x1100, 0, 0}));
    f.put(0x130, words({h + 0x1200, 0, 0})); // not named: an environment string
    f.put(0x148, words({h + 0x1300, 0, 0}));
    f.put(0x800, words({h + 0x100, h + 0x118, h + 0x148})); // the array
    auto isf = f.pk.symbols();
    const KernelView view = f.view(*isf);

    std::vector<std::string> commands;
    for (const BashCmd& row : scan_bash_history(view, f.proc.record)) {
        commands.push_back(row.command);
        EXPECT_TRUE(row.in_history_array) << row.command;
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"JOB=$!; echo \"$JOB\"", "ls", "LC_ALL=C sort -u /tmp/list"}));
    std::vector<std::string> kept;
    for (const ShellCmd& row : scan_shell_history(view, f.proc.record))
        if (row.source == "bash/heap")
            kept.push_back(row.command);
    EXPECT_EQ(kept, commands);
}

// bash reallocates its history array as it grows, so the array found may be
// an older copy naming only the first commands: the records it does not
// name go where their timestamps place them (a freed older entry first,
// the newer ones after the named), whatever their heap addresses; untimed
// unnamed records come last.
TEST(BashHeapHistory, RecordsAStaleArrayDoesNotNameLandByTheirTimestamps)
{
    HeapFixture f("bash", 0x4000);
    const std::uint64_t h = kHeap;
    struct Entry {
        const char* command;
        const char* stamp; // null: untimed
        std::uint64_t record;
    };
    const Entry entries[] = {
        {"tar czf /tmp/x.tgz /srv", "#1700000005", 0x100}, // newest, lowest address
        {"echo new > /tmp/n", "#1700000004", 0x118},
        {"cd /srv/data", "#1700000001", 0x200},
        {"grep -c x /srv/data/notes", "#1700000002", 0x218},
        {"JOB=$!; echo \"$JOB\"", "#1700000003", 0x230},
        {"rm -rf /tmp/old-stuff", "#1700000000", 0x300}, // freed older entry
        {"git status --short", nullptr, 0x080},
    };
    std::uint64_t text = 0x2000;
    for (const Entry& e : entries) {
        f.put(text, cstr(e.command));
        std::uint64_t ts = 0;
        if (e.stamp) {
            f.put(text + 0x80, cstr(e.stamp));
            ts = h + text + 0x80;
        }
        f.put(e.record, words({h + text, ts, 0}));
        text += 0x100;
    }
    f.put(0x1000, words({h + 0x200, h + 0x218, h + 0x230})); // the stale array
    auto isf = f.pk.symbols();
    const KernelView view = f.view(*isf);

    std::vector<std::string> commands;
    for (const BashCmd& row : scan_bash_history(view, f.proc.record))
        commands.push_back(row.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"rm -rf /tmp/old-stuff", "cd /srv/data", "grep -c x /srv/data/notes",
                                                  "JOB=$!; echo \"$JOB\"", "echo new > /tmp/n",
                                                  "tar czf /tmp/x.tgz /srv", "git status --short"}));
}
