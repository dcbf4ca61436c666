// The commands that print a report of the Engine: overview, list, tree, dmesg.
#include "app/commands.hpp"

#include "app/stdout_writer.hpp"
#include "app/terminal_style.hpp"
#include "linux/system/dmesg.hpp"
#include "symbols/task_list_coverage.hpp"
#include "vfs/engine.hpp"
#include "vfs/file_tables.hpp"

#include <cstdio>
#include <string>

namespace orvik::cli {

namespace {

const fmt::text_style kTitle = fmt::fg(fmt::rgb(0, 255, 255)) | fmt::emphasis::bold;
const fmt::text_style kCount = fmt::fg(fmt::rgb(0, 255, 127));
const fmt::text_style kHintCommand = fmt::fg(fmt::rgb(0, 255, 127)) | fmt::emphasis::bold;
const fmt::text_style kHintText = fmt::fg(fmt::rgb(128, 128, 128));
const fmt::text_style kHeader = fmt::fg(fmt::rgb(0, 255, 255)) | fmt::emphasis::bold;
const fmt::text_style kGrey = fmt::fg(fmt::rgb(128, 128, 128));

void print_tree(const vfs::NodePtr& node, const std::string& prefix)
{
    const bool dir = node->kind == vfs::NodeKind::Directory;
    fmt::print("{}{}{}\n", prefix, dir ? "[DIR] " : "      ", node->name);
    if (!dir)
        return;
    const std::string child_prefix = prefix + "  ";
    for (const vfs::DirEntry& entry : node->list())
        print_tree(entry.node, child_prefix);
}

} // namespace

int run_overview(const Engine& engine)
{
    fmt::print("\n");
    print_styled(kTitle, "Tarvelin 1.2");
    fmt::print("  —  ");
    print_styled(kCount, "{}", engine.processes.size());
    if (!engine.processes.empty() && engine.task_list_status.met) {
        // Damaged, but every task was reached: the listing is whole, the
        // list it came from is not.
        fmt::print(" processes, filesystem reconstructed; the task list is partial: {}.\n",
                   "one of its links is broken, every task was reached by walking it from both ends");
        fmt::print("  Task list: {}\n\n", engine.task_list_status.problem);
    } else if (engine.processes.empty() || !engine.task_list_status.problem.empty()) {
        // Not a healthy dump: say so instead of the usual summary.
        fmt::print(" processes: the dump could not be read as a healthy image.\n");
        fmt::print("  Task list: {}\n\n", engine.processes.empty() && engine.task_list_status.problem.empty()
                                              ? std::string("no process was found")
                                              : engine.task_list_status.problem);
    } else {
        fmt::print(" processes, filesystem reconstructed.\n\n");
    }
    static constexpr const char* kHints[][2] = {
        {"mount /mnt/dump", "browse the whole image as a drive"},
        {"cat /sys/vavuvero/vavuvero.txt", "one-shot kernel-compromise triage"},
        {"list", "full process table"},
        {"tree", "the entire VFS tree"},
        {"-h", "all commands and options"},
    };
    for (const auto& hint : kHints) {
        fmt::print("  ");
        print_styled(kHintCommand, "{:<34}", hint[0]);
        print_styled(kHintText, "{}\n", hint[1]);
    }
    fmt::print("\n");
    return 0;
}

int run_list(const Engine& engine)
{
    print_styled(kHeader, "\n{:>6}  {:>6}  {:>6}  {:>6}  {:>6}  {}\n", "PID", "TGID", "PPID", "UID", "GID",
                 "COMM");
    print_styled(kGrey, "{:->60}\n", "");
    for (const linux::Process& p : engine.processes) {
        if (p.pid == 2 || p.ppid == 2)
            print_styled(kGrey, "{:>6}  {:>6}  {:>6}  {:>6}  {:>6}  {}\n", p.pid, p.tgid, p.ppid, p.uid, p.gid,
                         p.comm);
        else
            fmt::print("{:>6}  {:>6}  {:>6}  {:>6}  {:>6}  {}\n", p.pid, p.tgid, p.ppid, p.uid, p.gid, p.comm);
    }
    print_styled(kGrey, "\nTotal: {} processes\n", engine.processes.size());
    // "; partial: ..." when the task list did not close (even when every
    // task was reached), "; not checked: ..." when no task was reached.
    fmt::print("{}", linux::task_list_coverage_line(engine.view()));
    return 0;
}

int run_tree(const Engine& engine)
{
    if (engine.root)
        print_tree(engine.root, "");
    return 0;
}

int run_dmesg(const Engine& engine)
{
    // The same generator as /sys/dmesg, found in the system files' table.
    std::string text;
    for (const linux::SystemFile& file : vfs::all_system_files())
        if (file.path == "sys/dmesg")
            text = file.generate(engine.view());
    write_stdout(text.data(), text.size());
    flush_stdout();
    // Only diagnostics ("; kernel log not read: ..."): the log was not read.
    return linux::kernel_log_has_records(text) ? 0 : 1;
}

} // namespace orvik::cli
