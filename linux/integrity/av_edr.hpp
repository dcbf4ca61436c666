#pragma once
// Endpoint-security agents (antivirus, EDR, audit and telemetry collectors)
// running when the memory was captured, recognised by name: a built-in
// signature table is matched against every process's name and first
// command-line argument and against every loaded module's name.
// /sys/vavuvero/av_edr.txt.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct Process;
struct LoadedModule;

// Where a signature is looked for (bit mask).
inline constexpr std::uint32_t kAvEdrProcess = 1;
inline constexpr std::uint32_t kAvEdrModule = 2;

struct AvEdrSig {
    const char* pattern; // lower case
    std::uint32_t where; // kAvEdrProcess, kAvEdrModule or both
    const char* vendor;
    const char* product;
};

// The signature table, in match order (the first row that matches wins).
std::span<const AvEdrSig> av_edr_signatures();

// One agent found.
struct AvEdrHit {
    std::uint32_t kind = 0; // 0 process, 1 kernel module
    std::string vendor;
    std::string product;
    // argv[0] (or comm when empty) of a process; a module's name; shown
    // with shown_name, as `name`.
    std::string evidence;
    std::int32_t pid = 0; // 0 for a module
    std::uint32_t uid = 0;
    std::string name; // the process's comm (as the task list shows it); empty for a module
    std::uint64_t module_va = 0; // 0 for a process
};

// The hits with what was looked at. A source that could not be read is
// named in its `*_unavailable` text (empty when it was read); no absence of
// agents is claimed for it.
struct AvEdrScan {
    std::vector<AvEdrHit> hits; // process hits in task-list order, then module hits in list order
    std::string processes_unavailable;
    std::string modules_unavailable;
    // The module list was walked only in part (ModuleListWalk::unusable):
    // agents past the cut were not matched.
    std::string modules_partial;
    std::uint64_t processes_checked = 0;
    std::uint64_t modules_checked = 0;

    bool checked() const { return processes_unavailable.empty() && modules_unavailable.empty(); }
};

// True when `pattern` (lower case, not empty) occurs in `text`, ASCII
// letters compared without case.
bool av_edr_pattern_matches(std::string_view pattern, std::string_view text);

// The first argument of a command line as shown: the bytes up to the first
// NUL, control bytes (0x01-0x1f, 0x7f) as '?'.
std::string av_edr_argv0(std::string_view cmdline);

// The first process signature matching `comm` or, failing that, `argv0`;
// null when none does.
const AvEdrSig* match_av_edr_process(std::string_view comm, std::string_view argv0);
// The first module signature matching `module_name`; null when none does.
const AvEdrSig* match_av_edr_module(std::string_view module_name);

// Scans the view's processes (command lines read from memory) and loaded
// modules.
AvEdrScan scan_av_edr(const KernelView& view);

std::string render_av_edr(const AvEdrScan& scan);

// /sys/vavuvero/av_edr.txt.
std::string format_av_edr(const KernelView& view);

} // namespace orvik::linux
