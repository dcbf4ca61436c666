#include "linux/process/process_tables.hpp"

#include "base/shown_name.hpp"
#include "linux/process/cmdline_environ.hpp"
#include "linux/process/vma.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace orvik::linux {

namespace {

std::string bracketed(const Process& process) { return fmt::format("[{}]", process.comm); }

// The sum of the areas reached, in KiB, and how their walk went.
std::uint64_t vsz_kb(const KernelView& view, const Process& process, VmaWalk& walk)
{
    if (process.mm == 0)
        return 0;
    const AreaList list = list_areas(view, process);
    walk = list.walk;
    std::uint64_t bytes = 0;
    for (const Vma& vma : list.areas)
        bytes += vma.end - vma.start;
    return bytes / 1024;
}

// The VSZ cell: the figure, marked '?' when the walk behind it was not
// whole (the figure then counts only the areas reached).
std::string vsz_cell(const PsRecord& record)
{
    if (!record.vsz_walk.unlisted.empty())
        return "?";
    if (!record.vsz_walk.damaged.empty() || record.vsz_walk.capped)
        return fmt::format("{}?", record.vsz_kb);
    return fmt::format("{}", record.vsz_kb);
}

const std::vector<Process>& listed(const KernelView& view)
{
    static const std::vector<Process> none;
    return view.processes != nullptr ? *view.processes : none;
}

class TreeDrawer {
public:
    TreeDrawer(const std::vector<Process>& processes, PsTree& tree) : tree_(tree)
    {
        for (const Process& process : processes) {
            pids_.insert(process.pid);
            children_[process.ppid].push_back(&process);
        }
        for (auto& [ppid, kids] : children_)
            std::stable_sort(kids.begin(), kids.end(), by_pid);
        cap_ = 4 * processes.size() + 16;
    }

    static bool by_pid(const Process* a, const Process* b) { return a->pid < b->pid; }

    bool is_root(const Process& process) const
    {
        return process.ppid == process.pid || pids_.count(process.ppid) == 0;
    }

    void draw(const Process& node, const std::string& prefix, bool last, std::uint32_t depth)
    {
        if (depth > kMaxTreeDepth)
            return;
        if (tree_.lines.size() >= cap_) {
            tree_.cut = true;
            return;
        }
        tree_.lines.push_back(PsTreeLine{prefix, last, depth, node.pid, node.comm});
        const auto found = children_.find(node.pid);
        if (found == children_.end())
            return;
        path_.push_back(node.pid);
        std::vector<const Process*> kids;
        for (const Process* kid : found->second)
            if (kid != &node && std::find(path_.begin(), path_.end(), kid->pid) == path_.end())
                kids.push_back(kid);
        const std::string inner = prefix + (last ? "    " : "|   ");
        for (std::size_t i = 0; i < kids.size(); ++i)
            draw(*kids[i], inner, i + 1 == kids.size(), depth + 1);
        path_.pop_back();
    }

private:
    PsTree& tree_;
    std::unordered_set<std::uint32_t> pids_;
    std::unordered_map<std::uint32_t, std::vector<const Process*>> children_;
    std::vector<std::uint32_t> path_; // pids from the root down to the node drawn
    std::size_t cap_ = 0;
};

} // namespace

std::string printable_cmdline(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return bracketed(process);
    std::string raw;
    try {
        raw = gen_cmdline(view, process);
    } catch (...) {
        return bracketed(process);
    }
    if (raw.empty())
        return bracketed(process);
    return shown_name(cmdline_one_line(raw));
}

std::vector<PsRecord> collect_ps_records(const KernelView& view, bool with_vsz)
{
    std::vector<PsRecord> records;
    const auto& processes = listed(view);
    records.reserve(processes.size());
    for (const Process& process : processes) {
        PsRecord record;
        record.pid = process.pid;
        record.ppid = process.ppid;
        record.tgid = process.tgid;
        record.uid = process.uid;
        record.gid = process.gid;
        record.comm = process.comm;
        record.cmdline = printable_cmdline(view, process);
        record.kernel_thread = process.mm == 0;
        if (with_vsz)
            record.vsz_kb = vsz_kb(view, process, record.vsz_walk);
        records.push_back(std::move(record));
    }
    return records;
}

PsTree build_pstree(const std::vector<Process>& processes)
{
    PsTree tree;
    tree.processes = processes.size();
    TreeDrawer drawer(processes, tree);
    std::vector<const Process*> roots;
    for (const Process& process : processes)
        if (drawer.is_root(process))
            roots.push_back(&process);
    std::stable_sort(roots.begin(), roots.end(), TreeDrawer::by_pid);
    tree.roots = roots.size();
    for (std::size_t i = 0; i < roots.size(); ++i)
        drawer.draw(*roots[i], "", i + 1 == roots.size(), 0);
    return tree;
}

std::string format_pslist(const KernelView& view)
{
    const std::vector<PsRecord> records = collect_ps_records(view, false);
    fmt::memory_buffer out;
    out.reserve(64 * 1024);
    auto to = std::back_inserter(out);
    fmt::format_to(to,
                   "# /sys/processes/pslist.txt — flat `ps -ef`-style listing\n"
                   "# Walks init_task.tasks (the same source as /proc/<pid>-<comm>/).\n"
                   "# Only thread-group leaders (pid == tgid) appear here; per-thread\n"
                   "# enumeration is on the roadmap.\n"
                   "#\n"
                   "# Total: {} processes\n"
                   "{}"
                   "#\n"
                   "# {:>6} {:>6} {:>6} {:>6}  {:<16}  CMD\n"
                   "# {:->6} {:->6} {:->6} {:->6}  {:-<16}  {:->24}\n",
                   records.size(), task_list_partial_line(view), "PID", "PPID", "TGID", "UID", "COMM", "", "", "",
                   "", "", "");
    for (const PsRecord& r : records)
        fmt::format_to(to, "{:>8} {:>6} {:>6} {:>6}  {:<16}  {}\n", r.pid, r.ppid, r.tgid, r.uid, r.comm, r.cmdline);
    return fmt::to_string(out);
}

std::string format_psaux(const KernelView& view)
{
    const std::vector<PsRecord> records = collect_ps_records(view, true);
    // One record per listed process, in list order.
    AreaCoverage coverage;
    const auto& processes = listed(view);
    for (std::size_t i = 0; i < records.size() && i < processes.size(); ++i)
        coverage.add(processes[i], records[i].vsz_walk);
    fmt::memory_buffer out;
    out.reserve(64 * 1024);
    auto to = std::back_inserter(out);
    fmt::format_to(to,
                   "# /sys/processes/psaux.txt — `ps aux`-style with VSZ + cmdline\n"
                   "# %CPU and %MEM aren't snapshot-derivable; shown as `-`.\n"
                   "#\n"
                   "# Total: {} processes\n"
                   "{}"
                   "#\n"
                   "# {:>6} {:>6}  {:>5}  {:>11}  {:<16}  {:<16}  CMD\n"
                   "# {:->6} {:->6}  {:->5}  {:->11}  {:-<16}  {:-<16}  ----\n",
                   records.size(), task_list_partial_line(view), "PID", "PPID", "UID", "VSZ_KB", "COMM", "USER", "", "",
                   "", "", "", "");
    for (const PsRecord& r : records)
        fmt::format_to(to, "{:>8} {:>6}  {:>5}  {:>11}  {:<16}  {:<16}  {}\n", r.pid, r.ppid, r.uid, vsz_cell(r),
                       r.comm, fmt::format("uid={}", r.uid), r.cmdline);
    // A VSZ marked '?' counts only the areas reached; the lines say whose and why.
    if (const std::string partial = coverage.partial_line(); !partial.empty())
        return fmt::to_string(out) + "; a VSZ_KB ending in '?' counts only the memory areas that could be read\n" +
               partial;
    return fmt::to_string(out);
}

std::string format_pstree(const KernelView& view)
{
    const PsTree tree = build_pstree(listed(view));
    fmt::memory_buffer out;
    out.reserve(64 * 1024);
    auto to = std::back_inserter(out);
    fmt::format_to(to,
                   "# /sys/processes/pstree.txt — process tree by ppid\n"
                   "# Drawn with ASCII connectors (+--, \\--, |) so the output stays\n"
                   "# readable in classic cmd.exe and copy-pastes cleanly.\n"
                   "# Roots = pid 0/1/2 + any process whose ppid isn't in the listing.\n"
                   "#\n"
                   "# Total: {} processes, {} root(s)\n"
                   "{}"
                   "#\n",
                   tree.processes, tree.roots, task_list_partial_line(view));
    for (const PsTreeLine& line : tree.lines)
        fmt::format_to(to, "{}{}{} {}\n", line.prefix, line.last ? "\\-- " : "+-- ", line.pid, line.comm);
    if (tree.cut)
        fmt::format_to(to, "# (tree cut at {} lines: pids repeat in the listing)\n", tree.lines.size());
    return fmt::to_string(out);
}

} // namespace orvik::linux
