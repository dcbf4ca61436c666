#pragma once
// task_struct candidates carved out of the whole physical address space by
// their structure, independently of the task list, each compared with the
// view's process list, by address. Whether a candidate is a task at all is
// task_candidate.hpp's question; what became of it (visible, hidden, in the
// making, refused, exited, unknown) is task_fate.hpp's. A thread is visible
// only on its leader's thread list. A task unlinked from the task list
// shows up HIDDEN, and so does any task the PID allocator names, or a
// children or thread list, or a css_set's task list holds, that the list
// lacks, and any unlisted one holding a word of task_struct that no live
// task holds (task_candidate.hpp); the slab remnant of a released task shows up as exited, and a
// copy a fork is making or gave up on as in-making or refused, and one
// that never got a kernel stack of its own as unstacked, outside every
// verdict. On a task list cut with a gap left (damage: a kernel cannot run
// with its list cut), a task stranded in the gap reads unknown, not
// reached by the walk, when another list names it; one unlinked from the
// list around it, or that no other list names, stays HIDDEN.
// In a dump copied while the machine ran (live_copy.hpp), a task that the
// kernel's fork or exit path moved during the copy (its own words say so,
// or it is not settled and other tasks' links show the copy live), and
// that the kernel names elsewhere, reads unknown, changed while the copy
// was taken; the scan is then partial. A settled task off the list reads
// HIDDEN in any copy.
// /sys/vavuvero/psscan.txt.

#include "linux/integrity/task_candidate.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct PsScanHit {
    std::uint64_t task_pa = 0;
    std::uint64_t task_va = 0; // its kernel address; 0 when not known (no direct map)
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
    // Undecided as well: off a task list cut with a gap left, named by
    // another list of the kernel (the PID allocator, a children, thread or
    // css_set list, a run queue), and stranded in the gap, its own place on
    // the list intact (task_list_gap.hpp): not reached by the cut walk.
    bool unreached = false;
    // Undecided as well: in a dump copied while the machine ran
    // (live_copy.hpp), named by another list of the kernel and changed while
    // the copy was taken (changed_during_copy).
    bool changed = false;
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
    // A word of the carved task's structure that no live task holds
    // (CarvedTask::mark): HIDDEN unless visible; empty when none.
    std::string mark;
    // In a copy taken while the machine ran, a start time later than fork
    // order allows (fork_order.hpp), worded: the task was judged by the
    // bound; empty when none.
    std::string start_mark;
    // Not visible: a copy that a fork is still making (in_making), gave up
    // on (refused), or never gave a kernel stack of its own (unstacked),
    // never a process of its own (task_fate.hpp); `fork_of` names the task
    // whose PID it holds.
    bool in_making = false;
    bool refused = false;
    bool unstacked = false;
    bool mid_copy = false; // unstacked: caught while its forker was copying it
    std::string fork_of;

    bool hidden() const { return !visible && !exited && !undecided && !in_making && !refused && !unstacked; }
};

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
    // a task could not be told thread, hidden or exited, nor a copy a fork
    // is making or an idle task from a hidden one, for want of the run
    // queues (marked unknown), a listed task's pid is damaged (named), or a
    // candidate off every list that holds a live task's words could not be
    // told task or not (task_candidate.hpp; not shown), or the task list
    // is cut with a gap left (the tasks stranded in it marked unknown).
    // Empty otherwise (and whenever `unavailable` is set).
    std::string partial;
    // What the walks of the kernel's lists met and went past (an entry of a
    // children list whose parent is another task): shown, not weighed.
    std::string note;
    // What only a copy of the running machine read at two moments gives,
    // worded for the dump's caveat: two copies in the making of one forker.
    // Empty when none.
    std::string motion;
};
PsScan run_psscan(const KernelView& view);

// The scan, run once per Engine (every call, for a view without shared
// lists): a dump does not change, and every summary, the indicators and
// the shared-credentials check weigh the same carved tasks.
std::shared_ptr<const PsScan> shared_psscan(const KernelView& view);

// The status word of a candidate's row: HIDDEN, unknown, in-making,
// refused, unstacked, exited or visible.
const char* psscan_status(const PsScanHit& hit);

// `unavailable` and `partial`: the scan's reasons (PsScan), shown as a
// not-checked or a partial line.
std::string render_vavuvero_psscan(std::vector<PsScanHit> hits, std::string_view unavailable = {},
                                   std::string_view partial = {}, std::string_view note = {});

// /sys/vavuvero/psscan.txt.
std::string format_vavuvero_psscan(const KernelView& view);

} // namespace orvik::linux
