#pragma once
// The seq_operations tables behind /proc/net (tcp, udp, raw, unix, packet
// and others). Network rootkits replace a table's `show` (or `start` /
// `next`) routine to hide connections from netstat-like tools; each table
// found is read and its four routines audited with the kernel pointer
// audit. seq_file calls all four, so a NULL or unreadable one is a damaged
// slot; a check that finds no table, or only tables without one kernel
// function, did not check. /sys/vavuvero/check_afinfo.txt.

#include "linux/integrity/pointer_audit.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

// The tables looked for, in report order.
std::span<const std::string_view> afinfo_table_symbols();

// One seq_operations table.
struct AfinfoAudit {
    std::string name;            // the symbol without its "_seq_ops" ending ("tcp4")
    std::uint64_t table = 0;     // running address of the table
    std::vector<PtrAudit> slots; // start, stop, next, show
};

struct AfinfoCheck {
    // Why no table could be audited, without a line feed; empty when the
    // check ran (no table named, or none holding a kernel function, is not
    // audited). An unaudited check proves nothing about hooks.
    std::string unavailable;
    std::vector<AfinfoAudit> tables; // in afinfo_table_symbols() order; tables the kernel lacks left out

    bool checked() const { return unavailable.empty(); }
};

AfinfoCheck check_afinfo(const KernelView& view);

// The tables alone (empty also when the check could not run).
std::vector<AfinfoAudit> audit_afinfo(const KernelView& view);

std::string render_check_afinfo(const AfinfoCheck& check);

// /sys/vavuvero/check_afinfo.txt.
std::string format_check_afinfo(const KernelView& view);

} // namespace orvik::linux
