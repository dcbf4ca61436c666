#include "tests/support/task_dresser.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "tests/support/task_words.hpp"
#include "tests/test_formats_support.hpp" // le32, le64

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace tarvelin::test {

using namespace orvik::linux;
using namespace task_words;

std::vector<Patch>& operator+=(std::vector<Patch>& out, const std::vector<Patch>& more)
{
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

std::uint64_t task_field(const KernelView& view, const char* member) { return isf_offset(view, "task_struct", member); }

std::uint64_t Dresser::task(const char* member) const { return task_field(view, member); }
Patch Dresser::u32_at(std::uint64_t va, std::uint32_t value) const { return {pa_of(view, va), le32(value)}; }
Patch Dresser::u64_to(std::uint64_t va, std::uint64_t value) const { return {pa_of(view, va), le64(value)}; }

std::vector<Patch> Dresser::unlink(std::uint64_t link) const
{
    const std::uint64_t next = u64_at(view, link), prev = u64_at(view, link + 8);
    return {u64_to(prev, next), u64_to(next + 8, prev)};
}

Patch Dresser::self_linked(std::uint64_t link) const { return {pa_of(view, link), le64(link) + le64(link)}; }

std::vector<Patch> Dresser::list_del(std::uint64_t link) const
{
    const std::uint64_t next = u64_at(view, link);
    const std::uint64_t prev = u64_at(view, link + 8);
    if (next == kListPoison1 || prev == kListPoison2)
        return {};
    return {{pa_of(view, prev), le64(next)},
            {pa_of(view, next + 8), le64(prev)},
            {pa_of(view, link), le64(kListPoison1) + le64(kListPoison2)}};
}

std::vector<Patch> Dresser::hlist_del(std::uint64_t node) const
{
    const std::uint64_t next = u64_at(view, node);
    const std::uint64_t pprev = u64_at(view, node + 8);
    if (pprev == 0 || pprev == kListPoison2)
        return {};
    std::vector<Patch> out = {{pa_of(view, pprev), le64(next)}};
    if (next != 0)
        out.push_back({pa_of(view, next + 8), le64(pprev)});
    out.push_back({pa_of(view, node), le64(kListPoison1) + le64(kListPoison2)});
    return out;
}

std::vector<Patch> Dresser::hidden_by_list_del(std::uint64_t t) const
{
    std::vector<Patch> out;
    for (const char* member : {"tasks", "sibling", "thread_group", "thread_node", "cg_list"})
        out += list_del(t + task(member));
    for (std::uint64_t type = 0; type < 4; ++type)
        out += hlist_del(t + task("pid_links") + 16 * type);
    const std::uint64_t pa = pa_of(view, t);
    for (const char* member : {"real_parent", "parent"})
        out.push_back({pa + task(member), le64(t)});
    return out;
}

std::vector<Patch> Dresser::off_every_list(std::uint64_t t, bool listed, bool poisoned) const
{
    std::vector<Patch> out = off_lists(t, listed, poisoned);
    const std::uint64_t slot = pid_allocator_slot(view, u64_at(view, t + task("thread_pid")));
    EXPECT_NE(slot, 0u) << "no PID allocator slot names the task at " << std::hex << t;
    if (slot != 0)
        out.push_back(u64_to(slot, 0));
    return out;
}

std::vector<Patch> Dresser::off_lists(std::uint64_t t, bool listed, bool poisoned) const
{
    std::vector<Patch> out;
    if (listed) {
        out += unlink(t + task("tasks"));
        if (poisoned)
            out.push_back(u64_to(t + task("tasks") + 8, kListPoison2));
    }
    for (const char* member : {"sibling", "cg_list"}) {
        const std::uint64_t link = t + task(member);
        if (u64_at(view, link) != link)
            out += unlink(link);
        out.push_back(self_linked(link));
    }
    return out;
}

std::vector<Patch> Dresser::release_words(std::uint64_t t) const
{
    return {u32_at(t + task("exit_state"), kExitDead), u64_to(t + task("thread_pid"), 0)};
}

std::vector<Patch> Dresser::freed_signal(std::uint64_t signal, const char* kept) const
{
    const auto field = [&](const char* member) { return isf_offset(view, "signal_struct", member); };
    const auto keeps = [&](const char* member) { return kept != nullptr && std::string_view(kept) == member; };
    std::vector<Patch> out;
    for (const char* counter : {"sigcnt", "live", "nr_threads"})
        if (!keeps(counter))
            out.push_back(u32_at(signal + field(counter), 0));
    if (!keeps("thread_head"))
        out.push_back(self_linked(signal + field("thread_head")));
    if (!keeps("pids"))
        out.push_back(u64_to(signal + field("pids") + 8, 0)); // pids[PIDTYPE_TGID]
    return out;
}

std::vector<Patch> Dresser::cred_of(std::uint64_t to, std::uint64_t from) const
{
    std::vector<Patch> out;
    for (const char* member : {"cred", "real_cred"})
        out.push_back(u64_to(to + task(member), u64_at(view, from + task(member))));
    return out;
}

std::uint32_t Dresser::flags(std::uint64_t t) const { return kva_read_u32(view, t + task("flags")).value_or(0); }
Patch Dresser::exiting(std::uint64_t t) const { return u32_at(t + task("flags"), flags(t) | kPfExiting); }

std::vector<Patch> Dresser::do_exit_marks(std::uint64_t t, const char* kept) const
{
    std::vector<Patch> out;
    const std::string keep = kept != nullptr ? kept : "";
    if (keep != "flags")
        out.push_back(exiting(t));
    for (const char* member : {"mm", "files", "fs", "nsproxy", "sighand"})
        if (keep != member)
            out.push_back(u64_to(t + task(member), 0));
    return out;
}

Patch Dresser::state(std::uint64_t t, std::uint32_t value) const { return u32_at(t + task("__state"), value); }

std::uint64_t Dresser::cpu_rq(std::uint32_t cpu) const
{
    const std::uint64_t area = u64_at(view, symbol_address(view, "__per_cpu_offset").value_or(0) + 8 * cpu);
    const orvik::SymbolInfo* runqueues = view.symbols->find_symbol("runqueues");
    EXPECT_NE(runqueues, nullptr);
    return area + (runqueues ? runqueues->address : 0);
}

std::uint64_t Dresser::cfs_tasks() const { return cpu0_rq() + isf_offset(view, "rq", "cfs_tasks"); }

std::vector<Patch> Dresser::on_run_queue(std::uint64_t t) const
{
    const std::uint64_t head = cfs_tasks();
    const std::uint64_t first = u64_at(view, head);
    const std::uint64_t node = t + task("se") + isf_offset(view, "sched_entity", "group_node");
    return {{pa_of(view, node), le64(first) + le64(head)}, u64_to(head, node), u64_to(first + 8, node)};
}

Patch Dresser::on_cpu(std::uint64_t t, std::uint32_t cpu) const
{
    return u64_to(cpu_rq(cpu) + isf_offset(view, "rq", "curr"), t);
}
Patch Dresser::as_stop_task(std::uint64_t t) const
{
    return u64_to(cpu0_rq() + isf_offset(view, "rq", "stop"), t);
}

std::vector<const Process*> lone_sleepers(const GuestParts& g)
{
    const KernelView view = g.view();
    const std::uint64_t children = isf_offset(view, "task_struct", "children");
    std::vector<const Process*> out;
    for (const bool kernel_thread : {true, false}) {
        const auto it = std::find_if(g.processes.begin(), g.processes.end(), [&](const Process& p) {
            const KernelObject task(view, "task_struct", p.task_va);
            const std::uint32_t state = task.u32("__state").value_or(0);
            const std::uint64_t signal = task.u64("signal").value_or(0);
            const KRead<std::uint32_t> threads = KernelObject(view, "signal_struct", signal).u32("nr_threads");
            return (p.mm == 0) == kernel_thread && p.pid > 2 && p.pid == p.tgid && threads && *threads == 1 &&
                   u64_at(view, p.task_va + children) == p.task_va + children &&
                   (state == kInterruptible || state == kIdle);
        });
        EXPECT_NE(it, g.processes.end()) << (kernel_thread ? "no sleeping kernel thread" : "no sleeping process");
        if (it != g.processes.end())
            out.push_back(&*it);
    }
    return out;
}

const Process* sleeper(const GuestParts& g, const RunQueues& queues, bool kernel_thread)
{
    const KernelView view = g.view();
    const std::uint64_t sp_at = isf_offset(view, "task_struct", "thread") + isf_offset(view, "thread_struct", "sp");
    for (const Process& p : g.processes) {
        if (p.pid <= 2 || p.pid != p.tgid || (p.mm == 0) != kernel_thread)
            continue;
        const KernelObject task(view, "task_struct", p.task_va);
        const std::uint64_t children = p.task_va + isf_offset(view, "task_struct", "children");
        const std::uint64_t stack = task.u64("stack").value_or(0);
        const std::uint64_t sp = u64_at(view, p.task_va + sp_at);
        const KRead<KernelObject> signal = task.deref("signal", "signal_struct");
        if (task.u32("__state").value_or(0) != kInterruptible || u64_at(view, children) != children ||
            !signal || signal->i32("nr_threads").value_or(0) != 1 || queues.holds(pa_of(view, p.task_va)) ||
            stack == 0 || sp < stack || sp >= stack + kStackSize)
            continue;
        return &p;
    }
    return nullptr;
}

const Process* listed(const GuestParts& g, std::uint32_t pid)
{
    const auto it =
        std::find_if(g.processes.begin(), g.processes.end(), [&](const Process& p) { return p.pid == pid; });
    return it == g.processes.end() ? nullptr : &*it;
}

std::vector<Planted> planted_tasks(const GuestParts& g)
{
    const nlohmann::json hidden = g.planted_item("hidden_task");
    const nlohmann::json thief = g.planted_item("shared_cred");
    return {{"the hidden task", hex_value(hidden["task"]), hidden["pid"].get<std::uint32_t>(), false},
            {"the credential thief", hex_value(thief["task"]), thief["pid"].get<std::uint32_t>(), true}};
}

std::vector<Patch> planted_off_every_list(
    const GuestParts& g, const std::vector<Planted>& planted,
    const std::function<std::vector<Patch>(const Dresser&, std::uint64_t)>& more)
{
    std::vector<Patch> patches;
    for (const Planted& task : planted) {
        const PatchedLayer so_far(*g.layer, patches);
        KernelView view = g.view();
        view.layer = &so_far;
        const Dresser on(view);
        patches += on.off_every_list(task.task, task.listed);
        if (more)
            patches += more(on, task.task);
    }
    return patches;
}

Patch live_elsewhere(const GuestParts& g, const Dresser& d, std::initializer_list<std::uint64_t> away)
{
    const std::uint64_t tasks = d.task("tasks");
    const auto clear = [&](std::size_t i) {
        return std::find(away.begin(), away.end(), g.processes[i].task_va) == away.end();
    };
    std::size_t far = g.processes.size() - 3;
    while (far > 2 && !(clear(far) && clear(far - 1) && clear(far - 2)))
        --far;
    return d.u64_to(g.processes[far].task_va + tasks + 8, g.processes[far - 2].task_va + tasks);
}

} // namespace tarvelin::test
