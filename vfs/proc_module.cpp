#include "vfs/proc_module.hpp"

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "linux/isf_mismatch_mark.hpp"
#include "linux/process/elf_core_stream.hpp"
#include "linux/process/process_dir_name.hpp"
#include "linux/process/vma.hpp"
#include "memory/paging.hpp"
#include "vfs/engine.hpp"
#include "vfs/file_tables.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <utility>

namespace orvik::vfs {

namespace {

constexpr FileCost kNormal{1, 0, 0};

// The stream behind proc.dmp. The core stream keeps a reference to the page
// table it reads through, so both live here together; the stream (declared
// last) goes first.
class CoreFileHolder : public StreamReader {
public:
    CoreFileHolder(std::shared_ptr<x86_64::PageTable> table, const linux::Process& process,
                   std::vector<linux::Vma> areas)
        : table_(std::move(table)), stream_(std::make_shared<linux::ElfCoreStream>(*table_, process, std::move(areas)))
    {
    }

    std::uint64_t size() const override { return stream_->size(); }
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override
    {
        return stream_->read(offset, buffer, length);
    }

private:
    std::shared_ptr<x86_64::PageTable> table_;
    std::shared_ptr<linux::ElfCoreStream> stream_;
};

// The core file of a process with an mm, planned now, or why there is none.
struct CoreFilePlan {
    std::shared_ptr<StreamReader> stream;
    std::string why_none; // the one-line text shown instead; empty when there is a stream
};

CoreFilePlan plan_core_file(const Engine& engine, const linux::Process& process)
{
    const linux::KernelView view = engine.view();
    const std::uint64_t root = linux::resolve_user_pgd(view, process);
    if (root == 0)
        return {nullptr, fmt::format("; PID {} ({}): user PGD unavailable\n", process.pid, process.comm)};
    linux::AreaList list = linux::list_areas(view, process);
    if (list.areas.empty()) {
        // No area reached: say what the walk met rather than blame the page table.
        const std::string why = !list.walk.unlisted.empty()
                                    ? fmt::format("its memory areas could not be listed: {}", list.walk.unlisted)
                                    : fmt::format("its memory-area tree could not be walked: {}", list.walk.damaged);
        return {nullptr, fmt::format("; PID {} ({}): no core file: {}\n", process.pid, process.comm, why)};
    }
    if (!list.walk.damaged.empty() || list.walk.capped)
        log::warn("proc: PID {} ({}): the core file holds only the memory areas reached: {}", process.pid,
                  linux::safe_process_name(process.comm),
                  list.walk.damaged.empty() ? std::string("cut at the area cap") : list.walk.damaged);
    auto table = std::make_shared<x86_64::PageTable>(x86_64::PageTable{engine.layer.get(), root});
    return {std::make_shared<CoreFileHolder>(std::move(table), process, std::move(list.areas)), {}};
}

void add_core_file(DirNode& dir, const Engine& engine, const linux::Process& p)
{
    // Memory areas read through layouts that do not fit the dump: no core.
    if (std::string mark = linux::isf_mismatch_file(engine.view(), "proc.dmp"); !mark.empty()) {
        dir.add(std::make_shared<LazyFileNode>("proc.dmp", [mark] { return to_bytes(mark); }, kNormal));
        return;
    }
    std::string text = fmt::format("; kernel thread PID {} ({}) has no user memory\n", p.pid, p.comm);
    if (p.mm != 0) {
        text = fmt::format("; PID {} ({}): user PGD unavailable\n", p.pid, p.comm);
        // A damaged process must not end start-up: its memory set-up may
        // throw (a dump region that cannot be decoded, a record the readers
        // refuse), and then only its core file is unavailable.
        try {
            CoreFilePlan plan = plan_core_file(engine, p);
            if (plan.stream) {
                dir.add(std::make_shared<StreamFileNode>("proc.dmp", std::move(plan.stream)));
                return;
            }
            text = std::move(plan.why_none);
        } catch (const std::exception& e) {
            // The name goes to a terminal: only its safe form.
            log::warn("proc: PID {} ({}): memory set-up failed, core file unavailable: {}", p.pid,
                      linux::safe_process_name(p.comm), e.what());
            text = fmt::format("; PID {} ({}): no core file: its memory set-up failed: {}\n", p.pid, p.comm,
                               e.what());
        }
    }
    dir.add(std::make_shared<LazyFileNode>("proc.dmp", [text] { return to_bytes(text); }, kNormal));
}

std::shared_ptr<DirNode> build_process_dir(const Engine& engine, const linux::Process& process, std::string name)
{
    auto dir = std::make_shared<DirNode>(std::move(name));
    add_process_files(*dir, engine, process);
    add_core_file(*dir, engine, process);
    return dir;
}

// The note in the directory of a task whose plain name an earlier task has.
std::string shared_name_note(const linux::Process& process, const std::string& plain, const std::string& given)
{
    return fmt::format("This task (pid {}, name {}, task_struct at {:#x}) has the same directory name as an "
                       "earlier task on the task list: /proc/{} is that task's, and this one is /proc/{}.\n"
                       "Two tasks on one list with the same pid and name mean a damaged or tampered task list "
                       "(or two names that differ only in bytes a file name cannot hold); compare "
                       "/sys/processes/pslist.txt and the physical scan in /sys/vavuvero.\n",
                       process.pid, process.comm, process.task_va, plain, given);
}

// The note in the directory of a task whose ids the kernel never hands out.
std::string odd_ids_note(const linux::Process& process)
{
    return fmt::format("This task (pid {}, tgid {}, name {}, task_struct at {:#x}) is on the kernel's task list, "
                       "but its ids lie outside those the kernel hands out to a task (1 to {}; the idle tasks "
                       "with pid 0 are not on the list). It is shown under the pid it holds.\n"
                       "An id like this means a damaged or tampered task: compare /sys/processes/pslist.txt and "
                       "the physical scan in /sys/vavuvero.\n",
                       process.pid, process.tgid, process.comm, process.task_va, linux::kTaskIdMax);
}

// /proc/PARTIAL.txt: why the folders are not known to be every task (a
// walk of the task list that did not come back to init_task, even when the
// walk back from it reached every task); empty otherwise.
std::string task_list_note(const linux::KernelView& view)
{
    const std::string line = linux::task_list_partial_line(view);
    if (line.empty())
        return {};
    return line + "/proc holds one folder per task the walk of the kernel's task list (init_task.tasks) reached; "
                  "the same list is in /sys/processes/pslist.txt, and the physical scan for tasks in "
                  "/sys/vavuvero/psscan.txt.\n";
}

} // namespace

std::string proc_dir_name(const linux::Process& process) { return linux::process_dir_name(process); }

std::shared_ptr<DirNode> build_proc_tree(const Engine& engine)
{
    std::shared_ptr<DirNode> proc = build_proc_tree(engine, engine.processes);
    if (std::string note = task_list_note(engine.view()); !note.empty()) {
        auto bytes = std::make_shared<const Bytes>(to_bytes(note));
        proc->add(std::make_shared<LazyFileNode>("PARTIAL.txt", [bytes] { return *bytes; }, kNormal));
    }
    return proc;
}

std::shared_ptr<DirNode> build_proc_tree(const Engine& engine, const std::vector<linux::Process>& processes)
{
    auto proc = std::make_shared<DirNode>("proc");
    const std::vector<std::string> names = linux::process_dir_names(processes);
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const linux::Process& process = processes[i];
        auto dir = build_process_dir(engine, process, names[i]);
        const std::string plain = linux::process_dir_name(process);
        if (names[i] != plain) {
            log::warn("/proc: pid {} ({}, task {:#x}) has the directory name of an earlier task; shown as {}",
                      process.pid, process.comm, process.task_va, names[i]);
            auto note = std::make_shared<const std::string>(shared_name_note(process, plain, names[i]));
            dir->add(std::make_shared<LazyFileNode>("same_name.txt", [note] { return to_bytes(*note); }, kNormal));
        }
        if (!linux::task_ids_in_range(process)) {
            auto note = std::make_shared<const std::string>(odd_ids_note(process));
            dir->add(std::make_shared<LazyFileNode>("odd_pid.txt", [note] { return to_bytes(*note); }, kNormal));
        }
        proc->add(std::move(dir));
    }
    return proc;
}

} // namespace orvik::vfs
