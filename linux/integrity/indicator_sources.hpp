#pragma once
// The kernel-wide sources of the indicator list: a table of the checks,
// each with its name, its producer and how one of its records becomes a
// Finding, read by one adapter that runs the producer and maps every hit.
// A producer first says whether its check can run on this dump (and this
// build); a source that cannot run is reported as not checked, never as
// clean.

#include "linux/integrity/findings.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct PsScanHit;
struct SyscallEntry;
struct IdtEntry;
struct KprobeInfo;
struct BpfProgInfo;
struct HiddenModuleHit;
struct CredShare;
struct ModuleCrossView;

// How far one source of the indicator list got.
enum class SourceState {
    Checked,    // ran over everything it covers
    Partial,    // ran, but some of what it covers could not be read
    NotChecked, // did not run: its prerequisites are missing or it failed
};

struct SourceOutcome {
    SourceState state = SourceState::Checked;
    std::string note; // why not checked or partial; empty when checked
};

struct KernelIndicatorSource {
    std::string_view name; // the `source` label of its findings
    SourceOutcome (*collect)(const KernelView& view, std::vector<Finding>& out);
};

// In collection order: hidden tasks, hidden modules, the system-call table,
// interrupt gates, kprobes, eBPF programs, then the other kernel hook and
// credential checks, and last mounts hidden from the mount table.
std::span<const KernelIndicatorSource> kernel_indicator_sources();

// eBPF program types that can trace the kernel: KPROBE, TRACEPOINT,
// RAW_TRACEPOINT, TRACING and LSM.
inline bool is_tracing_bpf_type(std::uint32_t type)
{
    return type == 2 || type == 5 || type == 17 || type == 26 || type == 29;
}

// Why the hidden-task scan cannot run on this view (empty: it can).
std::string psscan_unavailable(const KernelView& view);
// Why the module cross-view cannot run on this view (empty: it can).
std::string module_crossview_unavailable(const KernelView& view);
// Why the hidden-module scan cannot run on this view (empty: it can).
std::string hidden_modules_unavailable(const KernelView& view);
// Why the shared-credentials check cannot run on this view (empty: it can).
std::string cred_sharing_unavailable(const KernelView& view);

// One finding per record that the check flags; none for the others.
std::vector<Finding> findings_from_psscan(std::span<const PsScanHit> hits);
std::vector<Finding> findings_from_hidden_modules(std::span<const HiddenModuleHit> rows);
// Hooked (HIGH), damaged (HIGH, of the suspicious type) and other
// suspicious (MEDIUM) slots and gates; kprobes with a hooked (HIGH) or
// suspicious handler; tracing-capable eBPF programs (REVIEW).
std::vector<Finding> findings_from_syscall_table(std::span<const SyscallEntry> entries);
std::vector<Finding> findings_from_idt(std::span<const IdtEntry> entries);
std::vector<Finding> findings_from_kprobes(std::span<const KprobeInfo> kprobes);
std::vector<Finding> findings_from_bpf_programs(std::span<const BpfProgInfo> programs);
std::vector<Finding> findings_from_cred_sharing(std::span<const CredShare> records);
std::vector<Finding> findings_from_module_crossview(std::span<const ModuleCrossView> records);

} // namespace orvik::linux
