#pragma once
// The interrupt descriptor table against kernel text: each of the 256
// gates of `idt_table` should lead into the kernel's own entry code. Linux
// sets every gate, so an empty one is a damaged gate (SUSPICIOUS).
// /sys/vavuvero/check_idt.txt.

#include "linux/integrity/pointer_audit.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

inline constexpr std::size_t kIdtGates = 256;
inline constexpr std::size_t kIdtGateSize = 16;
// Fewer gates than this leading to a kernel address: the table read is not
// the IDT (zeroed or overwritten), and the check is not made.
inline constexpr std::size_t kIdtMinKernelGates = kIdtGates / 2;

struct IdtEntry {
    std::uint8_t vector = 0;
    std::uint64_t handler = 0; // decoded from the gate's three offset fields
    PtrAudit audit;            // slot "vec <n>"
};

// The handler address of one 16-byte x86-64 gate: offset bits 0-15, 16-31
// and 32-63, sign-extended from bit 47 when non-zero.
std::uint64_t decode_idt_gate(std::span<const std::uint8_t, kIdtGateSize> gate);

// The 256 gates in order. Empty exactly when the check could not run (no
// usable kallsyms, no `idt_table`, an unreadable table, one in which fewer
// than kIdtMinKernelGates gates lead to a kernel address); then `unavailable`
// (when given) receives the reason, otherwise it is cleared.
std::vector<IdtEntry> audit_idt(const KernelView& view, std::string* unavailable = nullptr);

// The report over given gates; `unavailable` is used when there are none.
std::string render_check_idt(std::span<const IdtEntry> entries, std::string_view unavailable);

// /sys/vavuvero/check_idt.txt.
std::string format_check_idt(const KernelView& view);

} // namespace orvik::linux
