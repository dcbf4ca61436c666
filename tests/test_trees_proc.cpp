// The /proc tree on synthetic kernels: the files of a process directory and
// their order, the directory names, the two own reports (info.txt,
// memmap.txt), the core file and a process whose memory cannot be set up.

#include "vfs/proc_module.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "linux/process/process_dir_name.hpp"
#include "linux/process/vma.hpp"
#include "vfs/engine.hpp"
#include "vfs/top_level_tree.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tarvelin::test;
using orvik::linux::Process;
using orvik::linux::Vma;
using orvik::vfs::DirNode;
using orvik::vfs::LazyFileNode;
using orvik::vfs::NodePtr;
using orvik::vfs::StreamFileNode;

namespace {

constexpr std::uint64_t kRead = orvik::linux::kVmaRead;
constexpr std::uint64_t kWrite = orvik::linux::kVmaWrite;
constexpr std::uint64_t kExec = orvik::linux::kVmaExec;

const std::vector<std::string> kProcessFiles = {
    "info.txt",     "memmap.txt",    "cmdline",      "environ",           "comm",        "maps",
    "status",       "stat",          "statm",        "limits",            "loginuid",    "oom_score_adj",
    "exe",          "cwd",           "root",         "capabilities",      "fd_table.txt", "shell_history.txt",
    "malfind.txt",  "entropy.txt",   "strings.txt",  "libs.txt",          "yara.txt",    "ptrace.txt",
    "kstack.txt",   "threads.txt",   "proc.dmp"};
// A kernel thread has no user memory to search, check or list libraries of.
const std::vector<std::string> kKernelThreadFiles = {
    "info.txt", "memmap.txt", "cmdline",      "environ",      "comm",     "maps",       "status",
    "stat",     "statm",      "limits",       "loginuid",     "oom_score_adj", "exe",   "cwd",
    "root",     "capabilities", "fd_table.txt", "ptrace.txt", "kstack.txt", "threads.txt", "proc.dmp"};
// Costs of a user process's files that are not plain {1, 0, 0}: the
// per-process reports (category 3), YARA (category 4) and the large strings.
orvik::vfs::FileCost user_process_cost(const std::string& name)
{
    if (name == "yara.txt")
        return {2, 0, orvik::WarmCategory::Yara};
    if (name == "strings.txt")
        return {2, 1, orvik::WarmCategory::None};
    for (const char* report : {"fd_table.txt", "shell_history.txt", "malfind.txt", "entropy.txt", "libs.txt",
                               "ptrace.txt", "kstack.txt", "threads.txt"})
        if (name == report)
            return {2, 0, orvik::WarmCategory::PerProcess};
    return {1, 0, 0};
}

std::string read_all(const NodePtr& node)
{
    EXPECT_TRUE(node);
    if (!node)
        return {};
    const std::uint64_t size = node->size();
    std::string out(size, '\0');
    EXPECT_EQ(node->read(0, out.data(), size), size);
    return out;
}

std::vector<std::string> names_of(const NodePtr& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : dir->list())
        names.push_back(entry.name);
    return names;
}

std::shared_ptr<DirNode> build(const orvik::Engine& engine, const std::vector<Process>& processes)
{
    return orvik::vfs::build_proc_tree(engine, processes);
}

// A physical layer over another whose reads touching one range fail, as a
// dump region that cannot be decoded does (a damaged compressed frame).
class DamagedLayer : public orvik::PhysicalLayer {
public:
    DamagedLayer(std::unique_ptr<orvik::PhysicalLayer> inner, std::uint64_t start, std::uint64_t length)
        : inner_(std::move(inner)), start_(start), end_(start + length)
    {
    }
    std::uint64_t max_address() const override { return inner_->max_address(); }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        if (address < end_ && address + length > start_)
            orvik::throw_error("damaged frame holding {:#x}", address);
        return inner_->read(address, buffer, length);
    }
    const std::string& format_name() const override { return inner_->format_name(); }
    const std::string& source_name() const override { return inner_->source_name(); }
    std::vector<Range> ranges() const override { return inner_->ranges(); }

private:
    std::unique_ptr<orvik::PhysicalLayer> inner_;
    std::uint64_t start_;
    std::uint64_t end_;
};

struct LogLevelGuard {
    orvik::log::Level saved = orvik::log::level();
    ~LogLevelGuard() { orvik::log::set_level(saved); }
};

} // namespace

TEST(TreesProc, UserProcessAndKernelThreadGetTheirFilesInOrder)
{
    ProcViewsKernel pk;
    auto user = pk.add_process({.pid = 100, .comm = "cat"});
    pk.set_areas(user, {{0x400000, 0x401000, kRead | kExec, 0, 0}});
    auto kthread = pk.add_process({.pid = 2, .ppid = 0, .comm = "kthreadd", .user = false});
    auto engine = pk.kernel().make_engine();
    const auto proc = build(*engine, {user.record, kthread.record});

    EXPECT_EQ(proc->name, "proc");
    EXPECT_EQ(names_of(proc), (std::vector<std::string>{"100-cat", "2-kthreadd"}));
    for (const auto& entry : proc->list()) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.node->kind, orvik::vfs::NodeKind::Directory);
        EXPECT_EQ(names_of(entry.node), entry.name == "2-kthreadd" ? kKernelThreadFiles : kProcessFiles);
        // A kernel thread's files are all plain ones.
        const bool user_process = entry.name == "100-cat";
        for (const auto& file : entry.node->list()) {
            const orvik::vfs::FileCost expected =
                user_process ? user_process_cost(file.name) : orvik::vfs::FileCost{1, 0, 0};
            EXPECT_EQ(file.node->cost.tier, expected.tier) << file.name;
            EXPECT_EQ(file.node->cost.memory, expected.memory) << file.name;
            EXPECT_EQ(file.node->cost.category, expected.category) << file.name;
        }
    }

    const NodePtr kdir = proc->find("2-kthreadd");
    EXPECT_EQ(read_all(kdir->find("proc.dmp")), "; kernel thread PID 2 (kthreadd) has no user memory\n");
    EXPECT_TRUE(std::dynamic_pointer_cast<LazyFileNode>(kdir->find("proc.dmp")));
    EXPECT_EQ(read_all(kdir->find("maps")), "");
    EXPECT_EQ(read_all(kdir->find("memmap.txt")), "");
    EXPECT_EQ(read_all(kdir->find("comm")), "kthreadd\n");
    EXPECT_EQ(read_all(kdir->find("cmdline")), "");

    const NodePtr udir = proc->find("100-cat");
    EXPECT_TRUE(std::dynamic_pointer_cast<StreamFileNode>(udir->find("proc.dmp")));
    const auto maps = orvik::linux::gen_maps({{0x400000, 0x401000, kRead | kExec, 0, 0}});
    EXPECT_EQ(read_all(udir->find("maps")), std::string(maps.begin(), maps.end()));
    EXPECT_EQ(read_all(udir->find("comm")), "cat\n");
    EXPECT_EQ(read_all(udir->find("status")).rfind("Name:\tcat\n", 0), 0u);
    EXPECT_EQ(read_all(udir->find("stat")).rfind("100 (cat) ", 0), 0u);
}

TEST(TreesProc, InfoAndMemmapDescribeTheAreas)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 321, .ppid = 7, .comm = "svc", .uid = 1000, .gid = 100});
    pk.set_areas(proc, {{0x400000, 0x401000, kRead | kExec, 0, 0xffff888000123400ULL},
                        {0x7ffd0000, 0x7ffd2000, kRead | kWrite, 0, 0}});
    auto engine = pk.kernel().make_engine();
    const auto dir = build(*engine, {proc.record})->find("321-svc");

    EXPECT_EQ(read_all(dir->find("info.txt")),
              fmt::format("PID:        321\nTGID:       321\nPPID:       7\nCOMM:       svc\nUID:        1000\n"
                          "GID:        100\nTASK_VA:    {:#x}\nMM:         {:#x}\nVMA_COUNT:  2\n"
                          "USERMEM_KB: 12\n",
                          proc.task, proc.mm));
    const std::string memmap = read_all(dir->find("memmap.txt"));
    EXPECT_EQ(memmap, "        vm_start            vm_end   perm     size_kb     file?\n"
                      "          400000            401000    r-x           4       yes\n"
                      "        7ffd0000          7ffd2000    rw-           8        no\n");
    for (std::size_t at = 0; at < memmap.size(); at += 64)
        EXPECT_EQ(memmap[at + 63], '\n');
}

TEST(TreesProc, CoreFileIsAStreamOfThePlannedCore)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 55, .comm = "holder"});
    pk.set_areas(proc, {{0x400000, 0x401000, kRead | kExec, 0, 0}, {0x600000, 0x602000, kRead | kWrite, 0, 0}});
    pk.map_user(proc, 0x400000, 0x1000); // each area holds up to its last mapped page
    pk.write_user(proc, 0x601ff0, "TARVELIN-CORE-MARK");
    auto engine = pk.kernel().make_engine();
    const NodePtr dmp = build(*engine, {proc.record})->find("55-holder")->find("proc.dmp");
    ASSERT_TRUE(std::dynamic_pointer_cast<StreamFileNode>(dmp));

    // Header page, then the two areas one after another.
    ASSERT_EQ(dmp->size(), 0x1000u + 0x1000u + 0x2000u);
    char magic[4] = {};
    ASSERT_EQ(dmp->read(0, magic, 4), 4u);
    EXPECT_EQ(std::string(magic, 4), "\x7f" "ELF");
    char mark[18] = {};
    ASSERT_EQ(dmp->read(0x1000 + 0x1000 + 0x1ff0, mark, sizeof mark), 16u); // cut at the end of the file
    EXPECT_EQ(std::string(mark, 16), "TARVELIN-CORE-MA");
}

TEST(TreesProc, DirectoryNamesAreSafeFileNames)
{
    struct Case {
        std::uint32_t pid;
        std::string comm;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {700, "a/b:c", "700-a_b_c"},
        {701, "\"*<>?\\|", "701-_______"},
        {702, "", "702-_"},
        {703, "..", "703-.."},
        {704, "/", "704-_"},
        {705, std::string("a\0b", 3), "705-a_b"},
        {706, "tab\there\n", "706-tab_here_"},
        {707, "caf\xc3\xa9 x\x7f", "707-caf__ x\x7f"},
        {708, "kworker/0:1", "708-kworker_0_1"},
    };
    ProcViewsKernel pk;
    auto engine = pk.kernel().make_engine();
    std::vector<Process> processes;
    for (const Case& c : cases)
        processes.push_back({.pid = c.pid, .tgid = c.pid, .comm = c.comm});
    const auto proc = build(*engine, processes);
    ASSERT_EQ(proc->list().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(proc->list()[i].name, cases[i].expected);
        EXPECT_EQ(orvik::vfs::proc_dir_name(processes[i]), cases[i].expected);
        const std::string name = proc->list()[i].name;
        EXPECT_EQ(name.find('/'), std::string::npos);
        // The name leads to the directory again, and its comm file keeps the
        // process's own bytes.
        EXPECT_EQ(orvik::vfs::resolve(proc, name), proc->list()[i].node);
        EXPECT_EQ(read_all(proc->list()[i].node->find("comm")), cases[i].comm + "\n");
    }
}

// Two tasks with one pid and name (a damaged or tampered list) each keep a
// directory: the later is named with its task address and says why.
TEST(TreesProc, SameNamedProcessesEachKeepADirectory)
{
    ProcViewsKernel pk;
    auto engine = pk.kernel().make_engine();
    const auto proc = build(*engine, {{.pid = 9, .tgid = 9, .comm = "dup", .task_va = 0x1111},
                                      {.pid = 9, .tgid = 9, .comm = "dup", .task_va = 0x2222},
                                      {.pid = 9, .tgid = 9, .comm = "dup2", .task_va = 0x3333},
                                      {.pid = 9, .tgid = 9, .comm = "a:b", .task_va = 0x4444},
                                      {.pid = 9, .tgid = 9, .comm = "a?b", .task_va = 0x5555}});
    EXPECT_EQ(names_of(proc), (std::vector<std::string>{"9-dup", "9-dup@2222", "9-dup2", "9-a_b", "9-a_b@5555"}));
    EXPECT_NE(read_all(proc->find("9-dup")->find("info.txt")).find("TASK_VA:    0x1111\n"), std::string::npos);
    EXPECT_NE(read_all(proc->find("9-dup@2222")->find("info.txt")).find("TASK_VA:    0x2222\n"), std::string::npos);
    EXPECT_EQ(proc->find("9-dup")->find("same_name.txt"), nullptr);
    const auto note = proc->find("9-dup@2222")->find("same_name.txt");
    ASSERT_NE(note, nullptr);
    EXPECT_NE(read_all(note).find("/proc/9-dup is that task's, and this one is /proc/9-dup@2222"), std::string::npos)
        << read_all(note);
    EXPECT_EQ(read_all(proc->find("9-a_b@5555")->find("comm")), "a?b\n");

    // The names the reports point at are the same.
    const std::vector<Process> listed = {{.pid = 9, .comm = "dup", .task_va = 0x1111},
                                         {.pid = 9, .comm = "dup", .task_va = 0x2222},
                                         {.pid = 9, .comm = "dup", .task_va = 0x2222}};
    EXPECT_EQ(orvik::linux::process_dir_names(listed),
              (std::vector<std::string>{"9-dup", "9-dup@2222", "9-dup@2222#2"}));
}

TEST(TreesProc, ProcessWithoutUserTableGetsTheUnavailableLine)
{
    ProcViewsKernel pk;
    auto no_pgd = pk.add_process({.pid = 30, .comm = "nopgd"});
    pk.set_areas(no_pgd, {{0x400000, 0x401000, kRead, 0, 0}, {0x500000, 0x502000, kRead, 0, 0}});
    pk.set_mm(no_pgd, "pgd", 0);
    auto no_areas = pk.add_process({.pid = 31, .comm = "noareas"});
    auto engine = pk.kernel().make_engine();
    const auto proc = build(*engine, {no_pgd.record, no_areas.record});

    const NodePtr a = proc->find("30-nopgd");
    EXPECT_EQ(read_all(a->find("proc.dmp")), "; PID 30 (nopgd): user PGD unavailable\n");
    EXPECT_NE(read_all(a->find("info.txt")).find("VMA_COUNT:  2\nUSERMEM_KB: 12\n"), std::string::npos);

    const NodePtr b = proc->find("31-noareas");
    // Its page table is there: the core file is missing for want of areas, and says so.
    EXPECT_EQ(read_all(b->find("proc.dmp")), "; PID 31 (noareas): no core file: its memory-area tree could not be "
                                             "walked: the area tree is empty (ma_root 0)\n");
    // A task with a memory descriptor but no area: the map says why it is empty.
    EXPECT_EQ(read_all(b->find("memmap.txt")),
              "        vm_start            vm_end   perm     size_kb     file?\n"
              "; partial: 1 process(es) whose memory-area tree could not be walked whole (pid 31: the area tree "
              "is empty (ma_root 0))\n");
}

TEST(TreesProc, OneDamagedProcessDoesNotEndStartUp)
{
    ProcViewsKernel pk;
    auto before = pk.add_process({.pid = 10, .comm = "before"});
    pk.set_areas(before, {{0x400000, 0x401000, kRead, 0, 0}});
    pk.map_user(before, 0x400000, 0x1000);
    auto broken = pk.add_process({.pid = 11, .comm = "broken/mm"});
    pk.set_areas(broken, {{0x400000, 0x401000, kRead, 0, 0}});
    auto after = pk.add_process({.pid = 12, .comm = "after"});
    pk.set_areas(after, {{0x400000, 0x401000, kRead, 0, 0}});
    pk.map_user(after, 0x400000, 0x1000);
    // A garbage mm pointer reads nothing and throws nothing.
    Process wild = after.record;
    wild.pid = 13;
    wild.comm = "wild";
    wild.mm = 0xdead00000000beefULL;

    orvik::Engine::Parts parts;
    const std::uint64_t mm_pa = pk.kernel().pa_of(broken.mm);
    parts.layer = std::make_unique<DamagedLayer>(pk.kernel().layer_view(), mm_pa, pk.isf().size("mm_struct"));
    parts.symbols = pk.symbols();
    parts.kernel = pk.context();
    parts.processes = {before.record, broken.record, after.record, wild};
    auto engine = orvik::Engine::from_parts(std::move(parts));

    LogLevelGuard guard;
    orvik::log::set_level(orvik::log::Warn);
    testing::internal::CaptureStderr();
    const auto root = orvik::vfs::build_top_level_tree(*engine);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("proc: PID 11 (broken_mm)"), std::string::npos) << log;
    EXPECT_EQ(log.find("PID 10"), std::string::npos) << log;
    EXPECT_EQ(log.find("PID 12"), std::string::npos) << log;

    const NodePtr proc = orvik::vfs::resolve(root, "/proc");
    ASSERT_TRUE(proc);
    EXPECT_EQ(names_of(proc), (std::vector<std::string>{"10-before", "11-broken_mm", "12-after", "13-wild"}));
    EXPECT_TRUE(read_all(proc->find("11-broken_mm")->find("proc.dmp"))
                    .starts_with("; PID 11 (broken/mm): no core file: its memory set-up failed: "))
        << read_all(proc->find("11-broken_mm")->find("proc.dmp"));
    EXPECT_EQ(names_of(proc->find("11-broken_mm")), kProcessFiles);
    EXPECT_EQ(read_all(proc->find("13-wild")->find("proc.dmp")), "; PID 13 (wild): user PGD unavailable\n");
    for (const char* healthy : {"10-before", "12-after"}) {
        const NodePtr dmp = proc->find(healthy)->find("proc.dmp");
        EXPECT_TRUE(std::dynamic_pointer_cast<StreamFileNode>(dmp)) << healthy;
        EXPECT_EQ(dmp->size(), 0x2000u) << healthy;
    }
    // Its other files fail on their own when read, and only they do.
    EXPECT_THROW(proc->find("11-broken_mm")->find("maps")->size(), orvik::Error);
    EXPECT_EQ(read_all(proc->find("11-broken_mm")->find("comm")), "broken/mm\n");
}

TEST(TreesProc, FilesShowTheProcessAsItWasWhenTheTreeWasBuilt)
{
    ProcViewsKernel pk;
    auto proc = pk.add_process({.pid = 40, .comm = "early"});
    auto engine = pk.kernel().make_engine();
    std::vector<Process> processes = {proc.record};
    const auto tree = build(*engine, processes);
    processes[0].comm = "late";
    processes[0].pid = 41;
    const NodePtr dir = tree->find("40-early");
    ASSERT_TRUE(dir);
    EXPECT_EQ(read_all(dir->find("comm")), "early\n");
    EXPECT_EQ(read_all(dir->find("info.txt")).rfind("PID:        40\n", 0), 0u);
}
