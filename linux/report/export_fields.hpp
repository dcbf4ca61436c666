#pragma once
// Field values shared by the CSV and JSON exports, so that both say the same
// thing of the same record: the process command line, socket addresses and
// family names, and the threat-hunt counters.

#include "linux/process/vma.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "memory/kernel_view.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvik::linux {

struct Process;
struct MalfindHit;

// A process's command line for the JSON exports, as the dump's bytes:
// "[comm]" for a kernel thread; else the argument bytes as one line
// (cmdline_one_line); "" when unreadable.
std::string export_cmdline_bytes(const KernelView& view, const Process& process);
// The same shown with shown_name, for the CSV exports (a text export, whose
// fields follow the text reports' rule).
std::string export_cmdline(const KernelView& view, const Process& process);
// The mapping of export_cmdline over raw argument bytes.
std::string export_cmdline_text(std::string_view raw);

// Family 10: eight colon-separated groups of four lower-case hex digits,
// uncompressed; any other family: the first four bytes in dotted decimal.
std::string fmt_addr(const SocketInfo& socket, const std::array<std::uint8_t, 16>& address);

// "INET" for 2, "INET6" for 10, "?" otherwise.
const char* export_family_name(std::uint16_t family);

// The sockets of one protocol for an export, enumerated afresh in walk
// order, with whether that protocol's table was walked at all.
struct ExportSockets {
    std::vector<SocketInfo> sockets;
    bool walked = false;
    std::string problem; // why the table was not walked
    std::string partial; // why the walked records are not the whole table; empty when they are
};
ExportSockets collect_export_sockets(const KernelView& view, SocketInfo::Proto proto);

// Each process's malfind hits in list order, with how the walk of its
// areas went; a process whose scan throws is left out (the summary's tally
// says which checks were partial).
struct ProcessMalfind {
    const Process* process = nullptr;
    std::vector<MalfindHit> hits;
    VmaWalk walk;
};
std::vector<ProcessMalfind> collect_export_malfind(const KernelView& view);
// How far the walks of the scanned processes' areas went.
AreaCoverage export_malfind_coverage(const KernelView& view, std::span<const ProcessMalfind> scanned);

// The threat-hunt counters of vavuvero.csv and vavuvero.json; empty: the
// check could not run (not checked).
struct VavuveroCounters {
    std::optional<std::uint64_t> malfind_total;
    std::optional<std::uint64_t> malfind_high;
    std::optional<std::uint64_t> psscan_hidden;
    std::optional<std::uint64_t> syscall_hooked;
    std::optional<std::uint64_t> idt_hooked;
    std::optional<std::uint64_t> modules_asymmetric; // in only one of the module list and the module tree
    // Handler slots holding NULL, unreadable or non-code pointers, over
    // the checks that ran; empty when none of them ran.
    std::optional<std::uint64_t> damaged_slots;
    std::vector<std::string> partial;     // checks that covered only part of what they read, by name
    std::vector<std::string> not_checked; // checks that could not run, by name
    // The summary's verdict ("SUSPICIOUS", "incomplete" or
    // "clean-by-heuristics") and what keeps it from being clean: the ISF
    // mismatch and the dump caveats (name, why), each empty when none; and
    // a kernel banner that is not its build's; and why the kernel had not
    // started (no check was then run).
    std::string verdict;
    std::string isf_mismatch;
    std::vector<std::pair<std::string, std::string>> dump_caveats;
    std::string banner_altered;
    std::string kernel_not_started;
};
VavuveroCounters count_vavuvero(const KernelView& view);

} // namespace orvik::linux
