#pragma once
// Every kprobe registered in the dumped kernel, from its hash table
// `kprobe_table[64]`, with both handlers audited: a rootkit registers a
// kprobe at a system-call entry to filter what the system reports.
// /sys/vavuvero/kprobes.txt.

#include "linux/integrity/pointer_audit.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

inline constexpr std::uint32_t kKprobeBuckets = 64;
// At most this many kprobes are taken from one bucket.
inline constexpr std::uint64_t kKprobesPerBucket = 1024;
// The requested symbol name is read up to this many bytes.
inline constexpr std::uint64_t kKprobeSymbolNameMax = 64;

struct KprobeInfo {
    std::uint32_t bucket = 0;
    std::uint64_t kprobe_va = 0;
    std::uint64_t addr = 0;         // the probed address
    std::string probed_symbol;      // nearest kallsyms symbol at or below addr (shown_name)
    std::uint64_t probed_offset = 0;
    std::uint64_t pre_handler = 0;
    std::uint64_t post_handler = 0;
    std::uint32_t flags = 0;
    std::string symbol_name;        // the name it was registered by (shown_name); empty when none
    PtrAudit pre_audit;             // slot "pre_handler"
    PtrAudit post_audit;            // slot "post_handler"
};

// "GONE|DISABLED|OPTIMIZED|FTRACE|ON_FUNC_ENTRY" for the set bits 0x01 to
// 0x10, in bit order; "" when none of them is set.
std::string kprobe_flag_str(std::uint32_t flags);

struct KprobeScan {
    // Why the check could not run, without a line feed (no usable kallsyms,
    // no `kprobe_table`, the ISF lacks struct kprobe, or the table is no
    // kprobe table: no bucket readable, or not one kprobe found but a chain
    // whose first node is none); empty when it ran. A clean kernel gives no
    // kprobes and an empty reason.
    std::string unavailable;
    // Why the table was read in part, without a line feed: a bucket cut at
    // kKprobesPerBucket, a bucket that cannot be read, a chain that points
    // to itself, loops back, breaks off or leads to what is no kprobe. The
    // kprobes read before are kept. Empty when every chain was read whole.
    std::string partial;
    std::vector<KprobeInfo> kprobes; // in bucket order, then list order

    bool checked() const { return unavailable.empty(); }
};

KprobeScan scan_kprobes(const KernelView& view);

// The kprobes alone; `unavailable` (when given) receives the reason the
// check could not run.
std::vector<KprobeInfo> enumerate_kprobes(const KernelView& view, std::string* unavailable = nullptr);

// The report over given kprobes; `unavailable` non-empty: the check could
// not run; `partial` non-empty: the table was read in part.
std::string render_kprobes(std::span<const KprobeInfo> kprobes, std::string_view unavailable,
                           std::string_view partial = {});

// /sys/vavuvero/kprobes.txt.
std::string format_kprobes(const KernelView& view);

} // namespace orvik::linux
