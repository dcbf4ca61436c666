// prog_idr.idr_rt is an xarray indexed by program ID. An entry is, by its
// two low bits: x1 a value entry; 10 an internal entry, which above 4096 is
// a node (the address with the low bits cleared) of 64 slots, and below it
// a sibling or retry marker; 00 a pointer, here a struct bpf_prog.

#include "linux/integrity/ebpf.hpp"

#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "linux/integrity/hook_text.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace orvik::linux {

namespace {

constexpr std::size_t kXaSlots = 64;
constexpr std::uint64_t kXaInternalMax = 4096;
constexpr std::uint64_t kBpfNameBytes = 16;
constexpr std::uint64_t kBpfTagBytes = 8;

constexpr const char* kTypeNames[] = {
    "UNSPEC",         "SOCKET_FILTER",    "KPROBE",         "SCHED_CLS",
    "SCHED_ACT",      "TRACEPOINT",       "XDP",            "PERF_EVENT",
    "CGROUP_SKB",     "CGROUP_SOCK",      "LWT_IN",         "LWT_OUT",
    "LWT_XMIT",       "SOCK_OPS",         "SK_SKB",         "CGROUP_DEVICE",
    "SK_MSG",         "RAW_TRACEPOINT",   "CGROUP_SOCK_ADDR", "LWT_SEG6LOCAL",
    "LIRC_MODE2",     "SK_REUSEPORT",     "FLOW_DISSECTOR", "CGROUP_SYSCTL",
    "RAW_TRACEPOINT_WRITABLE", "CGROUP_SOCKOPT", "TRACING",   "STRUCT_OPS",
    "EXT",            "LSM",              "SK_LOOKUP",      "SYSCALL",
    "NETFILTER",
};

bool is_value_entry(std::uint64_t e) { return (e & 1) != 0; }
bool is_node_entry(std::uint64_t e) { return (e & 3) == 2 && e > kXaInternalMax; }
bool is_pointer_entry(std::uint64_t e) { return (e & 3) == 0 && e >= kKernelHalfStart; }
std::uint64_t node_address(std::uint64_t e) { return e & ~std::uint64_t{3}; }

struct Offsets {
    std::uint64_t idr_rt, xa_head, slots;
    std::uint64_t type, jited_len, tag, bpf_func, aux;
    std::uint64_t aux_id, aux_name, aux_load_time;
};

Offsets resolve_offsets(const KernelView& view)
{
    return {
        offset_of(view, "idr", "idr_rt").value_or(0),
        offset_of(view, "xarray", "xa_head").value_or(8),
        offset_of(view, "xa_node", "slots").value_or(40),
        offset_of(view, "bpf_prog", "type").value_or(4),
        offset_of(view, "bpf_prog", "jited_len").value_or(16),
        offset_of(view, "bpf_prog", "tag").value_or(20),
        offset_of(view, "bpf_prog", "bpf_func").value_or(48),
        offset_of(view, "bpf_prog", "aux").value_or(56),
        offset_of(view, "bpf_prog_aux", "id").value_or(32),
        offset_of(view, "bpf_prog_aux", "name").value_or(984),
        offset_of(view, "bpf_prog_aux", "load_time").value_or(952),
    };
}

// The program pointers below the head node, depth first in slot order.
struct Collected {
    std::vector<std::uint64_t> programs;
    bool cut = false;
    std::uint64_t unreadable = 0;
    std::uint64_t looped = 0;
    bool head_unreadable = false;
};

Collected collect_programs(const KernelView& view, std::uint64_t head, std::uint64_t slots_off)
{
    Collected result;
    bool& cut = result.cut;
    std::vector<std::uint64_t>& programs = result.programs;
    std::unordered_map<std::uint64_t, int> depth{{head, 0}};
    std::uint64_t budget = kBpfXarrayBudget;
    auto children = [&](std::uint64_t entry, std::vector<std::uint64_t>& out) {
        if (!is_node_entry(entry))
            return true;
        const int level = depth[entry];
        if (level >= kBpfXarrayMaxDepth)
            return true;
        std::array<std::uint64_t, kXaSlots> slots{};
        if (!kva_read(view, node_address(entry) + slots_off, slots.data(), sizeof slots)) {
            if (entry == head)
                result.head_unreadable = true;
            else
                ++result.unreadable;
            return false;
        }
        for (const std::uint64_t slot : slots) {
            if (slot == 0)
                continue;
            if (budget == 0) {
                cut = true;
                break;
            }
            --budget;
            // Each node of the tree hangs from one slot: a slot naming a
            // node already reached is a loop the kernel never leaves, and
            // what the slot held is lost.
            if (is_node_entry(slot) && depth.contains(slot))
                ++result.looped;
            depth.emplace(slot, level + 1);
            out.push_back(slot);
        }
        return true;
    };
    TreeWalkOptions options;
    options.cap = kBpfXarrayBudget + 1;
    const TreeWalkResult walked = walk_tree(head, children, [&](std::uint64_t entry) {
        if (!is_value_entry(entry) && !is_node_entry(entry) && is_pointer_entry(entry))
            programs.push_back(entry);
        return WalkStep::Continue;
    }, options);
    if (walked.end == WalkEnd::Cap)
        cut = true;
    return result;
}

template <typename T>
void read_field(const KernelView& view, std::uint64_t va, T& field)
{
    T value{};
    if (kva_read(view, va, &value, sizeof value))
        field = value;
}

BpfProgInfo read_program(const KernelView& view, const Offsets& off, std::uint64_t prog)
{
    BpfProgInfo info;
    info.prog_va = prog;
    read_field(view, prog + off.type, info.type);
    read_field(view, prog + off.jited_len, info.jited_len);
    read_field(view, prog + off.bpf_func, info.bpf_func);
    std::array<std::uint8_t, kBpfTagBytes> tag{};
    if (!kva_read(view, prog + off.tag, tag.data(), tag.size()))
        tag.fill(0);
    for (const std::uint8_t byte : tag)
        info.tag += fmt::format("{:02x}", byte);
    std::uint64_t aux = 0;
    read_field(view, prog + off.aux, aux);
    if (aux != 0) {
        read_field(view, aux + off.aux_id, info.id);
        read_field(view, aux + off.aux_load_time, info.load_time);
        std::array<char, kBpfNameBytes> name{};
        if (kva_read(view, aux + off.aux_name, name.data(), name.size())) {
            std::size_t length = 0;
            while (length < name.size() && name[length] != '\0')
                ++length;
            info.name.assign(name.data(), length);
        }
    }
    return info;
}

// What kept the walk from reading the whole table, one reason each.
std::vector<std::string> shortfalls(const BpfProgramScan& scan)
{
    std::vector<std::string> out;
    if (scan.walk_cut)
        out.push_back(fmt::format("the walk of `prog_idr` stopped after {} entries; more programs may be loaded",
                                  kBpfXarrayBudget));
    if (scan.unreadable_nodes != 0)
        out.push_back(fmt::format("{} node(s) of `prog_idr` could not be read; programs below them are not listed",
                                  scan.unreadable_nodes));
    if (scan.looped_slots != 0)
        out.push_back(fmt::format("{} slot(s) of `prog_idr` name a node already walked (a loop); what they held is "
                                  "not listed",
                                  scan.looped_slots));
    return out;
}

} // namespace

std::string BpfProgramScan::partial() const
{
    std::string why;
    for (const std::string& part : shortfalls(*this))
        why += (why.empty() ? "" : "; ") + part;
    return why;
}

const char* bpf_prog_type_name(std::uint32_t type)
{
    return type < std::size(kTypeNames) ? kTypeNames[type] : "?";
}

BpfProgramScan scan_bpf_programs(const KernelView& view)
{
    BpfProgramScan scan;
    const std::uint64_t prog_idr = resolve_symbol_address(view, "prog_idr");
    if (prog_idr == 0) {
        log::warn("ebpf: ISF lacks `prog_idr` symbol — eBPF enumeration disabled");
        scan.unavailable = "unavailable: neither the ISF nor kallsyms names `prog_idr`; loaded eBPF programs were "
                           "not checked";
        return scan;
    }
    const Offsets off = resolve_offsets(view);
    const std::optional<std::uint64_t> head = kva_read_u64(view, prog_idr + off.idr_rt + off.xa_head);
    if (!head) {
        scan.unavailable = fmt::format("unavailable: the head of `prog_idr` @ {:#x} cannot be read; loaded eBPF "
                                       "programs were not checked",
                                       prog_idr);
        return scan;
    }
    if (*head == 0) {
        log::info("ebpf: prog_idr is empty");
        return scan;
    }
    std::vector<std::uint64_t> programs;
    if (is_node_entry(*head)) {
        Collected collected = collect_programs(view, *head, off.slots);
        if (collected.head_unreadable) {
            scan.unavailable = fmt::format("unavailable: the top node of `prog_idr` @ {:#x} cannot be read; loaded "
                                           "eBPF programs were not checked",
                                           node_address(*head));
            return scan;
        }
        programs = std::move(collected.programs);
        scan.walk_cut = collected.cut;
        scan.unreadable_nodes = collected.unreadable;
        scan.looped_slots = collected.looped;
    } else if (!is_value_entry(*head) && is_pointer_entry(*head))
        programs.push_back(*head);
    log::info("ebpf: prog_idr walked, {} program(s) found", programs.size());
    scan.programs.reserve(programs.size());
    for (const std::uint64_t prog : programs)
        scan.programs.push_back(read_program(view, off, prog));
    return scan;
}

std::vector<BpfProgInfo> enumerate_bpf_programs(const KernelView& view)
{
    return scan_bpf_programs(view).programs;
}

std::string render_ebpf_programs(const BpfProgramScan& scan)
{
    std::string out;
    out.reserve(8192);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# /sys/vavuvero/ebpf.txt — every loaded eBPF program\n"
                   "# Walks `prog_idr` (the global xarray of bpf_prog ptrs).\n"
                   "# {} program(s) loaded.\n"
                   "#\n"
                   "# Forensic note: eBPF programs of type TRACING / KPROBE / TRACEPOINT /\n"
                   "# RAW_TRACEPOINT / LSM with no associated user process are the modern\n"
                   "# rootkit pattern. XDP programs on suspicious interfaces drop traffic.\n"
                   "#\n"
                   "#   id   type                   jited_len  tag                load_time      name             "
                   "bpf_func\n"
                   "# ----+----------------------+----------+------------------+--------------+----------------+---"
                   "----------\n",
                   scan.programs.size());
    if (!scan.checked()) {
        fmt::format_to(it, "; {}\n", scan.unavailable);
        return out;
    }
    for (const std::string& why : shortfalls(scan))
        fmt::format_to(it, "; partial: {}\n", why);
    if (scan.programs.empty()) {
        out += "; no eBPF programs loaded (or `prog_idr` symbol missing from ISF)\n";
        return out;
    }
    for (const BpfProgInfo& p : scan.programs)
        fmt::format_to(it, "{:>5}   {:<20}  {:>8}   {}   {:>12}   {:<16} {:#x}\n", p.id, bpf_prog_type_name(p.type),
                       p.jited_len, p.tag, p.load_time,
                       p.name.empty() ? std::string("(unnamed)") : printable_text(p.name), p.bpf_func);
    return out;
}

std::string format_ebpf_programs(const KernelView& view)
{
    return render_ebpf_programs(scan_bpf_programs(view));
}

} // namespace orvik::linux
