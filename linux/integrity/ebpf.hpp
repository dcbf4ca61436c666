#pragma once
// Loaded eBPF programs, from the kernel's global program ID table
// (`prog_idr`, an xarray of struct bpf_prog pointers). Tracing, kprobe, LSM
// and XDP programs hook a kernel without any module, so each loaded program
// is listed with its type, tag, name, load time and JIT entry point.
// /sys/vavuvero/ebpf.txt.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

// One loaded program.
struct BpfProgInfo {
    std::uint32_t id = 0;        // bpf_prog_aux.id; 0 without an aux structure
    std::uint32_t type = 0;      // bpf_prog.type (see bpf_prog_type_name)
    std::uint32_t jited_len = 0; // bpf_prog.jited_len
    std::string tag;             // the 8 tag bytes as 16 lower-case hex digits
    std::string name;            // bpf_prog_aux.name up to its first NUL (at most 16 bytes)
    std::uint64_t load_time = 0; // bpf_prog_aux.load_time, nanoseconds since boot; 0 when absent
    std::uint64_t bpf_func = 0;  // the program's entry (its JIT image)
    std::uint64_t prog_va = 0;   // the struct bpf_prog
};

// At most this many xarray entries are visited (the head costs nothing).
inline constexpr std::uint64_t kBpfXarrayBudget = 999'999;
// Deepest xarray level whose slots are followed (the head's slots are level 1).
inline constexpr int kBpfXarrayMaxDepth = 16;

// The result of one walk of the table.
struct BpfProgramScan {
    // Why the table could not be walked (no `prog_idr` symbol, an unreadable
    // head or head node), without a line feed; empty when it was walked. A table that
    // could not be walked proves nothing about loaded programs.
    std::string unavailable;
    bool walk_cut = false;              // the entry budget ran out: more programs may exist
    std::uint64_t unreadable_nodes = 0; // xarray nodes below the head that could not be read
    std::uint64_t looped_slots = 0;     // slots naming a node already walked (a damaged tree)
    std::vector<BpfProgInfo> programs; // in xarray order (ascending index)

    bool checked() const { return unavailable.empty(); }
    // Why only part of the table was read (the budget, unreadable nodes);
    // empty when all of it was.
    std::string partial() const;
};

// The kernel's name of a program type ("KPROBE", "TRACING", ...); "?"
// above the last type known (32, NETFILTER).
const char* bpf_prog_type_name(std::uint32_t type);

// Walks `prog_idr` and reads every program found.
BpfProgramScan scan_bpf_programs(const KernelView& view);

// The programs alone (empty also when the table could not be walked).
std::vector<BpfProgInfo> enumerate_bpf_programs(const KernelView& view);

std::string render_ebpf_programs(const BpfProgramScan& scan);

// /sys/vavuvero/ebpf.txt.
std::string format_ebpf_programs(const KernelView& view);

} // namespace orvik::linux
