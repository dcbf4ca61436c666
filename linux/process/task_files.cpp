#include "linux/process/task_files.hpp"

#include "linux/process/mm_counters.hpp"
#include "linux/process/task_stat.hpp"
#include "linux/process/task_state.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <string>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kPageSize = 4096;

} // namespace

std::string gen_comm(const Process& process)
{
    return process.comm + "\n";
}

std::string gen_status(const KernelView& view, const Process& process)
{
    const KernelObject task(view, "task_struct", process.task_va);
    const char* state_name = task_state_name(read_task_state_index(view, process.task_va).value_or(0));

    std::uint32_t umask = 0;
    const KRead<std::uint64_t> fs = task.u64("fs");
    if (!fs.layout_missing()) {
        const KernelObject fs_struct(view, "fs_struct", fs.value_or(0));
        if (fs.value_or(0) != 0)
            umask = fs_struct.u32("umask").value_or(0);
    }

    // The ids /proc shows are those of the task's real (objective) credentials.
    require_members(view, {{"task_struct", "cred"}});
    KRead<std::uint64_t> cred = task.u64("real_cred");
    if (cred.layout_missing())
        cred = task.u64("cred");

    std::uint32_t euid = process.uid, suid = process.uid, fsuid = process.uid;
    std::uint32_t egid = process.gid, sgid = process.gid, fsgid = process.gid;
    if (cred.value_or(0) != 0) {
        require_members(view, {{"cred", "euid"}, {"cred", "suid"}, {"cred", "fsuid"},
                               {"cred", "egid"}, {"cred", "sgid"}, {"cred", "fsgid"}});
        const KernelObject ids(view, "cred", *cred);
        euid = ids.u32("euid").value_or(euid);
        suid = ids.u32("suid").value_or(suid);
        fsuid = ids.u32("fsuid").value_or(fsuid);
        egid = ids.u32("egid").value_or(egid);
        sgid = ids.u32("sgid").value_or(sgid);
        fsgid = ids.u32("fsgid").value_or(fsgid);
    }

    return fmt::format("Name:\t{}\nUmask:\t{:04o}\nState:\t{}\nTgid:\t{}\nPid:\t{}\nPPid:\t{}\n"
                       "TracerPid:\t0\nUid:\t{}\t{}\t{}\t{}\nGid:\t{}\t{}\t{}\t{}\n",
                       process.comm, umask, state_name, process.tgid, process.pid, process.ppid, process.uid, euid,
                       suid, fsuid, process.gid, egid, sgid, fsgid);
}

std::string gen_stat(const KernelView& view, const Process& process)
{
    return format_task_stat(collect_task_stat(view, process));
}

std::string gen_statm(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return "0 0 0 0 0 0 0\n";
    const KernelObject mm(view, "mm_struct", process.mm);
    const auto field = [&](const char* name) -> std::uint64_t { return mm.u64(name).value_or(0); };
    const std::uint64_t total_vm = field("total_vm");
    const std::uint64_t start_code = field("start_code");
    const std::uint64_t end_code = field("end_code");
    const std::uint64_t data = field("data_vm") + field("stack_vm");
    const RssCounters rss = read_rss_counters(view, process.mm);

    const std::uint64_t text_end = (end_code + kPageSize - 1) & ~(kPageSize - 1);
    const std::uint64_t text_start = start_code & ~(kPageSize - 1);
    const std::uint64_t text = text_end > text_start ? (text_end - text_start) / kPageSize : 0;

    return fmt::format("{} {} {} {} 0 {} 0\n", total_vm, rss.resident(), rss.file + rss.shmem, text, data);
}

} // namespace orvik::linux
