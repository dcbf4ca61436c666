#include "linux/process/task_cputime.hpp"

#include "base/list_walk.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"


namespace orvik::linux {

namespace {

struct CputimeOffsets {
    std::uint64_t task_signal, task_utime, task_stime, task_se, task_thread_node;
    std::uint64_t se_sum_exec_runtime;
    std::uint64_t sig_utime, sig_stime, sig_sum_sched_runtime, sig_prev_cputime, sig_thread_head;
    std::uint64_t prev_utime, prev_stime;
};

std::optional<CputimeOffsets> get_offsets(const KernelView& view)
{
    const auto f = [&](const char* type, const char* field) { return offset_of(view, type, field); };
    const auto task_signal = f("task_struct", "signal");
    const auto task_utime = f("task_struct", "utime");
    const auto task_stime = f("task_struct", "stime");
    const auto task_se = f("task_struct", "se");
    const auto task_thread_node = f("task_struct", "thread_node");
    const auto se_runtime = f("sched_entity", "sum_exec_runtime");
    const auto sig_utime = f("signal_struct", "utime");
    const auto sig_stime = f("signal_struct", "stime");
    const auto sig_runtime = f("signal_struct", "sum_sched_runtime");
    const auto sig_prev = f("signal_struct", "prev_cputime");
    const auto sig_head = f("signal_struct", "thread_head");
    const auto prev_utime = f("prev_cputime", "utime");
    const auto prev_stime = f("prev_cputime", "stime");
    if (!task_signal || !task_utime || !task_stime || !task_se || !task_thread_node || !se_runtime ||
        !sig_utime || !sig_stime || !sig_runtime || !sig_prev || !sig_head || !prev_utime || !prev_stime)
        return std::nullopt;
    return CputimeOffsets{*task_signal, *task_utime, *task_stime, *task_se,   *task_thread_node,
                          *se_runtime,  *sig_utime,  *sig_stime,  *sig_runtime, *sig_prev,
                          *sig_head,    *prev_utime, *prev_stime};
}

} // namespace

GroupCputime adjust_cputime(std::uint64_t utime, std::uint64_t stime, std::uint64_t rtime,
                            std::uint64_t prev_utime, std::uint64_t prev_stime)
{
    // The previous report already covers the runtime: it stands.
    if (prev_stime + prev_utime >= rtime)
        return {prev_utime, prev_stime};
    std::uint64_t st;
    if (stime == 0) {
        st = 0;
    } else if (utime == 0) {
        st = rtime;
    } else {
        const unsigned __int128 scaled =
            static_cast<unsigned __int128>(stime) * rtime / (static_cast<unsigned __int128>(stime) + utime);
        st = scaled > rtime ? rtime : static_cast<std::uint64_t>(scaled);
    }
    if (st < prev_stime)
        st = prev_stime;
    std::uint64_t ut = rtime - st;
    if (ut < prev_utime) {
        ut = prev_utime;
        st = rtime - ut;
    }
    return {ut, st};
}

std::optional<GroupCputime> read_group_cputime(const KernelView& view, std::uint64_t task_va)
{
    const auto off = get_offsets(view);
    if (!off || task_va == 0)
        return std::nullopt;
    const auto signal = kva_read_u64(view, task_va + off->task_signal);
    if (!signal || *signal == 0)
        return std::nullopt;
    const auto u64_at = [&](std::uint64_t va) { return kva_read_u64(view, va); };
    const auto sig_utime = u64_at(*signal + off->sig_utime);
    const auto sig_stime = u64_at(*signal + off->sig_stime);
    const auto sig_runtime = u64_at(*signal + off->sig_sum_sched_runtime);
    const auto prev_utime = u64_at(*signal + off->sig_prev_cputime + off->prev_utime);
    const auto prev_stime = u64_at(*signal + off->sig_prev_cputime + off->prev_stime);
    if (!sig_utime || !sig_stime || !sig_runtime || !prev_utime || !prev_stime)
        return std::nullopt;

    std::uint64_t utime = *sig_utime;
    std::uint64_t stime = *sig_stime;
    std::uint64_t rtime = *sig_runtime;

    // The live threads hang on signal->thread_head through task->thread_node.
    const std::uint64_t head = *signal + off->sig_thread_head;
    orvik::WalkOptions options;
    options.cap = kMaxGroupThreads;
    const orvik::WalkResult walk = orvik::walk_list(
        head, u64_at,
        [&](std::uint64_t node) {
            const std::uint64_t task = node - off->task_thread_node;
            utime += u64_at(task + off->task_utime).value_or(0);
            stime += u64_at(task + off->task_stime).value_or(0);
            rtime += u64_at(task + off->task_se + off->se_sum_exec_runtime).value_or(0);
            return orvik::WalkStep::Continue;
        },
        options);
    const std::uint64_t threads = walk.visited;
    if (threads == 0)
        return std::nullopt;
    return adjust_cputime(utime, stime, rtime, *prev_utime, *prev_stime);
}

} // namespace orvik::linux
