#pragma once
// The keyboard notifier chain (`keyboard_notifier_list`): the kernel calls
// every callback on it for each keyboard event, so a rogue callback sees
// every keystroke, the classic kernel keylogger. Each block's callback is
// audited with the kernel pointer audit; a block without one is a damaged
// slot (SUSPICIOUS).
// /sys/vavuvero/keyboard_notifiers.txt.

#include "linux/integrity/pointer_audit.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

// At most this many blocks are walked.
inline constexpr std::uint64_t kKbdNotifierCap = 64;

// One notifier_block of the chain.
struct KbdNotifierAudit {
    std::uint64_t block = 0;  // struct notifier_block
    std::int32_t priority = 0; // 0 when unreadable
    PtrAudit audit;           // of notifier_call, slot "notifier #<position>"
};

struct KbdNotifierCheck {
    // Why the chain could not be audited, without a line feed; empty when
    // it was (a chain whose very first link is damaged is not audited). An
    // unaudited chain proves nothing about keyloggers.
    std::string unavailable;
    bool walk_cut = false; // the chain did not end within the cap
    // Why the chain read ended short of its end, without a line feed; empty
    // when it did not: a block that points to itself or back to an earlier
    // block, a link that cannot be read or leads out of kernel memory. The
    // blocks read before the damage are kept and audited.
    std::string damaged;
    std::vector<KbdNotifierAudit> notifiers; // in chain order

    bool checked() const { return unavailable.empty(); }
    // Why only part of the chain was audited (the cap, the damage); empty
    // when all of it was.
    std::string partial() const;
};

KbdNotifierCheck check_keyboard_notifiers(const KernelView& view);

// The blocks alone (empty also when the check could not run).
std::vector<KbdNotifierAudit> audit_keyboard_notifiers(const KernelView& view);

std::string render_keyboard_notifiers(const KbdNotifierCheck& check);

// /sys/vavuvero/keyboard_notifiers.txt.
std::string format_keyboard_notifiers(const KernelView& view);

} // namespace orvik::linux
