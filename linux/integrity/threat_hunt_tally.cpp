#include "linux/integrity/threat_hunt_tally.hpp"

#include "linux/integrity/av_edr.hpp"
#include "linux/integrity/check_afinfo.hpp"
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/ebpf.hpp"
#include "linux/integrity/entropy.hpp"
#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/indicator_sources.hpp"
#include "linux/integrity/kernel_start.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/malfind.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/module_motion.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/system/lone_init_task.hpp"
#include "linux/shared_lists.hpp"
#include "linux/system/live_copy.hpp"
#include "memory/kernel_context.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <span>
#include <unordered_set>

namespace orvik::linux {

namespace {

// The view's process list, or none (a conditional with an empty temporary
// would copy the whole list).
std::span<const Process> processes_of(const KernelView& view)
{
    return view.processes ? std::span<const Process>(*view.processes) : std::span<const Process>();
}

void note_not_checked(ThreatHuntTally& tally, std::string_view check, std::string why)
{
    tally.not_checked.emplace(std::string(check), why.empty() ? std::string("could not run") : std::move(why));
    // Not checked says more than partial.
    if (const auto it = tally.partial.find(check); it != tally.partial.end())
        tally.partial.erase(it);
}

// A check that ran over only part of what it covers; a second reason joins
// the first (a task list cut short and unreadable records).
void note_partial(ThreatHuntTally& tally, std::string_view check, const std::string& why)
{
    auto [it, added] = tally.partial.emplace(std::string(check), why);
    if (!added)
        it->second += "; " + why;
}

// A check that set two views of the kernel side by side and found one of
// them caught mid-change by the kernel's own writes: it is partial (what
// moved was not judged), and the motion is kept, worded, for the dump's
// caveat that the copy was taken while the machine ran.
void note_motion(ThreatHuntTally& tally, std::string_view check, const std::string& motion)
{
    if (motion.empty())
        return;
    note_partial(tally, check, motion);
    tally.motion.push_back({fmt::format("{}: {}", check, motion), {}});
}

// A check over every process: not checked when no task was reached,
// partial when the task list did not close. False when it cannot run.
bool note_task_list_coverage(const KernelView& view, ThreatHuntTally& tally, std::string_view check)
{
    const TaskListCoverage coverage = task_list_coverage(view);
    if (coverage == TaskListCoverage::Whole)
        return true;
    if (coverage == TaskListCoverage::None) {
        note_not_checked(tally, check, task_list_shortfall(view));
        return false;
    }
    tally.partial.emplace(std::string(check), task_list_shortfall(view));
    return true;
}

// A scan over every process's areas: not checked when no process's areas
// could be listed, partial when some could not be walked whole; checked
// with a note when the whole task list holds no process with user memory.
void note_area_coverage(ThreatHuntTally& t, std::string_view check, const AreaCoverage& coverage)
{
    if (std::string why = coverage.not_checked(); !why.empty())
        note_not_checked(t, check, std::move(why));
    else if (std::string why = coverage.partial(); !why.empty())
        note_partial(t, check, why);
    else if (std::string note = coverage.checked_note(); !note.empty())
        t.checked_notes.emplace(std::string(check), std::move(note));
}

void tally_malfind(const KernelView& view, ThreatHuntTally& t)
{
    if (!note_task_list_coverage(view, t, kCheckMalfind))
        return;
    AreaCoverage coverage = area_coverage_of(view);
    std::uint64_t failed = 0;
    for (const Process& process : processes_of(view)) {
        std::vector<MalfindHit> hits;
        VmaWalk walk;
        try {
            hits = find_malfind(view, process, &walk);
        } catch (const std::exception& error) {
            ++failed;
            walk.unlisted = error.what();
        }
        coverage.add(process, walk);
        if (hits.empty())
            continue;
        const auto markers = static_cast<std::uint64_t>(
            std::count_if(hits.begin(), hits.end(), [](const MalfindHit& h) { return h.is_marker; }));
        t.malfind_regions += hits.size();
        ++t.malfind_pids;
        t.malfind_markers += markers;
        t.malfind_marker_pids += markers != 0 ? 1 : 0;
    }
    if (!processes_of(view).empty() && failed == processes_of(view).size())
        note_not_checked(t, kCheckMalfind, "no process's memory map could be read");
    else
        note_area_coverage(t, kCheckMalfind, coverage);
}

void tally_entropy(const KernelView& view, ThreatHuntTally& t)
{
    if (!note_task_list_coverage(view, t, kCheckEntropy))
        return;
    AreaCoverage coverage = area_coverage_of(view);
    for (const Process& process : processes_of(view)) {
        if (process.mm == 0)
            continue;
        std::vector<EntropyHit> hits;
        VmaWalk walk;
        try {
            hits = scan_entropy(view, process, &walk);
        } catch (const std::exception& error) {
            walk.unlisted = error.what();
        }
        coverage.add(process, walk);
        const auto high = static_cast<std::uint64_t>(std::count_if(hits.begin(), hits.end(), is_high_entropy));
        t.entropy_hits += high;
        t.entropy_pids += high != 0 ? 1 : 0;
    }
    note_area_coverage(t, kCheckEntropy, coverage);
}

void tally_tasks_and_modules(const KernelView& view, ThreatHuntTally& t)
{
    const std::shared_ptr<const PsScan> scan = shared_psscan(view);
    // A task the scan reads HIDDEN was found hidden by the kernel's own
    // lists (or a word no live task holds), whatever else could not be
    // read: the scan is weighed, not called unchecked.
    const bool hidden_found =
        std::any_of(scan->hits.begin(), scan->hits.end(), [](const PsScanHit& h) { return h.hidden(); });
    if (!scan->unavailable.empty()) {
        note_not_checked(t, kCheckPsscan, scan->unavailable);
    } else if (weigh_lone_init_task(view).contradicted() || note_task_list_coverage(view, t, kCheckPsscan) ||
               hidden_found) {
        // Against a task list cut short, live tasks past the cut show HIDDEN;
        // so do the tasks the PID allocator and the run queues name when the
        // list holds init_task alone (no early kernel: the list was cut).
        // Reached by no walk of the task list, the scan is partial.
        if (const auto it = t.not_checked.find(kCheckPsscan); it != t.not_checked.end()) {
            note_partial(t, kCheckPsscan, it->second);
            t.not_checked.erase(it);
        }
        const std::vector<PsScanHit>& hits = scan->hits;
        t.psscan_total = hits.size();
        t.psscan_hidden = static_cast<std::uint64_t>(
            std::count_if(hits.begin(), hits.end(), [](const PsScanHit& h) { return h.hidden(); }));
        if (hits.empty())
            note_not_checked(t, kCheckPsscan, "no task structure was found in physical memory");
        else if (!scan->partial.empty())
            note_partial(t, kCheckPsscan, scan->partial);
        note_motion(t, kCheckPsscan, scan->motion);
    }

    if (HiddenModuleScan scan = scan_hidden_modules(view); !scan.unusable.empty()) {
        note_not_checked(t, kCheckHiddenModules, std::move(scan.unusable));
    } else {
        const std::vector<HiddenModuleHit>& rows = scan.rows;
        // The module tree read in part at a module caught mid-change.
        if (!scan.tree_partial.empty())
            note_partial(t, kCheckHiddenModules, scan.tree_partial);
        t.hidden_modules_records = rows.size();
        t.hidden_modules = static_cast<std::uint64_t>(
            std::count_if(rows.begin(), rows.end(), [](const HiddenModuleHit& h) { return h.hidden(); }));
        note_motion(t, kCheckHiddenModules, hidden_modules_motion(rows));
    }

    if (std::string why = module_crossview_unavailable(view); !why.empty()) {
        note_not_checked(t, kCheckModules, std::move(why));
    } else {
        const std::vector<ModuleCrossView> rows = audit_modules_cross(view);
        if (std::string partial = module_tree_partial(view); !partial.empty())
            note_partial(t, kCheckModules, partial);
        t.modules_total = rows.size();
        t.modules_asymmetric = static_cast<std::uint64_t>(
            std::count_if(rows.begin(), rows.end(), [](const ModuleCrossView& m) { return m.asymmetric(); }));
        t.modules_tree_copies_differ = static_cast<std::uint64_t>(
            std::count_if(rows.begin(), rows.end(), [](const ModuleCrossView& m) { return m.copies_differ(); }));
        t.modules_tree_copies = module_tree_copies_finding(rows);
        if (std::string updating = module_tree_copies_updating(rows); !updating.empty())
            note_partial(t, kCheckModules, updating);
        note_motion(t, kCheckModules, module_views_motion(rows));
    }

    // The module list read but for its break: the module checks that ran
    // judged the rest, and the modules at the break not (the text says
    // so). A break a load or unload in flight leaves is motion, kept once
    // for the dump's caveat.
    const ModuleListBreakReading list_break = read_module_list_break(walk_module_list(view));
    bool motion_kept = false;
    for (const std::string_view check : {kCheckModules, kCheckHiddenModules}) {
        if (list_break.text.empty() || !t.checked(check))
            continue;
        if (list_break.motion && !motion_kept) {
            note_motion(t, check, list_break.text);
            motion_kept = true;
        } else {
            note_partial(t, check, list_break.text);
        }
    }

    if (std::string why = cred_sharing_unavailable(view); !why.empty()) {
        note_not_checked(t, kCheckCreds, std::move(why));
    } else if (weigh_lone_init_task(view).contradicted() || note_task_list_coverage(view, t, kCheckCreds)) {
        // A list cut at init_task leaves the audit the tasks the hidden-task
        // scan found off it, as it leaves psscan its rows: checked, as psscan is.
        const CredAudit audit = run_cred_audit(view);
        t.creds_total = audit.records.size();
        const CredFlags flags = count_cred_flags(audit.records, audit.shared_pids);
        t.creds_flagged = flags.total();
        t.creds_shared_root = flags.shared_root;
        t.creds_shared_pid = flags.shared_pid;
        // Two moments read as one (a fork's copy already listed, a thread
        // met on the task list): the copy was taken while the machine ran.
        for (const CredTransition& moved : audit.transitions)
            if (moved.motion)
                t.motion.push_back({fmt::format("{}: {}", kCheckCreds, moved.text()), {moved.copy, moved.other}});
        if (audit.tasks != 0 && audit.unread_pointers == audit.tasks)
            note_not_checked(t, kCheckCreds, audit.shortfall());
        else if (const std::string shortfall = audit.shortfall(); !shortfall.empty())
            note_partial(t, kCheckCreds, shortfall);
    }
}

// Mounts hidden from the mount tree: not checked when the super blocks'
// lists of mounts were not read, partial when some were read in part.
void tally_mounts(const KernelView& view, ThreatHuntTally& t)
{
    const MountList mounts = collect_mounts(view);
    if (std::string why = unlinked_mounts_not_checked(mounts); !why.empty()) {
        note_not_checked(t, kCheckHiddenMounts, std::move(why));
        return;
    }
    if (const std::string why = unlinked_mounts_partial(mounts); !why.empty())
        note_partial(t, kCheckHiddenMounts, why);
    note_motion(t, kCheckHiddenMounts, unlinked_mounts_motion(mounts));
    t.mounts_hidden = mounts.unlinked.size();
}

void tally_hooks(const KernelView& view, ThreatHuntTally& t)
{
    std::string why;
    const std::vector<SyscallEntry> syscalls = check_syscall_table(view, &why);
    if (syscalls.empty())
        note_not_checked(t, kCheckSyscall, why);
    t.syscall_total = syscalls.size();
    for (const SyscallEntry& e : syscalls) {
        t.syscall_hooked += e.status == kSyscallHooked ? 1 : 0;
        t.syscall_suspicious += e.status == kSyscallSuspicious ? 1 : 0;
        t.syscall_damaged += e.damaged ? 1 : 0;
    }

    const std::vector<IdtEntry> gates = audit_idt(view, &why);
    if (gates.empty())
        note_not_checked(t, kCheckIdt, why);
    t.idt_gates = gates.size();
    for (const IdtEntry& g : gates) {
        t.idt_hooked += g.audit.status == kPtrHooked ? 1 : 0;
        t.idt_suspicious += g.audit.status == kPtrSuspicious ? 1 : 0;
        t.idt_damaged += g.audit.damaged ? 1 : 0;
    }

    // A walk cut at its cap or ended by a damaged link keeps what it read
    // (a hook found there still counts) and leaves its check partial.
    const KprobeScan kprobes = scan_kprobes(view);
    if (!kprobes.checked())
        note_not_checked(t, kCheckKprobes, kprobes.unavailable);
    else if (!kprobes.partial.empty())
        note_partial(t, kCheckKprobes, kprobes.partial);
    t.kprobes_total = kprobes.kprobes.size();
    for (const KprobeInfo& k : kprobes.kprobes) {
        const bool pre = k.pre_audit.status == kPtrHooked;
        const bool post = k.post_audit.status == kPtrHooked;
        t.kprobes_hooked += pre || post ? 1 : 0;
        t.kprobes_damaged += k.pre_audit.damaged || k.post_audit.damaged ? 1 : 0;
    }

    // Handlers and tables that modules may provide: a HOOKED pointer into
    // the listed module that registers it is shown apart and not weighed.
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    const std::vector<TracepointInfo> tracepoints = enumerate_active_tracepoints(view, &why);
    if (!why.empty())
        note_not_checked(t, kCheckTracepoints, why);
    else if (const std::string partial = tracepoints_partial(view, tracepoints); !partial.empty())
        note_partial(t, kCheckTracepoints, partial);
    t.tracepoints_total = tracepoints.size();
    for (const TracepointInfo& tp : tracepoints)
        for (const TracepointHandler& h : tp.handlers) {
            t.tracepoints_hooked += h.audit.status == kPtrHooked ? 1 : 0;
            t.tracepoints_suspicious += h.audit.status == kPtrSuspicious ? 1 : 0;
            t.tracepoints_damaged += h.audit.damaged ? 1 : 0;
            t.tracepoints_module_provided += in_listed_module(h.audit, ctx.modules) ? 1 : 0;
        }

    const TtyCheck tty = check_tty_drivers(view);
    if (!tty.checked())
        note_not_checked(t, kCheckTty, tty.unavailable);
    else if (const std::string partial = tty.partial(); !partial.empty())
        note_partial(t, kCheckTty, partial);
    t.tty_drivers = tty.drivers.size();
    for (const TtyDriverAudit& d : tty.drivers) {
        t.tty_ops += d.slots.size();
        for (const PtrAudit& a : d.slots) {
            t.tty_hooked += a.status == kPtrHooked ? 1 : 0;
            t.tty_suspicious += a.status == kPtrSuspicious ? 1 : 0;
            t.tty_damaged += a.damaged ? 1 : 0;
            t.tty_module_provided += is_module_provided(a, ctx.modules, d.ops) ? 1 : 0;
        }
    }

    const KbdNotifierCheck kbd = check_keyboard_notifiers(view);
    if (!kbd.checked())
        note_not_checked(t, kCheckKeyboard, kbd.unavailable);
    else if (const std::string partial = kbd.partial(); !partial.empty())
        note_partial(t, kCheckKeyboard, partial);
    t.kbd_notifiers = kbd.notifiers.size();
    for (const KbdNotifierAudit& n : kbd.notifiers) {
        t.kbd_hooked += n.audit.status == kPtrHooked ? 1 : 0;
        t.kbd_suspicious += n.audit.status == kPtrSuspicious ? 1 : 0;
        t.kbd_damaged += n.audit.damaged ? 1 : 0;
        // A keylogger whose module stays listed is still a keylogger.
        const std::string& owner = !n.audit.module.empty() ? n.audit.module : n.audit.tree_module;
        if (n.audit.status == kPtrHooked && !owner.empty() &&
            std::find(t.kbd_modules.begin(), t.kbd_modules.end(), owner) == t.kbd_modules.end())
            t.kbd_modules.push_back(owner);
    }

    const AfinfoCheck afinfo = check_afinfo(view);
    if (!afinfo.checked())
        note_not_checked(t, kCheckAfinfo, afinfo.unavailable);
    t.afinfo_protocols = afinfo.tables.size();
    for (const AfinfoAudit& table : afinfo.tables) {
        t.afinfo_ops += table.slots.size();
        for (const PtrAudit& a : table.slots) {
            t.afinfo_hooked += a.status == kPtrHooked ? 1 : 0;
            t.afinfo_suspicious += a.status == kPtrSuspicious ? 1 : 0;
            t.afinfo_damaged += a.damaged ? 1 : 0;
            t.afinfo_module_provided += is_module_provided(a, ctx.modules, table.table) ? 1 : 0;
        }
    }
}

void tally_programs_and_products(const KernelView& view, ThreatHuntTally& t)
{
    const BpfProgramScan bpf = scan_bpf_programs(view);
    if (!bpf.checked())
        note_not_checked(t, kCheckEbpf, bpf.unavailable);
    else if (const std::string partial = bpf.partial(); !partial.empty())
        note_partial(t, kCheckEbpf, partial);
    t.ebpf_total = bpf.programs.size();
    for (const BpfProgInfo& p : bpf.programs)
        t.ebpf_tracing += is_tracing_bpf_type(p.type) ? 1 : 0;

    const AvEdrScan av = scan_av_edr(view);
    if (!av.checked())
        note_not_checked(t, kCheckAvEdr,
                         !av.processes_unavailable.empty() ? av.processes_unavailable : av.modules_unavailable);
    else if (!av.modules_partial.empty())
        note_partial(t, kCheckAvEdr, av.modules_partial);
    std::unordered_set<std::string> seen;
    for (const AvEdrHit& hit : av.hits) {
        (hit.kind == 0 ? t.userspace_agents : t.lkm_agents) += 1;
        if (seen.insert(hit.product).second)
            t.products.push_back(hit.product);
    }
}

constexpr std::string_view kAllChecks[] = {
    kCheckMalfind, kCheckPsscan,  kCheckHiddenModules, kCheckSyscall, kCheckTty,
    kCheckKeyboard, kCheckIdt,    kCheckAfinfo,        kCheckCreds,   kCheckModules,
    kCheckEbpf,    kCheckEntropy, kCheckKprobes,       kCheckTracepoints, kCheckAvEdr,
    kCheckHiddenMounts,
};

// Overlapping captured ranges whose copies differ, or could not be
// compared: reads take one copy by the format's rule, and what the checks
// judged may not be what the kernel held.
void note_dump_caveats(const KernelView& view, ThreatHuntTally& t)
{
    if (view.layer == nullptr)
        return;
    const PhysicalLayer::OverlapReport report = view.layer->overlaps();
    if (report.differing_pages != 0)
        t.dump_caveats.emplace(std::string(kCaveatMemoryCopies), memory_copies_caveat(report.differing_pages));
    if (const std::uint64_t open = report.not_compared(); open != 0)
        t.dump_caveats.emplace("uncompared copies",
                               fmt::format("the dump holds {} stretch(es) of memory in two copies that were not "
                                           "(fully) compared; the checks read the later one",
                                           open));
    // Memory the dump names as captured but cannot give (a frame failing
    // its checksum, a segment past the end of the file) reads as zeros: a
    // check that looked there saw nothing.
    const PhysicalLayer::LostReport lost = view.layer->lost_ranges();
    if (!lost.lost.empty()) {
        std::uint64_t bytes = 0;
        for (const PhysicalLayer::LostRange& l : lost.lost)
            bytes += l.range.length;
        t.dump_caveats.emplace(std::string(kCaveatLostMemory), lost_memory_caveat(lost.lost.size(), bytes));
    }
    // Pages read at different moments of a running kernel: what the checks
    // judged is no one moment's state.
    if (const std::shared_ptr<const LiveCopy> copy = shared_live_copy(view); copy->moving())
        t.dump_caveats.emplace(std::string(kCaveatLiveCopy), copy->text());
}

} // namespace

std::string lost_memory_caveat(std::size_t stretches, std::uint64_t bytes)
{
    return fmt::format("the dump cannot give {} stretch(es) of memory it names as captured ({:#x} bytes, see "
                       "/sys/mem_ranges.txt); they read as zeros to every check",
                       stretches, bytes);
}

std::string isf_mismatch_not_checked(const KernelView& view)
{
    if (view.kernel == nullptr || view.kernel->isf_mismatch.empty())
        return {};
    return "the ISF describes another kernel than the dump's (ISF MISMATCH)";
}

std::string memory_copies_caveat(std::uint64_t differing_pages)
{
    return fmt::format("the dump holds {} page(s) in two different copies; the checks read the later one",
                       differing_pages);
}

bool ThreatHuntTally::slots_checked() const
{
    return checked(kCheckSyscall) || checked(kCheckTty) || checked(kCheckKeyboard) || checked(kCheckIdt) ||
           checked(kCheckAfinfo) || checked(kCheckKprobes) || checked(kCheckTracepoints);
}

std::string ThreatHuntTally::damaged_checks() const
{
    std::string out;
    for (const auto& [check, count] :
         {std::pair{kCheckSyscall, syscall_damaged}, std::pair{kCheckTty, tty_damaged},
          std::pair{kCheckKeyboard, kbd_damaged}, std::pair{kCheckIdt, idt_damaged},
          std::pair{kCheckAfinfo, afinfo_damaged}, std::pair{kCheckKprobes, kprobes_damaged},
          std::pair{kCheckTracepoints, tracepoints_damaged}})
        if (count != 0)
            out += fmt::format("{}{} {}", out.empty() ? "" : ", ", check, count);
    return out;
}

bool ThreatHuntTally::kernel_compromise() const
{
    return psscan_hidden != 0 || hidden_modules != 0 || syscall_hooked != 0 ||
           tty_hooked > tty_module_provided || kbd_hooked != 0 || idt_hooked != 0 ||
           afinfo_hooked > afinfo_module_provided || tracepoints_hooked > tracepoints_module_provided ||
           creds_flagged != 0 || modules_asymmetric != 0 || modules_tree_copies_differ != 0 || kprobes_hooked != 0 ||
           mounts_hidden != 0 || damaged_slots() != 0 || !banner_altered.empty();
}

bool ThreatHuntTally::snapshot_suspicious() const { return kernel_compromise() || malfind_markers != 0; }

ThreatHuntTally::Verdict ThreatHuntTally::kernel_verdict() const
{
    return kernel_compromise() ? Verdict::Suspicious : complete() ? Verdict::Clean : Verdict::Incomplete;
}

ThreatHuntTally::Verdict ThreatHuntTally::snapshot_verdict() const
{
    return snapshot_suspicious() ? Verdict::Suspicious : complete() ? Verdict::Clean : Verdict::Incomplete;
}

ThreatHuntTally collect_threat_hunt_tally(const KernelView& view)
{
    ThreatHuntTally tally;
    note_dump_caveats(view, tally);
    if (std::string why = isf_mismatch_not_checked(view); !why.empty()) {
        tally.isf_mismatch = view.kernel->isf_mismatch;
        for (const std::string_view check : kAllChecks)
            note_not_checked(tally, check, why);
        return tally;
    }
    if (std::string why = kernel_not_started_reason(view); !why.empty()) {
        tally.kernel_not_started = why;
        for (const std::string_view check : kAllChecks)
            note_not_checked(tally, check, why);
        return tally;
    }
    if (view.kernel != nullptr) {
        tally.banner_altered = view.kernel->banner_altered;
        if (!view.kernel->isf_other_build.empty())
            tally.dump_caveats.emplace(std::string(kCaveatIsfOtherBuild), view.kernel->isf_other_build);
    }
    // Task-list links no list operation writes: the list every check walked
    // is not as a running kernel keeps it.
    if (const std::string damage = shared_live_copy(view)->damage_text(); !damage.empty())
        tally.dump_caveats.emplace(std::string(kCaveatTaskListDamage),
                                   fmt::format("{}: the task list is damaged, not as a running kernel keeps it "
                                               "(see psscan.txt)",
                                               damage));
    if (view.kallsyms != nullptr && view.kallsyms->addresses_from_isf)
        tally.symbol_source_note = view.kallsyms->isf_note;
    tally_malfind(view, tally);
    tally_tasks_and_modules(view, tally);
    tally_mounts(view, tally);
    tally_hooks(view, tally);
    tally_programs_and_products(view, tally);
    tally_entropy(view, tally);
    // What the checks found moving, beside the task list's evidence.
    if (!tally.motion.empty())
        tally.dump_caveats[std::string(kCaveatLiveCopy)] = live_copy_caveat(*shared_live_copy(view), tally.motion);
    return tally;
}

std::shared_ptr<const ThreatHuntTally> shared_threat_hunt_tally(const KernelView& view)
{
    return shared_or_built<ThreatHuntTally>(view.shared, [&] { return collect_threat_hunt_tally(view); });
}

} // namespace orvik::linux
