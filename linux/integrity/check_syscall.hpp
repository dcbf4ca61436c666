#pragma once
// The system-call table against kernel text: every slot of
// `sys_call_table` should point at a system-call handler inside the
// kernel's text. A slot that points outside the kernel image is a hook; one
// inside text whose nearest symbol is no handler is doubtful. The kernel
// fills every slot (unimplemented calls lead to sys_ni_syscall), so a NULL
// or unreadable slot, or one pointing at kernel data, is a damaged slot.
// /sys/vavuvero/check_syscall.txt.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct KallsymsResult;

inline constexpr std::uint32_t kSyscallOk = 0;
inline constexpr std::uint32_t kSyscallSuspicious = 1;
inline constexpr std::uint32_t kSyscallHooked = 2;

// Slots read when neither the ISF nor the next symbol tells the table's size.
inline constexpr std::uint32_t kSyscallDefaultSlots = 600;
// Of a table read with the default slot count, the first slots judged for
// being a table at all (every x86-64 kernel has more system calls); a NULL
// past them, and past the last native handler, is not called damaged.
inline constexpr std::uint32_t kSyscallJudgedSlots = 256;

struct SyscallEntry {
    std::uint32_t nr = 0;
    std::uint64_t target = 0; // the pointer stored in the slot
    // Nearest symbol at or below target (shown_name); "<null>" for a null
    // slot, "<unused>" for padding past the table, "<unreadable>".
    std::string symbol;
    std::uint64_t offset = 0; // target - symbol's address; 0 without a symbol
    std::uint32_t status = kSyscallOk;
    std::string note;
    // The listed module whose memory holds target; empty when none does.
    std::string module;
    // target lies in the module mapping area (listed module or not).
    bool in_module_area = false;
    // The module holding target that only the module address tree knows
    // (hidden from the module list); empty otherwise.
    std::string tree_module;
    // The module's own name for the function at target (see PtrAudit).
    std::string module_symbol;
    std::uint64_t module_symbol_offset = 0;
    // SUSPICIOUS because the slot holds no handler at all (NULL, unreadable,
    // kernel data or no kernel address), see PtrAudit::damaged.
    bool damaged = false;
};

// True for the names the kernel gives system-call handlers (sys_ni_syscall included).
bool name_is_syscall_handler(std::string_view name);

// Every slot in table order. The table has the kernel's own number of slots
// when the ISF tells it (the array type of sys_call_table, else
// NR_syscalls); else it runs to the next kallsyms symbol (at most 0xffff
// bytes), where only NULL words closer to that symbol than its alignment
// may be padding; else 600 slots are read. Every NULL slot of the table is
// a damaged slot. In a table of known size a slot that cannot be read is a
// damaged slot, in one of the default size it ends it.
// Empty exactly when the check could not run: then `unavailable` (when
// given) receives the reason ("kallsyms were not extracted", "kallsyms does
// not contain sys_call_table", a table in which fewer than three slots in
// four hold a kernel address, zeroed or overwritten, ...) and
// the check counts as not made; otherwise it is cleared.
// A count from the ISF below the slot of the last system-call handler the
// table holds is refused: the table is read to that handler, and `note`
// (when given) says so; otherwise it is cleared.
std::vector<SyscallEntry> check_syscall_table(const KernelView& view, std::string* unavailable = nullptr,
                                              std::string* note = nullptr);

// The report over given entries; `unavailable` is used when there are none,
// `note` is shown under the header.
std::string render_check_syscall(std::span<const SyscallEntry> entries, std::string_view unavailable,
                                 std::string_view note = {});

// /sys/vavuvero/check_syscall.txt.
std::string format_check_syscall(const KernelView& view);

} // namespace orvik::linux
