#pragma once
// The counters of every threat-hunting check, gathered in one pass for the
// two aggregate views (/sys/vavuvero/vavuvero.txt and the forensic
// snapshot). A check that could not run is named with its reason and its
// counters stay 0: it is never counted as clean.

#include "linux/system/live_copy.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

// Names of the checks as both views print them.
inline constexpr std::string_view kCheckMalfind = "malfind";
inline constexpr std::string_view kCheckPsscan = "psscan";
inline constexpr std::string_view kCheckHiddenModules = "hidden_modules";
inline constexpr std::string_view kCheckSyscall = "check_syscall";
inline constexpr std::string_view kCheckTty = "tty_check";
inline constexpr std::string_view kCheckKeyboard = "keyboard_notify";
inline constexpr std::string_view kCheckIdt = "check_idt";
inline constexpr std::string_view kCheckAfinfo = "check_afinfo";
inline constexpr std::string_view kCheckCreds = "check_creds";
inline constexpr std::string_view kCheckModules = "check_modules";
inline constexpr std::string_view kCheckEbpf = "ebpf";
inline constexpr std::string_view kCheckEntropy = "entropy";
inline constexpr std::string_view kCheckKprobes = "kprobes";
inline constexpr std::string_view kCheckTracepoints = "tracepoints";
inline constexpr std::string_view kCheckAvEdr = "av_edr";
inline constexpr std::string_view kCheckHiddenMounts = "hidden_mounts";

struct ThreatHuntTally {
    std::uint64_t malfind_regions = 0, malfind_pids = 0, malfind_markers = 0, malfind_marker_pids = 0;
    std::uint64_t psscan_total = 0, psscan_hidden = 0;
    std::uint64_t hidden_modules_records = 0, hidden_modules = 0;
    std::uint64_t syscall_total = 0, syscall_hooked = 0, syscall_suspicious = 0;
    // tty and /proc/net tables: *_module_provided counts the HOOKED pointers
    // into a listed module whose own memory holds the table (a driver the
    // module provides); they are shown, not weighed.
    std::uint64_t tty_drivers = 0, tty_ops = 0, tty_hooked = 0, tty_suspicious = 0, tty_module_provided = 0;
    // Keyboard notifiers: every HOOKED callback is weighed, listed module or
    // not, since seeing every keystroke is what a notifier in a module is
    // for; kbd_modules names the modules that hold them (distinct, in chain
    // order).
    std::uint64_t kbd_notifiers = 0, kbd_hooked = 0, kbd_suspicious = 0;
    std::vector<std::string> kbd_modules;
    std::uint64_t idt_gates = 0, idt_hooked = 0, idt_suspicious = 0;
    std::uint64_t afinfo_protocols = 0, afinfo_ops = 0, afinfo_hooked = 0, afinfo_suspicious = 0,
                  afinfo_module_provided = 0;
    // Shared credentials: creds_flagged counts every flagged entry of
    // check_creds.txt, the two kinds after it (CredFlags).
    std::uint64_t creds_total = 0, creds_flagged = 0, creds_shared_root = 0, creds_shared_pid = 0;
    std::uint64_t modules_total = 0, modules_asymmetric = 0;
    // Modules in only one copy of the module tree (not being loaded or
    // freed), and the text naming them: the kernel keeps both copies alike.
    std::uint64_t modules_tree_copies_differ = 0;
    std::string modules_tree_copies;
    // Mounts of the initial namespace on their super block's list of mounts
    // but unlinked from the mount tree, which the kernel never leaves a
    // mount of a namespace.
    std::uint64_t mounts_hidden = 0;
    std::uint64_t ebpf_total = 0, ebpf_tracing = 0;
    std::uint64_t entropy_pids = 0, entropy_hits = 0;
    std::uint64_t kprobes_total = 0, kprobes_hooked = 0, kprobes_module_provided = 0;
    // Tracepoint handlers: *_module_provided counts the HOOKED handlers in
    // the memory of a listed module (out-of-tree tracers register their
    // probes that way); shown, not weighed. A handler in memory no listed
    // module owns (none, or one the module tree alone knows) is weighed.
    std::uint64_t tracepoints_total = 0, tracepoints_hooked = 0, tracepoints_suspicious = 0,
                  tracepoints_module_provided = 0;
    // Damaged slots, counted within each check's SUSPICIOUS (kprobes:
    // probes with a damaged handler): handler slots the kernel always fills
    // that hold NULL, cannot be read or lead to no kernel code.
    std::uint64_t syscall_damaged = 0, tty_damaged = 0, kbd_damaged = 0, idt_damaged = 0, afinfo_damaged = 0,
                  kprobes_damaged = 0, tracepoints_damaged = 0;
    std::uint64_t userspace_agents = 0, lkm_agents = 0;
    std::vector<std::string> products; // distinct, in first-seen order

    // Checks that could not run, with the reason; their counters are 0.
    std::map<std::string, std::string, std::less<>> not_checked;
    // Checks that ran over only part of what they cover (a task list that
    // did not close), with what was reached; their counters are shown.
    std::map<std::string, std::string, std::less<>> partial;
    // Checks that ran over all they cover, with what that was when it is
    // worth saying (no process has user memory: nothing to scan); shown
    // under their counters, not weighed.
    std::map<std::string, std::string, std::less<>> checked_notes;
    // Why the ISF does not describe the dumped kernel, empty when it does.
    // Every check reads the dump through the ISF's layouts and addresses, so
    // then none is run: each is NOT CHECKED and no verdict is clean.
    std::string isf_mismatch;
    // Why the dumped kernel had not started (kernel_start.hpp), empty when
    // it may have: its structures were never set up, so none is checked,
    // and what its image holds half made (a banner half moved, code in the
    // decompressor's filtered form) accuses nobody.
    std::string kernel_not_started;
    // Why the kernel's own banner is not the banner of the build whose
    // layout it follows (KernelContext::banner_altered), empty when it is:
    // kernel read-only data was written, a compromise signal.
    std::string banner_altered;
    // Why the hook checks placed pointers with the ISF's symbol addresses
    // rather than the dump's own kallsyms (KallsymsResult::isf_note); empty
    // when kallsyms was used as recovered.
    std::string symbol_source_note;
    // Caveats on the whole dump, by name: every check ran, but what they
    // read may not be what the kernel held (the dump holds two different
    // copies of some memory, ...). Any caveat keeps "nothing found" from
    // being an all-clear.
    std::map<std::string, std::string, std::less<>> dump_caveats;
    // Motion a check found between two views of the kernel that only a
    // copy taken while the machine ran makes (a fork, an exit, a module or
    // a mount caught between its writes), each worded with the check's
    // name: the caveat kCaveatLiveCopy says it, with the task list's own.
    std::vector<MotionEvidence> motion;

    bool checked(std::string_view check) const { return !not_checked.contains(check); }
    // Every check ran over all it covers, on a dump without caveats: only
    // then can "nothing found" be said of the whole dump.
    bool complete() const { return not_checked.empty() && partial.empty() && dump_caveats.empty(); }
    // Whether any check that counts damaged slots ran: without one, there
    // is no count of them (not 0).
    bool slots_checked() const;
    // Every damaged slot over all checks (those that ran).
    std::uint64_t damaged_slots() const
    {
        return syscall_damaged + tty_damaged + kbd_damaged + idt_damaged + afinfo_damaged + kprobes_damaged +
               tracepoints_damaged;
    }
    // "check_syscall, check_idt": the checks that found damaged slots.
    std::string damaged_checks() const;
    // The one kernel-compromise test, shared by vavuvero.txt, the snapshot
    // and triage.txt: hidden tasks or modules, HOOKED system calls, gates or
    // kprobes or keyboard notifiers, HOOKED tty / /proc/net pointers that no
    // listed module provides, HOOKED tracepoint handlers outside listed modules,
    // shared root credentials or a pid two listed tasks hold, a module in
    // only one of the list and the tree or in only one copy of the tree, a
    // mount hidden from the mount tree, a damaged handler slot (a kernel
    // does not run with one), or a kernel banner that is not its build's:
    // every HIGH finding of the kernel indicator sources.
    bool kernel_compromise() const;
    // The snapshot's test: the kernel-compromise test plus writable-
    // executable anonymous memory.
    bool snapshot_suspicious() const;

    enum class Verdict { Clean, Incomplete, Suspicious };
    // SUSPICIOUS on a kernel-compromise signal; else INCOMPLETE while a check
    // did not run, ran over part of what it covers or the dump carries a
    // caveat; else clean.
    Verdict kernel_verdict() const;
    // The same with the snapshot's test.
    Verdict snapshot_verdict() const;
};

// Why a check that reads kernel structures cannot be believed on this view
// (the ISF describes another kernel than the dump's); empty when it can.
std::string isf_mismatch_not_checked(const KernelView& view);

// The dump caveat of differing overlapping copies, and its text.
inline constexpr std::string_view kCaveatMemoryCopies = "memory copies";
inline constexpr std::string_view kCaveatLostMemory = "lost memory";
// The ISF is another build of the dump's release whose addresses all fit
// (KernelContext::isf_other_build): its structure layouts are not proven.
inline constexpr std::string_view kCaveatIsfOtherBuild = "ISF of another build";
// The dump's lists of tasks contradict each other as only a copy taken
// while the kernel ran leaves them (live_copy.hpp).
inline constexpr std::string_view kCaveatLiveCopy = "copied while running";
// The task list holds links no list operation of a running kernel writes
// (LiveCopy::damage): the list the checks walked is not as the kernel kept
// it.
inline constexpr std::string_view kCaveatTaskListDamage = "task-list damage";
std::string memory_copies_caveat(std::uint64_t differing_pages);
// The caveat for memory the dump names as captured but cannot give.
std::string lost_memory_caveat(std::size_t stretches, std::uint64_t bytes);

// Runs every check once.
ThreatHuntTally collect_threat_hunt_tally(const KernelView& view);

// The tally shared by the summary, the snapshot and the flat exports: run
// once per Engine (every call, for a view without shared lists).
std::shared_ptr<const ThreatHuntTally> shared_threat_hunt_tally(const KernelView& view);

} // namespace orvik::linux
