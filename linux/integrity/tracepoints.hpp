#pragma once
// Every kernel tracepoint with handlers attached, from the `__tracepoint_*`
// symbols of kallsyms and each tracepoint's `funcs` array, with every
// handler audited: a rootkit attaches its own function to a tracepoint to
// watch or alter kernel events. /sys/vavuvero/tracepoints.txt.

#include "linux/integrity/pointer_audit.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

inline constexpr std::string_view kTracepointPrefix = "__tracepoint_";
// At most this many tracepoint symbols are read, and this many handlers of
// one. The kernel sets no limit of its own on a tracepoint's probes (every
// BPF raw-tracepoint program or tracing instance adds one): an array still
// running at the bound was read in part, not found damaged.
inline constexpr std::size_t kTracepointScanMax = 4000;
inline constexpr std::size_t kTracepointHandlersMax = 1024;
// Size of one struct tracepoint_func entry, and the fallback offset of
// tracepoint.funcs.
inline constexpr std::uint64_t kTracepointFuncSize = 24;
inline constexpr std::uint64_t kTracepointFuncsFallback = 0x40;
// The offset of tracepoint_func.prio when the ISF lacks the type.
inline constexpr std::uint64_t kTracepointPrioFallback = 16;
// Probes are registered with small priorities (the default is 10), or with
// INT_MIN / INT_MAX by the kernel's own event filters.
inline constexpr std::int32_t kTracepointPrioMax = 0x10000;

struct TracepointHandler {
    std::uint64_t func_va = 0;
    std::uint64_t data = 0; // the handler's private data word
    PtrAudit audit;         // slot "tracepoint_handler"
};

struct TracepointInfo {
    std::string name;        // the symbol name without "__tracepoint_", raw (reports show it escaped)
    std::uint64_t tp_va = 0; // the struct tracepoint
    std::uint64_t funcs_va = 0;
    std::vector<TracepointHandler> handlers; // never empty; func_va 0 in a damaged entry
    // The array held well-formed handlers up to kTracepointHandlersMax
    // without its terminator: entries past the bound were not read.
    bool cut = false;
};

// Why the tracepoints were read only in part (handler arrays still running
// at kTracepointHandlersMax: entries past it not read); empty when every
// array was read to its end.
std::string tracepoints_partial(std::span<const TracepointInfo> tracepoints);

// Why tracepoints were left unread because kallsyms names more
// `__tracepoint_*` symbols than kTracepointScanMax; empty when it does not.
std::string tracepoint_symbols_cut(const KernelView& view);

// Both of the above, joined: every reason the tracepoints were read in part.
std::string tracepoints_partial(const KernelView& view, std::span<const TracepointInfo> tracepoints);

// A tracepoint_func priority a probe can have been registered with.
bool tracepoint_prio_plausible(std::int32_t prio);

// The tracepoints with at least one handler, in kallsyms order. A `funcs`
// array that is no kernel address, cannot be read, holds a handler that is
// no kernel code or an entry with an implausible priority gives a damaged
// (SUSPICIOUS) handler entry; one of well-formed entries without its NULL
// terminator within the first kTracepointHandlersMax entries is `cut`. When the check cannot run (no usable
// kallsyms, no `__tracepoint_*` symbol, or fewer than three in four of the
// structures read carrying their own name: not the tracepoints) the
// result is empty and `unavailable` (when given) receives the reason.
std::vector<TracepointInfo> enumerate_active_tracepoints(const KernelView& view, std::string* unavailable = nullptr);

// The report over given tracepoints; `symbols_cut` as tracepoint_symbols_cut.
std::string render_tracepoints(std::span<const TracepointInfo> tracepoints, std::string_view unavailable,
                               std::string_view symbols_cut = {});

// /sys/vavuvero/tracepoints.txt.
std::string format_tracepoints(const KernelView& view);

} // namespace orvik::linux
