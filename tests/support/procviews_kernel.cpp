#include "tests/support/procviews_kernel.hpp"

#include "memory/paging.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace tarvelin::test {

namespace {
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
} // namespace

ProcViewsKernel::ProcViewsKernel(std::uint64_t memory_size)
    : kernel_([&] {
          SyntheticKernel::Layout layout;
          layout.memory_size = memory_size;
          return layout;
      }())
{
    extend_isf();
}

void ProcViewsKernel::extend_isf()
{
    SyntheticIsf& isf = kernel_.isf();
    const std::string u64 = SyntheticIsf::kU64;
    const std::string u32 = SyntheticIsf::kU32;

    isf.set_field("task_struct", "__state", 0x18, u32);
    isf.set_field("task_struct", "exit_state", 0x1c, SyntheticIsf::kI32);
    isf.set_field("task_struct", "fs", 0x220, SyntheticIsf::pointer_to("fs_struct"));
    isf.set_field("task_struct", "signal", 0x228, SyntheticIsf::pointer_to("signal_struct"));
    isf.set_field("task_struct", "utime", 0x230, u64);
    isf.set_field("task_struct", "stime", 0x238, u64);
    isf.set_field("task_struct", "start_time", 0x240, u64);
    isf.set_field("task_struct", "start_boottime", 0x248, u64);
    isf.set_field("task_struct", "se", 0x300, SyntheticIsf::struct_type("sched_entity"));

    // What stat, limits, the capability and login files and the kernel
    // stack read of a task.
    const std::string i16 = R"({"kind": "base", "name": "short int"})";
    isf.set_field("task_struct", "thread_info", 0x0, SyntheticIsf::struct_type("thread_info"));
    isf.set_field("task_struct", "stack", 0x20, SyntheticIsf::kPointer);
    isf.set_field("task_struct", "flags", 0x2c, u32);
    isf.set_field("task_struct", "prio", 0x40, SyntheticIsf::kI32);
    isf.set_field("task_struct", "static_prio", 0x44, SyntheticIsf::kI32);
    isf.set_field("task_struct", "rt_priority", 0x48, u32);
    isf.set_field("task_struct", "policy", 0x4c, u32);
    isf.set_field("task_struct", "exit_code", 0x400, SyntheticIsf::kI32);
    isf.set_field("task_struct", "exit_signal", 0x404, SyntheticIsf::kI32);
    isf.set_field("task_struct", "loginuid", 0x408, u32);
    isf.set_field("task_struct", "min_flt", 0x410, u64);
    isf.set_field("task_struct", "maj_flt", 0x418, u64);
    isf.set_field("task_struct", "gtime", 0x420, u64);
    isf.set_field("task_struct", "sighand", 0x428, SyntheticIsf::pointer_to("sighand_struct"));
    isf.set_field("task_struct", "blocked", 0x430, SyntheticIsf::struct_type("sigset_t"));
    isf.set_field("task_struct", "pending", 0x440, SyntheticIsf::struct_type("sigpending"));
    isf.set_field("task_struct", "delays", 0x460, SyntheticIsf::pointer_to("task_delay_info"));
    isf.set_field("task_struct", "thread", 0x500, SyntheticIsf::struct_type("thread_struct"));

    isf.set_type("thread_info", 0x18);
    isf.set_field("thread_info", "flags", 0x0, u64);
    isf.set_field("thread_info", "cpu", 0x14, u32);
    isf.set_type("thread_struct", 0x40);
    isf.set_field("thread_struct", "sp", 0x18, u64);
    isf.set_type("sigset_t", 0x8);
    isf.set_field("sigset_t", "sig", 0x0, R"({"kind": "array", "count": 1, "subtype": {"kind": "base", "name": "long unsigned int"}})");
    isf.set_type("sigpending", 0x18);
    isf.set_field("sigpending", "signal", 0x10, SyntheticIsf::struct_type("sigset_t"));
    isf.set_type("sigaction", 0x20);
    isf.set_field("sigaction", "sa_handler", 0x0, SyntheticIsf::kPointer);
    isf.set_type("k_sigaction", 0x20);
    isf.set_field("k_sigaction", "sa", 0x0, SyntheticIsf::struct_type("sigaction"));
    isf.set_type("sighand_struct", 0x820);
    isf.set_field("sighand_struct", "action", 0x20,
                  R"({"kind": "array", "count": 64, "subtype": {"kind": "struct", "name": "k_sigaction"}})");
    isf.set_type("task_delay_info", 0x80);
    isf.set_field("task_delay_info", "blkio_delay", 0x10, u64);
    isf.set_type("pid", 0x70);
    isf.set_field("pid", "level", 0x4, u32);
    isf.set_field("pid", "numbers", 0x60, R"({"kind": "array", "count": 1, "subtype": {"kind": "struct", "name": "upid"}})");
    isf.set_type("upid", 0x10);
    isf.set_field("upid", "nr", 0x0, SyntheticIsf::kI32);
    isf.set_type("tty_struct", 0x200);
    isf.set_field("tty_struct", "driver", 0x10, SyntheticIsf::pointer_to("tty_driver"));
    isf.set_field("tty_struct", "index", 0x20, SyntheticIsf::kI32);
    isf.set_field("tty_struct", "pgrp", 0x1c8, SyntheticIsf::pointer_to("pid"));
    isf.set_type("tty_driver", 0xb8);
    isf.set_field("tty_driver", "major", 0x2c, SyntheticIsf::kI32);
    isf.set_field("tty_driver", "minor_start", 0x30, SyntheticIsf::kI32);
    isf.set_field("cred", "cap_inheritable", 0x2c, u64);
    isf.set_field("cred", "cap_permitted", 0x34, u64);
    isf.set_field("cred", "cap_effective", 0x3c, u64);
    isf.set_field("cred", "cap_bset", 0x44, u64);
    isf.set_field("cred", "cap_ambient", 0x4c, u64);

    isf.set_type("sched_entity", 0x100);
    isf.set_field("sched_entity", "sum_exec_runtime", 0x48, u64);

    isf.set_type("prev_cputime", 0x18);
    isf.set_field("prev_cputime", "utime", 0x0, u64);
    isf.set_field("prev_cputime", "stime", 0x8, u64);

    isf.set_type("signal_struct", 0x200);
    isf.set_field("signal_struct", "nr_threads", 0x8, SyntheticIsf::kI32);
    isf.set_field("signal_struct", "thread_head", 0x10, SyntheticIsf::struct_type("list_head"));
    isf.set_field("signal_struct", "utime", 0x100, u64);
    isf.set_field("signal_struct", "stime", 0x108, u64);
    isf.set_field("signal_struct", "sum_sched_runtime", 0x110, u64);
    isf.set_field("signal_struct", "prev_cputime", 0x120, SyntheticIsf::struct_type("prev_cputime"));
    isf.set_field("signal_struct", "group_exit_code", 0x60, SyntheticIsf::kI32);
    isf.set_field("signal_struct", "flags", 0x74, u32);
    isf.set_field("signal_struct", "pids", 0x140,
                  R"({"kind": "array", "count": 4, "subtype": {"kind": "pointer", "subtype": {"kind": "struct", "name": "pid"}}})");
    isf.set_field("signal_struct", "tty", 0x160, SyntheticIsf::pointer_to("tty_struct"));
    isf.set_field("signal_struct", "cutime", 0x168, u64);
    isf.set_field("signal_struct", "cstime", 0x170, u64);
    isf.set_field("signal_struct", "gtime", 0x178, u64);
    isf.set_field("signal_struct", "cgtime", 0x180, u64);
    isf.set_field("signal_struct", "min_flt", 0x188, u64);
    isf.set_field("signal_struct", "maj_flt", 0x190, u64);
    isf.set_field("signal_struct", "cmin_flt", 0x198, u64);
    isf.set_field("signal_struct", "cmaj_flt", 0x1a0, u64);
    isf.set_field("signal_struct", "oom_score_adj", 0x1a8, i16);
    isf.set_type("signal_struct", 0x300);
    isf.set_field("signal_struct", "rlim", 0x200,
                  R"({"kind": "array", "count": 16, "subtype": {"kind": "struct", "name": "rlimit"}})");

    isf.set_type("fs_struct", 0x38);
    isf.set_field("fs_struct", "umask", 0xc, SyntheticIsf::kI32);

    isf.set_type("maple_tree", 0x18);
    isf.set_field("maple_tree", "ma_root", 0x8, SyntheticIsf::kPointer);
    isf.set_field("maple_tree", "ma_flags", 0x10, u32);

    isf.set_type("mm_rss_stat", 0x20);
    isf.set_field("mm_rss_stat", "count", 0x0,
                  R"({"kind": "array", "count": 4, "subtype": {"kind": "struct", "name": "atomic64_t"}})");

    isf.set_field("mm_struct", "mm_mt", 0x60, SyntheticIsf::struct_type("maple_tree"));
    const char* mm_fields[] = {"total_vm",  "exec_vm", "data_vm",   "stack_vm",    "start_code", "end_code",
                               "start_data", "end_data", "start_brk", "brk",         "start_stack", "arg_start",
                               "arg_end",   "env_start", "env_end"};
    std::uint64_t offset = 0x100;
    for (const char* field : mm_fields) {
        isf.set_field("mm_struct", field, offset, u64);
        offset += 8;
    }
    isf.set_field("mm_struct", "rss_stat", 0x200, SyntheticIsf::struct_type("mm_rss_stat"));

    isf.set_type("vm_area_struct", 0x98);
    isf.set_field("vm_area_struct", "vm_start", 0x0, u64);
    isf.set_field("vm_area_struct", "vm_end", 0x8, u64);
    isf.set_field("vm_area_struct", "vm_flags", 0x20, u64);
    isf.set_field("vm_area_struct", "vm_pgoff", 0x68, u64);
    isf.set_field("vm_area_struct", "vm_file", 0x70, SyntheticIsf::pointer_to("file"));
}

std::uint64_t ProcViewsKernel::dm_pa(std::uint64_t va) const
{
    const std::uint64_t base = kernel_.layout().direct_map_base;
    if (va < base || va - base >= kernel_.memory().max_address())
        return kernel_.pa_of(va);
    return va - base;
}

void ProcViewsKernel::put64(std::uint64_t va, std::uint64_t value) { kernel_.memory().write(dm_pa(va), &value, 8); }
void ProcViewsKernel::put32(std::uint64_t va, std::uint32_t value) { kernel_.memory().write(dm_pa(va), &value, 4); }

void ProcViewsKernel::set64(std::uint64_t object, const char* type, const char* field, std::uint64_t value)
{
    put64(object + kernel_.isf().offset(type, field), value);
}

void ProcViewsKernel::set32(std::uint64_t object, const char* type, const char* field, std::uint32_t value)
{
    put32(object + kernel_.isf().offset(type, field), value);
}

ProcViewsKernel::Proc ProcViewsKernel::add_process(const ProcessSpec& spec)
{
    Proc proc;
    if (spec.user) {
        proc.mm = kernel_.add_mm();
        proc.tables = kernel_.user_tables(proc.mm);
    }
    SyntheticKernel::TaskSpec task;
    task.pid = spec.pid;
    task.comm = spec.comm;
    task.uid = spec.uid;
    task.gid = spec.gid;
    task.mm = proc.mm;
    proc.task = kernel_.add_task(task);

    // One-thread group: signal->thread_head <-> task->thread_node.
    const std::uint64_t signal = alloc(kernel_.isf().size("signal_struct"));
    set64(proc.task, "task_struct", "signal", signal);
    set32(signal, "signal_struct", "nr_threads", 1);
    const std::uint64_t head = signal + kernel_.isf().offset("signal_struct", "thread_head");
    const std::uint64_t node = proc.task + kernel_.isf().offset("task_struct", "thread_node");
    put64(head, node);
    put64(head + 8, node);
    put64(node, head);
    put64(node + 8, head);

    // Signal handlers and the priorities of an ordinary task.
    set64(proc.task, "task_struct", "sighand", alloc(kernel_.isf().size("sighand_struct")));
    set32(proc.task, "task_struct", "prio", 120);
    set32(proc.task, "task_struct", "static_prio", 120);

    const std::uint64_t fs = alloc(kernel_.isf().size("fs_struct"));
    set32(fs, "fs_struct", "umask", 022);
    set64(proc.task, "task_struct", "fs", fs);

    proc.record.pid = spec.pid;
    proc.record.tgid = spec.pid;
    proc.record.ppid = spec.ppid;
    proc.record.uid = spec.uid;
    proc.record.gid = spec.gid;
    proc.record.comm = spec.comm;
    proc.record.task_va = proc.task;
    proc.record.mm = proc.mm;
    return proc;
}

std::uint64_t ProcViewsKernel::add_vma(const orvik::linux::Vma& vma)
{
    const std::uint64_t va = alloc(kernel_.isf().size("vm_area_struct"));
    set64(va, "vm_area_struct", "vm_start", vma.start);
    set64(va, "vm_area_struct", "vm_end", vma.end);
    set64(va, "vm_area_struct", "vm_flags", vma.flags);
    set64(va, "vm_area_struct", "vm_pgoff", vma.pgoff);
    set64(va, "vm_area_struct", "vm_file", vma.file);
    return va;
}

std::uint64_t ProcViewsKernel::add_raw_node(const std::uint8_t (&bytes)[256])
{
    const std::uint64_t node = alloc(256, 256);
    kernel_.memory().write(dm_pa(node), bytes, 256);
    return node;
}

std::uint64_t ProcViewsKernel::add_node(unsigned type, const std::vector<Slot>& slots, int meta_end)
{
    const bool arange = type == kArange;
    const std::size_t max_slots = arange ? 10 : 16;
    const std::size_t pivots = max_slots - 1;
    const std::uint64_t slot_offset = arange ? 80 : 128;
    if (slots.size() > max_slots)
        throw std::logic_error("ProcViewsKernel::add_node: too many slots");
    std::uint8_t bytes[256] = {};
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i < pivots)
            std::memcpy(bytes + 8 + 8 * i, &slots[i].last, 8);
        std::memcpy(bytes + slot_offset + 8 * i, &slots[i].entry, 8);
    }
    const int end = meta_end >= 0 ? meta_end : static_cast<int>(slots.size()) - 1;
    if (arange)
        bytes[240] = static_cast<std::uint8_t>(end);
    else if (slots.size() < 16)
        bytes[248] = static_cast<std::uint8_t>(end);
    return encode(add_raw_node(bytes), type);
}

void ProcViewsKernel::set_root(const Proc& proc, std::uint64_t entry)
{
    // As the kernel does, the root node names its tree (bit 0 set) as its parent.
    if (entry != 0)
        put64(entry & ~std::uint64_t{0xff}, (proc.mm + kernel_.isf().offset("mm_struct", "mm_mt")) | 1);
    set_raw_root(proc, entry == 0 ? 0 : entry | 2);
}

void ProcViewsKernel::set_raw_root(const Proc& proc, std::uint64_t root)
{
    put64(proc.mm + kernel_.isf().offset("mm_struct", "mm_mt") + kernel_.isf().offset("maple_tree", "ma_root"),
          root);
}

void ProcViewsKernel::set_areas(const Proc& proc, const std::vector<orvik::linux::Vma>& areas, unsigned per_leaf)
{
    if (areas.empty()) {
        set_root(proc, 0);
        return;
    }
    std::vector<Slot> entries;
    std::uint64_t cursor = 0;
    for (const auto& area : areas) {
        if (area.start > cursor)
            entries.push_back({0, area.start - 1});
        entries.push_back({add_vma(area), area.end - 1});
        cursor = area.end;
    }
    if (cursor != 0)
        entries.push_back({0, kMax});

    // Leaves, then allocation-range levels until one node remains.
    std::vector<Slot> level;
    for (std::size_t i = 0; i < entries.size(); i += per_leaf) {
        const std::size_t n = std::min<std::size_t>(per_leaf, entries.size() - i);
        std::vector<Slot> chunk(entries.begin() + i, entries.begin() + i + n);
        level.push_back({add_node(kLeaf, chunk), chunk.back().last});
    }
    while (level.size() > 1) {
        std::vector<Slot> parents;
        for (std::size_t i = 0; i < level.size(); i += 10) {
            const std::size_t n = std::min<std::size_t>(10, level.size() - i);
            std::vector<Slot> chunk(level.begin() + i, level.begin() + i + n);
            parents.push_back({add_node(kArange, chunk), chunk.back().last});
            // As the kernel does, each child names its parent node and its slot there.
            for (std::size_t slot = 0; slot < chunk.size(); ++slot)
                put64(chunk[slot].entry & ~std::uint64_t{0xff},
                      (parents.back().entry & ~std::uint64_t{0xff}) | (slot << 3) | 6);
        }
        level = std::move(parents);
    }
    set_root(proc, level.front().entry);
}

std::uint64_t ProcViewsKernel::map_user(const Proc& proc, std::uint64_t va, std::uint64_t size)
{
    const std::uint64_t pages = (size + kPage - 1) / kPage;
    const std::uint64_t pa = kernel_.alloc_pa(pages * kPage, kPage);
    for (std::uint64_t i = 0; i < pages; ++i)
        proc.tables->map_4k(va + i * kPage, pa + i * kPage,
                            FakePageTables::kPresent | FakePageTables::kWritable | FakePageTables::kUser);
    return pa;
}

void ProcViewsKernel::write_user(const Proc& proc, std::uint64_t va, std::string_view bytes)
{
    const orvik::x86_64::PageTable table{&kernel_.memory(), proc.tables->root()};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t at = va + done;
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, kPage - (at % kPage));
        auto pa = table.translate(at);
        if (!pa) {
            map_user(proc, at & ~(kPage - 1), kPage);
            pa = table.translate(at);
        }
        kernel_.memory().write(*pa, bytes.data() + done, piece);
        done += piece;
    }
}

} // namespace tarvelin::test
