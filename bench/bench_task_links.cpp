// The cost of walking the kernel's children, thread and css_set lists when
// a dump holds many fake tasks, laid in memory past the end of the dump:
//   bench_task_links [shape [N]] [dump] [isf]
// (default: every shape at its sizes, on the corpus guest-a raw image and
// ISF). The shapes:
//   threads   N fake group leaders on a listed task's children list, all
//             pointing at one fake signal_struct whose thread list holds
//             N fake threads (N = 1000 .. 16000, doubling). Each thread
//             list is read once: the time grows with the tasks, not N x N.
//   css_sets  N fake css_sets in css_set_table (8,192 and 65,536), each
//             one's task list the same chain of M = min(N, 65,000) fake
//             tasks (fewer than the walk follows off the task list, which
//             would end it).
//   children  N fake parents on a listed task's children list (4,096 and
//             16,384), each one's children list the same chain of N
//             entries naming another parent.
// The last two would cost N x N reads; the walk's budgets bound them, and
// the walk says it was cut (the "cut" column: lists not walked whole).

#include "linux/process/task_links.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include "bench_support.hpp"
#include "word_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using orvik::linux::KernelView;
using orvik::linux::Process;

std::uint64_t member(const KernelView& view, std::string_view type, std::string_view name)
{
    return *orvik::linux::offset_of(view, type, name);
}

// The guest, its task list and the members the shapes write.
struct Guest {
    std::unique_ptr<orvik::PhysicalLayer> layer;
    std::unique_ptr<orvik::IsfSymbols> isf;
    orvik::linux::KernelContext kctx;
    KernelView clean;
    std::vector<Process> processes;
    const Process* parent = nullptr; // the first listed user process
    std::uint64_t stride = 0;        // task_struct size, rounded up to 64
    std::uint64_t pid = 0, tgid = 0, comm = 0, signal = 0, group_leader = 0, real_parent = 0, children = 0,
                  sibling = 0, thread_node = 0, cg_list = 0, thread_head = 0;

    Guest(const std::string& dump, const std::string& isf_path)
        : layer(orvik::open_dump(dump)), isf(orvik::IsfSymbols::load(isf_path)),
          kctx(orvik::linux::resolve_kernel(*layer, *isf)), clean(orvik::linux::kernel_view_of(*layer, *isf, kctx))
    {
        processes = orvik::linux::list_processes(clean);
        const auto user = std::find_if(processes.begin(), processes.end(), [](const Process& p) { return p.mm != 0; });
        if (user == processes.end())
            throw std::runtime_error("no user process to hang the fake tasks on");
        parent = &*user;
        stride = (isf->type_size("task_struct") + 63) & ~std::uint64_t{63};
        pid = member(clean, "task_struct", "pid");
        tgid = member(clean, "task_struct", "tgid");
        comm = member(clean, "task_struct", "comm");
        signal = member(clean, "task_struct", "signal");
        group_leader = member(clean, "task_struct", "group_leader");
        real_parent = member(clean, "task_struct", "real_parent");
        children = member(clean, "task_struct", "children");
        sibling = member(clean, "task_struct", "sibling");
        thread_node = member(clean, "task_struct", "thread_node");
        cg_list = member(clean, "task_struct", "cg_list");
        thread_head = member(clean, "signal_struct", "thread_head");
    }

    std::uint64_t va(std::uint64_t pa) const { return kctx.direct_map_base + pa; }
    std::uint64_t pa(std::uint64_t kva) const { return orvik::linux::kva_translate(clean, kva).pa; }

    // A fake task at `at`: its ids and name, a signal_struct, its parent,
    // and its own lists empty.
    void task(bench::WordLayer& fake, std::uint64_t at, std::uint32_t id, std::uint32_t group, std::uint64_t leader,
              std::uint64_t signal_pa, std::uint64_t parent_task, const char* name) const
    {
        fake.set32(at + pid, id);
        fake.set32(at + tgid, group);
        char text[16] = {};
        std::snprintf(text, sizeof text, "%s%u", name, id);
        std::uint64_t words[2];
        std::memcpy(words, text, sizeof words);
        fake.set(at + comm, words[0]);
        fake.set(at + comm + 8, words[1]);
        fake.set(at + signal, signal_pa != 0 ? va(signal_pa) : 0);
        fake.set(at + group_leader, va(leader));
        fake.set(at + real_parent, parent_task);
        for (const std::uint64_t link : {children, sibling, thread_node, cg_list})
            fake.empty_list(at + link, va(at + link));
    }

    // `count` fake tasks from `first` on, `stride` apart, each its own group
    // (ids from `id` on), their list_heads at `link` making one loop.
    void task_loop(bench::WordLayer& fake, std::uint64_t first, std::uint64_t count, std::uint32_t id,
                   std::uint64_t link, const char* name) const
    {
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t at = first + stride * k;
            lone_task(fake, at, id + static_cast<std::uint32_t>(k), name);
            fake.set(at + link, va(first + stride * ((k + 1) % count) + link));
        }
    }

    // A fake task of its own group, a child of the parent.
    void lone_task(bench::WordLayer& fake, std::uint64_t at, std::uint32_t id, const char* name) const
    {
        task(fake, at, id, id, at, 0, parent->task_va, name);
    }

    // Runs the walk over `fake` and prints one row.
    void measure(const bench::WordLayer& fake, std::uint64_t n, std::uint64_t m) const
    {
        KernelView view = clean;
        view.layer = &fake;
        view.processes = &processes;
        const bench::Stopwatch watch;
        const orvik::linux::TaskLinks links = orvik::linux::walk_task_links(view);
        const double seconds = watch.seconds();
        fmt::print("{:>8} {:>8} {:>10.3f} {:>10} {:>8} {:>16.2f}\n", n, m, seconds, links.unlisted.size(),
                   links.cut_lists, seconds * 1000 * 1000 / double(n + m));
        std::fflush(stdout);
    }
};

void header(const char* shape, const char* n, const char* m)
{
    fmt::print("{}\n{:>8} {:>8} {:>10} {:>10} {:>8} {:>16}\n", shape, n, m, "seconds", "unlisted", "cut",
               "ms per 1000");
}

// N leaders, N threads of one shared signal_struct.
void bench_threads(const Guest& g, std::uint64_t n)
{
    const std::uint64_t m = n;
    const std::uint64_t region = bench::past_end(*g.layer);
    bench::WordLayer fake(*g.layer, region + g.stride * (1 + n + m));
    const std::uint64_t children_pa = g.pa(g.parent->task_va + g.children);
    const std::uint64_t first_child = orvik::linux::kva_read_u64(g.clean, g.parent->task_va + g.children).value_or(0);
    const std::uint64_t signal_pa = region;
    const auto leader_pa = [&](std::uint64_t j) { return region + g.stride * (1 + j); };
    const auto thread_pa = [&](std::uint64_t k) { return region + g.stride * (1 + n + k); };
    const std::uint32_t group = 1000000;
    for (std::uint64_t j = 0; j < n; ++j) {
        g.task(fake, leader_pa(j), group + static_cast<std::uint32_t>(j), group, leader_pa(0), signal_pa,
               g.parent->task_va, "fakelead");
        fake.set(leader_pa(j) + g.sibling, j + 1 < n ? g.va(leader_pa(j + 1) + g.sibling) : first_child);
    }
    fake.set(children_pa, g.va(leader_pa(0) + g.sibling));
    for (std::uint64_t k = 0; k < m; ++k) {
        g.task(fake, thread_pa(k), 2000000 + static_cast<std::uint32_t>(k), group, leader_pa(0), signal_pa,
               g.parent->task_va, "fakethr");
        fake.set(thread_pa(k) + g.thread_node,
                 k + 1 < m ? g.va(thread_pa(k + 1) + g.thread_node) : g.va(signal_pa + g.thread_head));
    }
    fake.set(signal_pa + g.thread_head, g.va(thread_pa(0) + g.thread_node));
    fake.set(signal_pa + g.thread_head + 8, g.va(thread_pa(m - 1) + g.thread_node));
    g.measure(fake, n, m);
}

// N css_sets spread over css_set_table's buckets ahead of the real ones,
// each one's tasks list the same looping chain of M fake tasks.
void bench_css_sets(const Guest& g, std::uint64_t n)
{
    const std::uint64_t m = std::min<std::uint64_t>(n, 65000);
    const std::uint64_t table = orvik::linux::symbol_address(g.clean, "css_set_table").value_or(0);
    if (table == 0)
        throw std::runtime_error("the ISF lacks css_set_table");
    const std::uint64_t hlist = member(g.clean, "css_set", "hlist");
    const std::uint64_t set_size = (g.isf->type_size("css_set") + 63) & ~std::uint64_t{63};
    const std::uint64_t region = bench::past_end(*g.layer);
    const auto set_pa = [&](std::uint64_t i) { return region + set_size * i; };
    const std::uint64_t tasks_at = region + set_size * n;
    const auto task_pa = [&](std::uint64_t k) { return tasks_at + g.stride * k; };
    bench::WordLayer fake(*g.layer, tasks_at + g.stride * m);
    constexpr std::uint64_t kBuckets = 128;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t at = set_pa(i);
        for (const char* list : {"tasks", "mg_tasks", "dying_tasks"}) {
            const std::uint64_t head = at + member(g.clean, "css_set", list);
            fake.empty_list(head, g.va(head));
        }
        fake.set(at + member(g.clean, "css_set", "tasks"), g.va(task_pa(0) + g.cg_list));
        // Chained in its bucket ahead of the real sets.
        const std::uint64_t bucket = i % kBuckets;
        const std::uint64_t next = i + kBuckets < n
                                       ? g.va(set_pa(i + kBuckets) + hlist)
                                       : orvik::linux::kva_read_u64(g.clean, table + 8 * bucket).value_or(0);
        fake.set(at + hlist, next);
        if (i < kBuckets)
            fake.set(g.pa(table + 8 * bucket), g.va(at + hlist));
    }
    g.task_loop(fake, task_pa(0), m, 3000000, g.cg_list, "fakecg");
    g.measure(fake, n, m);
}

// N fake parents on a listed task's children list, each one's children
// list the same looping chain of N entries whose parent is another task.
void bench_children(const Guest& g, std::uint64_t n)
{
    const std::uint64_t region = bench::past_end(*g.layer);
    const auto parent_pa = [&](std::uint64_t j) { return region + g.stride * j; };
    const auto odd_pa = [&](std::uint64_t k) { return region + g.stride * (n + k); };
    bench::WordLayer fake(*g.layer, region + g.stride * 2 * n);
    const std::uint64_t children_pa = g.pa(g.parent->task_va + g.children);
    const std::uint64_t first_child = orvik::linux::kva_read_u64(g.clean, g.parent->task_va + g.children).value_or(0);
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t at = parent_pa(j);
        g.lone_task(fake, at, 4000000 + static_cast<std::uint32_t>(j), "fakepar");
        fake.set(at + g.sibling, j + 1 < n ? g.va(parent_pa(j + 1) + g.sibling) : first_child);
        fake.set(at + g.children, g.va(odd_pa(0) + g.sibling));
    }
    fake.set(children_pa, g.va(parent_pa(0) + g.sibling));
    g.task_loop(fake, odd_pa(0), n, 5000000, g.sibling, "fakeodd");
    g.measure(fake, n, n);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string shape = argc > 1 ? argv[1] : "all";
        const std::uint64_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
        const std::string dump = argc > 3 ? argv[3] : (bench::corpus_guest_dir() / "guest-a.raw").string();
        const std::string isf_path = argc > 4 ? argv[4] : bench::corpus_isf();
        const Guest g(dump, isf_path);
        fmt::print("{}: {} processes\n", dump, g.processes.size());
        const auto sizes = [&](std::vector<std::uint64_t> all) {
            return size != 0 ? std::vector<std::uint64_t>{size} : all;
        };
        bool known = false;
        if (shape == "all" || shape == "threads") {
            known = true;
            header("threads: N leaders sharing one signal_struct, M threads on its list", "N", "M");
            for (const std::uint64_t n : sizes({1000, 2000, 4000, 8000, 16000}))
                bench_threads(g, n);
        }
        if (shape == "all" || shape == "css_sets") {
            known = true;
            header("css_sets: N css_sets, each listing the same M tasks", "N", "M");
            for (const std::uint64_t n : sizes({8192, 65536}))
                bench_css_sets(g, n);
        }
        if (shape == "all" || shape == "children") {
            known = true;
            header("children: N parents, each listing the same M children of another parent", "N", "M");
            for (const std::uint64_t n : sizes({4096, 16384}))
                bench_children(g, n);
        }
        if (!known)
            throw std::runtime_error("unknown shape " + shape + " (threads, css_sets, children or all)");
        fmt::print("peak RSS {} KiB\n", bench::peak_rss_kib());
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_task_links: {}\n", e.what());
        return 1;
    }
    return 0;
}
