#pragma once
// Terminal drivers' operations tables. Keyloggers and backdoors replace
// entries of a driver's tty_operations so that every open, write or ioctl on
// a terminal passes through their code. Every registered driver (the
// kernel's `tty_drivers` list) is read and each known slot of its table is
// audited with the kernel pointer audit. Drivers leave the operations they
// lack NULL, so a NULL slot is judged only where every driver has one
// (open, close, write); a driver without a readable operations table, or a
// slot that cannot be read, is a damaged slot. /sys/vavuvero/tty_check.txt.

#include "linux/integrity/pointer_audit.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

// At most this many drivers are walked.
inline constexpr std::uint64_t kTtyDriverCap = 256;

// One audited slot of tty_operations: the label shown and the member read.
struct TtyOpsSlot {
    std::string_view label;
    std::string_view member;
};
std::span<const TtyOpsSlot> tty_ops_slots();

// One registered driver.
struct TtyDriverAudit {
    std::uint64_t driver = 0; // struct tty_driver
    std::string name;         // e.g. "ptm", "ttyS"; empty when unreadable
    std::string driver_name;  // e.g. "pty_master", "serial"; empty when unreadable
    std::uint64_t ops = 0;    // its tty_operations; 0 when null or unreadable
    // In slot-table order; without a table, the one damaged slot "ops".
    std::vector<PtrAudit> slots;
};

struct TtyCheck {
    // Why the drivers could not be audited, without a line feed; empty when
    // they were (a list damaged at its first driver, or whose drivers hold
    // not one kernel function in their operations, is not audited). An
    // unaudited list proves nothing about hooks.
    std::string unavailable;
    bool walk_cut = false; // the list did not close within the cap
    // Why the list read ended short of its head, without a line feed; empty
    // when it did not: a driver that points to itself or back to an earlier
    // driver, a null link, a link out of readable kernel memory. The drivers
    // read before the damage are kept and audited.
    std::string damaged;
    std::vector<TtyDriverAudit> drivers; // in list order

    bool checked() const { return unavailable.empty(); }
    // Why only part of the list was audited (the cap, the damage); empty
    // when all of it was.
    std::string partial() const;
};

TtyCheck check_tty_drivers(const KernelView& view);

// The drivers alone (empty also when the check could not run).
std::vector<TtyDriverAudit> audit_tty_drivers(const KernelView& view);

std::string render_tty_check(const TtyCheck& check);

// /sys/vavuvero/tty_check.txt.
std::string format_tty_check(const KernelView& view);

} // namespace orvik::linux
