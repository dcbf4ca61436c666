#include "linux/process/task_files.hpp"

#include "memory/kva_reader.hpp"
#include "linux/process/task_cputime.hpp"
#include "linux/process/task_state.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kPageSize = 4096;

// Reads fields of one structure in a fixed order: a field the ISF lacks
// reads as 0, and so does every field asked for after it.
class FieldGroup {
public:
    FieldGroup(const KernelView& view, const char* type, std::uint64_t base) : object_(view, type, base) {}

    std::uint64_t u64(const char* field)
    {
        if (broken_)
            return 0;
        const KRead<std::uint64_t> value = object_.u64(field);
        if (value.layout_missing()) {
            broken_ = true;
            return 0;
        }
        return value.value_or(0);
    }

private:
    KernelObject object_;
    bool broken_ = false;
};

// Offset of the task's state word: __state, or state on kernels before 5.14.
std::optional<std::uint64_t> state_offset(const IsfSymbols& isf)
{
    if (auto offset = isf.field_offset_opt("task_struct", "__state"))
        return offset;
    return isf.field_offset_opt("task_struct", "state");
}

// The reported state index of the task, or empty when the ISF has no state field.
std::optional<unsigned> read_state_index(const KernelView& view, std::uint64_t task)
{
    const IsfSymbols& isf = *view.symbols;
    const auto offset = state_offset(isf);
    if (!offset)
        return std::nullopt;
    const std::uint32_t state = kva_read_u32(view, task + *offset).value_or(0);
    std::uint32_t exit_state = 0;
    if (const auto exit_offset = isf.field_offset_opt("task_struct", "exit_state"))
        exit_state = kva_read_u32(view, task + *exit_offset).value_or(0);
    return task_state_index(state, exit_state);
}

// Resident pages of an mm by kind, as the kernel's counters hold them:
// file, anonymous, swap entries, shared memory. Negative counts read as 0.
struct RssCounters {
    std::uint64_t file = 0;
    std::uint64_t anon = 0;
    std::uint64_t shmem = 0;
    std::uint64_t resident() const { return file + anon + shmem; }
};

RssCounters read_rss(const KernelView& view,
                     std::uint64_t mm)
{
    const IsfSymbols& isf = *view.symbols;
    RssCounters rss;
    const auto rss_stat = isf.field_offset_opt("mm_struct", "rss_stat");
    if (!rss_stat)
        return rss;
    // Up to 6.1: struct mm_rss_stat { atomic_long_t count[4]; }. Later: an
    // array of four percpu_counter whose `count` holds the folded value.
    std::uint64_t first = 0;
    std::uint64_t stride = 8;
    if (const auto count = isf.field_offset_opt("mm_rss_stat", "count")) {
        first = *rss_stat + *count;
    } else if (const auto counter = isf.field_offset_opt("percpu_counter", "count")) {
        first = *rss_stat + *counter;
        stride = isf.type_size("percpu_counter");
    } else {
        return rss;
    }
    const auto counter_at = [&](unsigned index) -> std::uint64_t {
        const auto value = kva_read_u64(view, mm + first + stride * index).value_or(0);
        return static_cast<std::int64_t>(value) < 0 ? 0 : value;
    };
    rss.file = counter_at(0);
    rss.anon = counter_at(1);
    rss.shmem = counter_at(3);
    return rss;
}

} // namespace

std::string gen_comm(const Process& process)
{
    return process.comm + "\n";
}

std::string gen_status(const KernelView& view, const Process& process)
{
    const IsfSymbols& isf = *view.symbols;
    const std::uint64_t task = process.task_va;
    const char* state_name = task_state_name(read_state_index(view, task).value_or(0));

    std::uint32_t umask = 0;
    if (const auto fs_offset = isf.field_offset_opt("task_struct", "fs")) {
        const std::uint64_t fs = kva_read_u64(view, task + *fs_offset).value_or(0);
        const auto umask_offset = isf.field_offset_opt("fs_struct", "umask");
        if (fs != 0 && umask_offset)
            umask = kva_read_u32(view, fs + *umask_offset).value_or(0);
    }

    // The ids /proc shows are those of the task's real (objective) credentials.
    const std::uint64_t cred_offset = isf.field_offset("task_struct", "cred");
    const std::uint64_t real_cred_offset = isf.field_offset_opt("task_struct", "real_cred").value_or(cred_offset);
    const std::uint64_t cred = kva_read_u64(view, task + real_cred_offset).value_or(0);

    std::uint32_t euid = process.uid, suid = process.uid, fsuid = process.uid;
    std::uint32_t egid = process.gid, sgid = process.gid, fsgid = process.gid;
    if (cred != 0) {
        const auto id = [&](const char* field, std::uint32_t fallback) {
            return kva_read_u32(view, cred + isf.field_offset("cred", field)).value_or(fallback);
        };
        euid = id("euid", euid);
        suid = id("suid", suid);
        fsuid = id("fsuid", fsuid);
        egid = id("egid", egid);
        sgid = id("sgid", sgid);
        fsgid = id("fsgid", fsgid);
    }

    return fmt::format("Name:\t{}\nUmask:\t{:04o}\nState:\t{}\nTgid:\t{}\nPid:\t{}\nPPid:\t{}\n"
                                "TracerPid:\t0\nUid:\t{}\t{}\t{}\t{}\nGid:\t{}\t{}\t{}\t{}\n",
                                process.comm, umask, state_name, process.tgid, process.pid, process.ppid,
                                process.uid, euid, suid, fsuid, process.gid, egid, sgid, fsgid);
}

std::string gen_stat(const KernelView& view, const Process& process)
{
    const IsfSymbols& isf = *view.symbols;
    const std::uint64_t task = process.task_va;
    const auto state = read_state_index(view, task);
    const char state_letter = state ? task_state_letter(*state) : '?';

    std::uint64_t total_vm = 0, rss = 0, start_code = 0, end_code = 0, start_stack = 0;
    std::uint64_t arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
    std::uint64_t start_data = 0, end_data = 0, start_brk = 0;
    if (process.mm != 0) {
        FieldGroup mm(view, "mm_struct", process.mm);
        total_vm = mm.u64("total_vm");
        start_code = mm.u64("start_code");
        end_code = mm.u64("end_code");
        start_stack = mm.u64("start_stack");
        arg_start = mm.u64("arg_start");
        arg_end = mm.u64("arg_end");
        env_start = mm.u64("env_start");
        env_end = mm.u64("env_end");
        start_data = mm.u64("start_data");
        end_data = mm.u64("end_data");
        start_brk = mm.u64("start_brk");
        rss = read_rss(view, process.mm).resident();
    }

    // Start time since boot (suspend included, as /proc counts it).
    std::uint64_t start_ns = 0;
    if (const auto offset = isf.field_offset_opt("task_struct", "start_boottime"))
        start_ns = kva_read_u64(view, task + *offset).value_or(0);
    else if (const auto fallback = isf.field_offset_opt("task_struct", "start_time"))
        start_ns = kva_read_u64(view, task + *fallback).value_or(0);

    std::uint64_t utime_ns = 0, stime_ns = 0;
    if (const auto group = read_group_cputime(view, task)) {
        utime_ns = group->utime_ns;
        stime_ns = group->stime_ns;
    } else {
        FieldGroup times(view, "task_struct", task);
        utime_ns = times.u64("utime");
        stime_ns = times.u64("stime");
    }

    std::uint64_t threads = 1;
    const auto signal_offset = isf.field_offset_opt("task_struct", "signal");
    const auto nr_threads_offset = isf.field_offset_opt("signal_struct", "nr_threads");
    if (signal_offset && nr_threads_offset) {
        const std::uint64_t signal = kva_read_u64(view, task + *signal_offset).value_or(0);
        if (signal != 0) {
            const std::uint32_t count = kva_read_u32(view, signal + *nr_threads_offset).value_or(0);
            if (count > 0 && count <= kMaxGroupThreads)
                threads = count;
        }
    }

    return fmt::format(
        "{} ({}) {} {} 0 0 0 0 0 0 0 0 0 {} {} 0 0 20 0 {} 0 {} {} {} 0 {} {} {} "
        "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 {} {} {} {} {} {} {} 0\n",
        process.pid, process.comm, state_letter, process.ppid, nsec_to_clock_ticks(utime_ns),
        nsec_to_clock_ticks(stime_ns), threads, nsec_to_clock_ticks(start_ns), total_vm * kPageSize, rss,
        start_code, end_code, start_stack, start_data, end_data, start_brk, arg_start, arg_end, env_start,
        env_end);
}

std::string gen_statm(const KernelView& view, const Process& process)
{
    const IsfSymbols& isf = *view.symbols;
    if (process.mm == 0)
        return "0 0 0 0 0 0 0\n";
    const auto field = [&](const char* name) -> std::uint64_t {
        const auto offset = isf.field_offset_opt("mm_struct", name);
        return offset ? kva_read_u64(view, process.mm + *offset).value_or(0) : 0;
    };
    const std::uint64_t total_vm = field("total_vm");
    const std::uint64_t start_code = field("start_code");
    const std::uint64_t end_code = field("end_code");
    const std::uint64_t data = field("data_vm") + field("stack_vm");
    const RssCounters rss = read_rss(view, process.mm);

    const std::uint64_t text_end = (end_code + kPageSize - 1) & ~(kPageSize - 1);
    const std::uint64_t text_start = start_code & ~(kPageSize - 1);
    const std::uint64_t text = text_end > text_start ? (text_end - text_start) / kPageSize : 0;

    return fmt::format("{} {} {} {} 0 {} 0\n", total_vm, rss.resident(), rss.file + rss.shmem, text,
                                data);
}

} // namespace orvik::linux
