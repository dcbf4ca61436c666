#pragma once
// task_struct candidates carved out of the whole physical address space by
// their structure, independently of the task list, each compared with the
// view's process list, by address. A thread is visible only on its
// leader's thread list. A task unlinked from the task list shows up HIDDEN,
// and so does any task the PID allocator names, or a children or thread
// list, or a css_set's task list holds, that the list lacks; the slab
// remnant of a released task (EXIT_DEAD, no PID of its own, off its
// parent's children list, as release_task leaves it; off every list and no
// longer in the allocator) shows up as exited. A task's name is not judged:
// an empty one does not drop it.
// /sys/vavuvero/psscan.txt.

#include "memory/kernel_view.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct PsScanHit {
    std::uint64_t task_pa = 0;
    std::uint32_t pid = 0;
    std::uint32_t tgid = 0;
    std::string comm; // shown_name of the task's name, as in the process list
    bool visible = false; // accounted for by the process list
    // Not visible, and the PID allocator no longer names this task: the
    // remnant of an exited task rather than a hidden one.
    bool exited = false;
    // Not visible, and the PID allocator could not be read soundly, so
    // hidden cannot be told from exited: shown as unknown, and the scan as
    // not checked.
    bool undecided = false;
    // Named by the PID allocator but not carved by the scan (its page not in
    // the dump, or its structure overwritten): hidden all the same, shown
    // with the allocator's task address (task_pa 0 when outside the dump).
    bool from_allocator = false;
    // Held by a listed task's children list or by a thread list, but not
    // carved: hidden, shown likewise.
    bool from_links = false;
    // Of those, held only by a css_set's task list.
    bool from_css_set = false;
    // Why a thread list's entry is HIDDEN, not a thread (LinkedTask::posing);
    // empty for the others.
    std::string posing;

    bool hidden() const { return !visible && !exited && !undecided; }
};

inline constexpr std::uint64_t kPsScanWindow = 4ULL << 20;
inline constexpr std::uint64_t kPsScanOverlap = 32;
// A task's state word holds only the kernel's task-state bits, all below
// TASK_STATE_MAX (bit 16 at most on kernels to date). Sleeping tasks carry
// flag bits above the basic states: TASK_FREEZABLE (0x2000) with
// TASK_INTERRUPTIBLE in a sleeping shell, TASK_NOLOAD (0x400) in an idle
// kernel thread (TASK_IDLE, 0x402).
inline constexpr std::uint32_t kPsScanStateMax = 0xffff;

// The 16-byte comm field holds a name whose first byte is not NUL. Neither
// the name's characters, nor its length, nor the bytes after its first NUL
// are judged: a task must not escape the scan by what it calls itself.
bool plausible_comm(std::span<const std::uint8_t, 16> bytes);

// A list link as list_del leaves it (LIST_POISON1 or LIST_POISON2, with or
// without the x86-64 poison offset).
bool is_list_poison(std::uint64_t value);

// Candidates in ascending physical address order. `unavailable` (when
// given) receives why the scan cannot stand as a check: it could not run
// (no layer, symbols or task fields; no candidates then), or candidates off
// the task list could not be told hidden from exited because the PID
// allocator was unreadable, cut, or named fewer than half of the listed
// PIDs (those are marked undecided). Empty when the scan is a check.
std::vector<PsScanHit> scan_for_tasks(const KernelView& view, std::string* unavailable = nullptr);

// The scan with both of its reasons.
struct PsScan {
    std::vector<PsScanHit> hits;
    std::string unavailable; // as scan_for_tasks gives it
    // The scan ran, but over less than all it judges: the PID allocator
    // could not be read soundly (a task it names that the task list lacks is
    // not looked for), a children or thread list could not be walked whole,
    // a task could not be told thread, hidden or exited (marked unknown), or
    // a listed task's pid is damaged (named). Empty otherwise (and whenever
    // `unavailable` is set).
    std::string partial;
    // What the walks of the kernel's lists met and went past (an entry of a
    // children list whose parent is another task): shown, not weighed.
    std::string note;
};
PsScan run_psscan(const KernelView& view);

// `unavailable` and `partial`: the scan's reasons (PsScan), shown as a
// not-checked or a partial line.
std::string render_vavuvero_psscan(std::vector<PsScanHit> hits, std::string_view unavailable = {},
                                   std::string_view partial = {}, std::string_view note = {});

// /sys/vavuvero/psscan.txt.
std::string format_vavuvero_psscan(const KernelView& view);

} // namespace orvik::linux
