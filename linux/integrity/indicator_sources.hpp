#pragma once
// The kernel-wide sources of the indicator list: one small adapter per
// check, each running its check's producer and turning every hit into a
// Finding. An adapter first says whether its check can run on this dump
// (and this build); a source that cannot run is reported as not checked,
// never as clean.

#include "linux/integrity/findings.hpp"
#include "memory/kernel_view.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct PsScanHit;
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
// credential checks.
std::span<const KernelIndicatorSource> kernel_indicator_sources();

// The note of a source whose check is not part of this build.
inline constexpr std::string_view kSourceNotBuilt = "the check is not part of this build";

// Why the hidden-task scan cannot run on this view (empty: it can).
std::string psscan_unavailable(const KernelView& view);
// Why the module cross-view cannot run on this view (empty: it can).
std::string module_crossview_unavailable(const KernelView& view);

// One finding per record that the check flags; none for the others.
std::vector<Finding> findings_from_psscan(std::span<const PsScanHit> hits);
std::vector<Finding> findings_from_hidden_modules(std::span<const HiddenModuleHit> rows);
std::vector<Finding> findings_from_cred_sharing(std::span<const CredShare> records);
std::vector<Finding> findings_from_module_crossview(std::span<const ModuleCrossView> records);

} // namespace orvik::linux
