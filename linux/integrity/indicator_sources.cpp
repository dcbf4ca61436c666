#include "linux/integrity/indicator_sources.hpp"

#include "linux/integrity/check_afinfo.hpp"
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/ebpf.hpp"
#include "linux/integrity/hook_text.hpp"
#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/process/mountinfo.hpp"
#include "memory/kernel_context.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <iterator>
#include <type_traits>
#include <variant>

namespace orvik::linux {

namespace {

std::string missing_task_field(const KernelView& view, std::initializer_list<std::string_view> members)
{
    for (const std::string_view member : members)
        if (!offset_of(view, "task_struct", member))
            return fmt::format("the ISF lacks task_struct.{}", member);
    return {};
}

// What a check's producer yields for the indicator list: its records and
// how far it got.
template <typename Record>
struct CheckRecords {
    std::vector<Record> records;
    SourceOutcome outcome;
};

// The verdict on one record that is a finding.
struct Verdict {
    std::string_view severity;
    std::string_view confidence;
    std::string_view type;
};

// One kernel-wide check as a source of the indicator list: its name (the
// `source` of its findings), its producer and how a record becomes a
// finding. Everything that differs from check to check is here; the one
// adapter below does the rest.
template <typename Record>
struct IndicatorCheck {
    std::string_view name;
    CheckRecords<Record> (*produce)(const KernelView& view);
    // None when the record is not a finding.
    std::optional<Verdict> (*verdict)(const Record& record);
    // The finding's summary and evidence, and the task when the record names one.
    void (*describe)(const Record& record, Finding& finding);
    std::string_view false_positive_note;
    std::string_view next_step;
};

// A finding for every record the check judges to be one, in record order.
template <typename Record>
std::vector<Finding> findings_of(const IndicatorCheck<Record>& check,
                                 std::type_identity_t<std::span<const Record>> records)
{
    std::vector<Finding> out;
    for (const Record& record : records) {
        const std::optional<Verdict> verdict = check.verdict(record);
        if (!verdict)
            continue;
        Finding f;
        f.severity = verdict->severity;
        f.confidence = verdict->confidence;
        f.type = verdict->type;
        f.source = check.name;
        check.describe(record, f);
        f.false_positive_note = check.false_positive_note;
        f.next_step = check.next_step;
        out.push_back(std::move(f));
    }
    return out;
}

// The one adapter: runs the check's producer and adds its findings.
template <const auto& Check>
SourceOutcome collect(const KernelView& view, std::vector<Finding>& out)
{
    auto run = Check.produce(view);
    for (Finding& f : findings_of(Check, run.records))
        out.push_back(std::move(f));
    return run.outcome;
}

// A producer's own reason for not running, as an outcome.
SourceOutcome outcome_of(const std::string& unavailable)
{
    if (unavailable.empty())
        return {};
    return {SourceState::NotChecked, unavailable};
}

// The same, or the producer's own reason for reading only part of what
// it covers.
SourceOutcome outcome_of(const std::string& unavailable, const std::string& partial)
{
    if (!unavailable.empty())
        return {SourceState::NotChecked, unavailable};
    if (!partial.empty())
        return {SourceState::Partial, partial};
    return {};
}

// The producer of a check whose prerequisites are tested before it runs.
template <typename Record, auto Unavailable, auto Producer>
CheckRecords<Record> when_available(const KernelView& view)
{
    if (std::string why = Unavailable(view); !why.empty())
        return {{}, {SourceState::NotChecked, std::move(why)}};
    return {Producer(view), {}};
}

// The producer of a check that says itself why it could not run.
template <typename Record, auto Producer>
CheckRecords<Record> reported(const KernelView& view)
{
    std::string unavailable;
    std::vector<Record> records = Producer(view, &unavailable);
    return {std::move(records), outcome_of(unavailable)};
}

std::vector<SyscallEntry> syscall_table_entries(const KernelView& view, std::string* unavailable)
{
    return check_syscall_table(view, unavailable);
}

CheckRecords<ModuleCrossView> produce_module_crossview(const KernelView& view)
{
    CheckRecords<ModuleCrossView> run =
        when_available<ModuleCrossView, module_crossview_unavailable, audit_modules_cross>(view);
    if (run.outcome.state == SourceState::Checked && !view.symbols->find_symbol("mod_tree"))
        run.outcome = {SourceState::Partial, "no mod_tree symbol: the module list alone was read"};
    else if (run.outcome.state == SourceState::Checked)
        if (std::string partial = module_crossview_partial(view); !partial.empty())
            run.outcome = {SourceState::Partial, std::move(partial)};
    if (run.outcome.state == SourceState::Checked)
        if (std::string updating = module_tree_copies_updating(run.records); !updating.empty())
            run.outcome = {SourceState::Partial, std::move(updating)};
    return run;
}

// The hidden-module scan, partial when the module list was read but for
// its break.
CheckRecords<HiddenModuleHit> produce_hidden_modules(const KernelView& view)
{
    HiddenModuleScan scan = scan_hidden_modules(view);
    if (!scan.unusable.empty())
        return {{}, {SourceState::NotChecked, std::move(scan.unusable)}};
    SourceOutcome outcome;
    if (!scan.partial.empty())
        outcome = {SourceState::Partial, std::move(scan.partial)};
    return {std::move(scan.rows), std::move(outcome)};
}

CheckRecords<BpfProgInfo> produce_ebpf(const KernelView& view)
{
    BpfProgramScan scan = scan_bpf_programs(view);
    SourceOutcome outcome = outcome_of(scan.unavailable, scan.partial());
    return {std::move(scan.programs), std::move(outcome)};
}

CheckRecords<KprobeInfo> produce_kprobes(const KernelView& view)
{
    KprobeScan scan = scan_kprobes(view);
    SourceOutcome outcome = outcome_of(scan.unavailable, scan.partial);
    return {std::move(scan.kprobes), std::move(outcome)};
}

// Hooked: HIGH; a damaged slot (a handler slot the kernel always fills
// holding no function) is SUSPICIOUS but HIGH, as the verdicts weigh it;
// other suspicious: MEDIUM; anything else is no finding.
std::optional<Verdict> hook_verdict(bool hooked, bool suspicious, std::string_view hook_type,
                                    std::string_view suspicious_type, bool damaged = false)
{
    if (hooked)
        return Verdict{"HIGH", "high", hook_type};
    if (suspicious && damaged)
        return Verdict{"HIGH", "medium", suspicious_type};
    if (suspicious)
        return Verdict{"MEDIUM", "medium", suspicious_type};
    return std::nullopt;
}

// One function pointer a hook check audited, with the place it was read
// from ("tty driver ttyS operation write").
struct AuditedPointer {
    PtrAudit audit;
    // The pointer leads into a listed module that provides it: the module
    // also holds the table it was read from (a driver), or registers its
    // own probe there. Shown, not weighed, as in the verdicts.
    bool module_provided = false;
    std::string place;
    // Why the module provides it, for the summary.
    std::string_view provided_why = "also holds the table: a driver it provides";
};

// A hooked or suspicious pointer the listed module provides is INFO, not a
// hook verdict, ranked as the verdicts weigh it.
std::optional<Verdict> pointer_verdict(const AuditedPointer& p, std::string_view hook_type,
                                       std::string_view suspicious_type)
{
    const bool hooked = p.audit.status == kPtrHooked;
    if (p.module_provided && (hooked || p.audit.status == kPtrSuspicious))
        return Verdict{"INFO", "low", hook_type};
    return hook_verdict(hooked, p.audit.status == kPtrSuspicious, hook_type, suspicious_type, p.audit.damaged);
}

// Where an audited pointer leads, named as every hook report names it: the
// owning module's function first, a kernel symbol far below only as such;
// the bare address when nothing names it.
std::string pointer_target(const PtrAudit& audit)
{
    const std::string text = format_ptr_symbol(audit, "", "+");
    if (text.empty())
        return fmt::format("{:#x}", audit.value);
    if (!audit.module_symbol.empty() || (!audit.symbol.empty() && audit.offset <= kPtrMaxSymbolDistance))
        return text;
    return fmt::format("{:#x}{}{}", audit.value, text.starts_with(' ') ? "" : " ", text);
}

void describe_pointer(const AuditedPointer& p, Finding& f)
{
    // A damaged slot holds no function to point to: say what is wrong.
    f.summary = p.audit.damaged && !p.audit.note.empty()
                    ? fmt::format("{} is damaged: {}", p.place, p.audit.note)
                    : fmt::format("{} points to {}", p.place, pointer_target(p.audit));
    if (p.module_provided)
        f.summary += fmt::format(" (module {} {})", p.audit.module, p.provided_why);
    const PtrAudit& audit = p.audit;
    f.evidence = fmt::format("slot={} value={:#x} target={} note={}", audit.slot, audit.value,
                             format_ptr_symbol(audit, "-"), audit.note.empty() ? "-" : audit.note);
}

CheckRecords<AuditedPointer> produce_tty(const KernelView& view)
{
    const TtyCheck check = check_tty_drivers(view);
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    CheckRecords<AuditedPointer> run;
    for (const TtyDriverAudit& driver : check.drivers)
        for (const PtrAudit& audit : driver.slots)
            run.records.push_back({audit, is_module_provided(audit, ctx.modules, driver.ops),
                                   fmt::format("tty driver {} operation {}",
                                               driver.name.empty() ? "?" : printable_text(driver.name), audit.slot)});
    run.outcome = outcome_of(check.unavailable, check.partial());
    return run;
}

CheckRecords<AuditedPointer> produce_keyboard(const KernelView& view)
{
    const KbdNotifierCheck check = check_keyboard_notifiers(view);
    CheckRecords<AuditedPointer> run;
    for (const KbdNotifierAudit& notifier : check.notifiers)
        // Seeing every keystroke is what a notifier in a module is for: no
        // module provides one harmlessly.
        run.records.push_back({notifier.audit, false, "keyboard notifier callback"});
    run.outcome = outcome_of(check.unavailable, check.partial());
    return run;
}

CheckRecords<AuditedPointer> produce_afinfo(const KernelView& view)
{
    const AfinfoCheck check = check_afinfo(view);
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    CheckRecords<AuditedPointer> run;
    for (const AfinfoAudit& table : check.tables)
        for (const PtrAudit& audit : table.slots)
            run.records.push_back({audit, is_module_provided(audit, ctx.modules, table.table),
                                   fmt::format("/proc/net {} seq operation {}", table.name, audit.slot)});
    run.outcome = outcome_of(check.unavailable);
    return run;
}

CheckRecords<AuditedPointer> produce_tracepoints(const KernelView& view)
{
    std::string unavailable;
    const std::vector<TracepointInfo> tracepoints = enumerate_active_tracepoints(view, &unavailable);
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    CheckRecords<AuditedPointer> run;
    // A handler in a listed module is a probe that module registers: not
    // weighed in the verdicts, and ranked so.
    for (const TracepointInfo& tp : tracepoints)
        for (const TracepointHandler& handler : tp.handlers)
            run.records.push_back({handler.audit, in_listed_module(handler.audit, ctx.modules),
                                   fmt::format("tracepoint {} handler", printable_text(tp.name)),
                                   "registers it as its own probe"});
    run.outcome = outcome_of(unavailable);
    if (run.outcome.state == SourceState::Checked)
        if (std::string partial = tracepoints_partial(view, tracepoints); !partial.empty())
            run.outcome = {SourceState::Partial, std::move(partial)};
    return run;
}

CheckRecords<PsScanHit> produce_psscan(const KernelView& view)
{
    const std::shared_ptr<const PsScan> scan = shared_psscan(view);
    SourceOutcome outcome = outcome_of(scan->unavailable);
    if (outcome.state == SourceState::Checked && !scan->partial.empty())
        outcome = {SourceState::Partial, scan->partial};
    return {scan->hits, std::move(outcome)};
}

constexpr IndicatorCheck<PsScanHit> kPsscan{
    .name = "psscan",
    .produce = produce_psscan,
    .verdict = [](const PsScanHit& hit) {
        return hit.hidden() ? std::optional<Verdict>(Verdict{"HIGH", "medium", "PROC_HIDDEN"}) : std::nullopt;
    },
    .describe =
        [](const PsScanHit& hit, Finding& f) {
            f.pid = hit.pid;
            f.tgid = hit.tgid;
            f.comm = hit.comm;
            f.summary = hit.from_allocator
                            ? fmt::format("task named by the PID allocator but not in the task list: pid={} comm={}",
                                          hit.pid, hit.comm)
                        : hit.from_links
                            ? fmt::format("task on a children or thread list but not in the task list: pid={} comm={}",
                                          hit.pid, hit.comm)
                            : fmt::format("task_struct seen in physical scan but not visible list: pid={} comm={}",
                                          hit.pid, hit.comm);
            f.evidence = hit.mark.empty()
                             ? fmt::format("task_pa={:#x}", hit.task_pa)
                             : fmt::format("task_pa={:#x}; a word no live task holds: {}", hit.task_pa, hit.mark);
        },
    .false_positive_note =
        "Can be acquisition drift or freed task slabs; inspect psscan details before calling compromise.",
    .next_step = "/sys/vavuvero/psscan.txt",
};

constexpr IndicatorCheck<HiddenModuleHit> kHiddenModules{
    .name = "hidden_modules",
    .produce = produce_hidden_modules,
    .verdict = [](const HiddenModuleHit& row) {
        return row.hidden() ? std::optional<Verdict>(Verdict{"HIGH", "medium", "KMOD_HIDDEN"}) : std::nullopt;
    },
    .describe =
        [](const HiddenModuleHit& row, Finding& f) {
            f.summary = fmt::format("module-like object not present in module list: {}", row.name);
            f.evidence = fmt::format("module_va={:#x}", row.module_va);
        },
    .false_positive_note = "Can be stale module memory; confirm with modxview/check_modules.",
    .next_step = "/sys/vavuvero/hidden_modules.txt",
};

constexpr IndicatorCheck<SyscallEntry> kSyscallTable{
    .name = "check_syscall",
    .produce = reported<SyscallEntry, syscall_table_entries>,
    .verdict = [](const SyscallEntry& entry) {
        return hook_verdict(entry.status == kSyscallHooked, entry.status == kSyscallSuspicious,
                            "KERNEL_SYSCALL_HOOK", "KERNEL_SYSCALL_SUSPICIOUS", entry.damaged);
    },
    .describe =
        [](const SyscallEntry& entry, Finding& f) {
            f.summary = fmt::format("syscall table entry {} points to {}", entry.nr,
                                    format_hook_target(HookTarget{entry.symbol, entry.offset, entry.module,
                                                                  entry.tree_module, entry.in_module_area,
                                                                  entry.module_symbol, entry.module_symbol_offset,
                                                                  entry.status == kSyscallHooked},
                                                       "<unknown>", "+"));
            f.evidence = fmt::format("nr={} target={:#x} note={}", entry.nr, entry.target, entry.note);
        },
    .false_positive_note =
        "HOOKED means outside kernel text; SUSPICIOUS means symbol naming did not match syscall conventions, or "
        "(HIGH) a damaged slot: NULL, unreadable or not code where the kernel always keeps a handler.",
    .next_step = "/sys/vavuvero/check_syscall.txt",
};

constexpr IndicatorCheck<IdtEntry> kIdt{
    .name = "check_idt",
    .produce = reported<IdtEntry, audit_idt>,
    .verdict = [](const IdtEntry& entry) {
        return hook_verdict(entry.audit.status == kPtrHooked, entry.audit.status == kPtrSuspicious,
                            "KERNEL_IDT_HOOK", "KERNEL_IDT_SUSPICIOUS", entry.audit.damaged);
    },
    .describe =
        [](const IdtEntry& entry, Finding& f) {
            f.summary = fmt::format("IDT vector {} handler audit note {}", entry.vector, entry.audit.note);
            f.evidence =
                fmt::format("handler={:#x} symbol={}", entry.audit.value, format_ptr_symbol(entry.audit, "", "+"));
        },
    .false_positive_note = "Unexpected IDT handlers are high signal, but verify symbol recovery and kernel text range.",
    .next_step = "/sys/vavuvero/check_idt.txt",
};

constexpr IndicatorCheck<KprobeInfo> kKprobes{
    .name = "kprobes",
    .produce = produce_kprobes,
    .verdict = [](const KprobeInfo& kprobe) {
        return hook_verdict(kprobe.pre_audit.status == kPtrHooked || kprobe.post_audit.status == kPtrHooked,
                            kprobe.pre_audit.status == kPtrSuspicious || kprobe.post_audit.status == kPtrSuspicious,
                            "KERNEL_KPROBE_HOOK", "KERNEL_KPROBE_SUSPICIOUS",
                            kprobe.pre_audit.damaged || kprobe.post_audit.damaged);
    },
    .describe =
        [](const KprobeInfo& kprobe, Finding& f) {
            const bool hooked = kprobe.pre_audit.status == kPtrHooked || kprobe.post_audit.status == kPtrHooked;
            f.summary = fmt::format("{}: {}",
                                    hooked ? "kprobe handler points outside expected kernel text"
                                           : "kprobe handler is no kernel function",
                                    kprobe.symbol_name);
            f.evidence = fmt::format("addr={:#x} pre={:#x} post={:#x}", kprobe.addr, kprobe.pre_handler,
                                     kprobe.post_handler);
            for (const PtrAudit* audit : {&kprobe.pre_audit, &kprobe.post_audit}) {
                // A handler a module holds, named as the hook reports name it.
                if (!audit->module.empty() || !audit->tree_module.empty() || audit->in_module_area)
                    f.evidence += fmt::format(" {}_target={}", audit->slot, format_ptr_symbol(*audit, "", "+"));
                if (audit->status == kPtrSuspicious && !audit->note.empty())
                    f.evidence += fmt::format(" {}_note={}", audit->slot, audit->note);
            }
        },
    .false_positive_note = "Kprobes are legitimate for tracing; hooked handler pointers are the suspicious part.",
    .next_step = "/sys/vavuvero/kprobes.txt",
};

constexpr IndicatorCheck<BpfProgInfo> kEbpf{
    .name = "ebpf",
    .produce = produce_ebpf,
    .verdict = [](const BpfProgInfo& program) {
        return is_tracing_bpf_type(program.type)
                   ? std::optional<Verdict>(Verdict{"REVIEW", "medium", "EBPF_TRACING_PROGRAM"})
                   : std::nullopt;
    },
    .describe =
        [](const BpfProgInfo& program, Finding& f) {
            f.summary = fmt::format("loaded tracing-capable eBPF program: {}",
                                    program.name.empty() ? "(unnamed)" : printable_text(program.name));
            f.evidence =
                fmt::format("id={} type={} tag={}", program.id, bpf_prog_type_name(program.type), program.tag);
        },
    .false_positive_note = "Tracing eBPF is common on modern systems; malicious use needs hook/context review.",
    .next_step = "/sys/vavuvero/ebpf.txt",
};

constexpr IndicatorCheck<AuditedPointer> kTty{
    .name = "tty_check",
    .produce = produce_tty,
    .verdict = [](const AuditedPointer& p) { return pointer_verdict(p, "KERNEL_TTY_HOOK", "KERNEL_TTY_SUSPICIOUS"); },
    .describe = describe_pointer,
    .false_positive_note =
        "tty operations outside kernel text are a keylogger/backdoor pattern; some drivers live in modules.",
    .next_step = "/sys/vavuvero/tty_check.txt",
};

constexpr IndicatorCheck<AuditedPointer> kKeyboard{
    .name = "keyboard_notifiers",
    .produce = produce_keyboard,
    .verdict =
        [](const AuditedPointer& p) {
            return pointer_verdict(p, "KERNEL_KEYBOARD_NOTIFIER_HOOK", "KERNEL_KEYBOARD_NOTIFIER_SUSPICIOUS");
        },
    .describe = describe_pointer,
    .false_positive_note = "Keyboard notifiers see every key press; accessibility tools register them too.",
    .next_step = "/sys/vavuvero/keyboard_notifiers.txt",
};

constexpr IndicatorCheck<AuditedPointer> kAfinfo{
    .name = "check_afinfo",
    .produce = produce_afinfo,
    .verdict =
        [](const AuditedPointer& p) { return pointer_verdict(p, "KERNEL_AFINFO_HOOK", "KERNEL_AFINFO_SUSPICIOUS"); },
    .describe = describe_pointer,
    .false_positive_note = "Hooked /proc/net operations hide sockets from netstat-style tools.",
    .next_step = "/sys/vavuvero/check_afinfo.txt",
};

constexpr IndicatorCheck<AuditedPointer> kTracepoints{
    .name = "tracepoints",
    .produce = produce_tracepoints,
    .verdict =
        [](const AuditedPointer& p) {
            return pointer_verdict(p, "KERNEL_TRACEPOINT_HOOK", "KERNEL_TRACEPOINT_SUSPICIOUS");
        },
    .describe = describe_pointer,
    .false_positive_note = "Tracers and monitoring agents attach tracepoint handlers; an unknown module's handler "
                           "deserves review.",
    .next_step = "/sys/vavuvero/tracepoints.txt",
};

// A record of the credential audit: a shared cred, or a pid two tasks hold.
using CredRecord = std::variant<CredShare, SharedPid>;

CheckRecords<CredRecord> produce_cred_sharing(const KernelView& view)
{
    if (std::string why = cred_sharing_unavailable(view); !why.empty())
        return {{}, {SourceState::NotChecked, std::move(why)}};
    CredAudit audit = run_cred_audit(view);
    SourceOutcome outcome;
    if (const std::string shortfall = audit.shortfall(); !shortfall.empty())
        outcome = {audit.unread_pointers == audit.tasks ? SourceState::NotChecked : SourceState::Partial, shortfall};
    std::vector<CredRecord> records(std::make_move_iterator(audit.records.begin()),
                                    std::make_move_iterator(audit.records.end()));
    for (SharedPid& shared : audit.shared_pids)
        records.emplace_back(std::move(shared));
    return {std::move(records), std::move(outcome)};
}

constexpr IndicatorCheck<CredRecord> kCredSharing{
    .name = "check_creds",
    .produce = produce_cred_sharing,
    .verdict = [](const CredRecord& record) {
        if (std::holds_alternative<SharedPid>(record))
            return std::optional<Verdict>(Verdict{"HIGH", "medium", "TASK_PID_SHARED"});
        return std::get<CredShare>(record).flagged
                   ? std::optional<Verdict>(Verdict{"HIGH", "medium", "KERNEL_CRED_SHARING"})
                   : std::nullopt;
    },
    .describe =
        [](const CredRecord& record, Finding& f) {
            if (const SharedPid* shared = std::get_if<SharedPid>(&record)) {
                f.pid = shared->pid;
                f.summary = fmt::format("pid {} held by {} listed tasks", shared->pid, shared->tasks.size());
                f.evidence = fmt::format("tasks={:#x} comms={}", fmt::join(shared->tasks, ","),
                                         fmt::join(shared->comms, ","));
                return;
            }
            const CredShare& share = std::get<CredShare>(record);
            f.summary = fmt::format("root credentials shared by {} tasks: pids {}", share.pids.size(),
                                    fmt::join(share.pids, ","));
            f.evidence = fmt::format("cred={:#x} uid={} gid={} note={}", share.cred_va, share.uid, share.gid,
                                     share.note.empty() ? "-" : share.note);
        },
    .false_positive_note =
        "Processes normally hold their own cred after exec; a shared root cred is a credential-stealing marker.",
    .next_step = "/sys/vavuvero/check_creds.txt",
};

constexpr IndicatorCheck<ModuleCrossView> kModuleCrossView{
    .name = "check_modules",
    .produce = produce_module_crossview,
    .verdict = [](const ModuleCrossView& record) {
        if (record.asymmetric())
            return std::optional<Verdict>(Verdict{"HIGH", "medium", "KMOD_CROSSVIEW_ASYMMETRIC"});
        return record.copies_differ() ? std::optional<Verdict>(Verdict{"HIGH", "medium", "KMOD_TREE_COPIES_DIFFER"})
                                      : std::nullopt;
    },
    .describe =
        [](const ModuleCrossView& record, Finding& f) {
            f.summary = record.asymmetric()
                            ? fmt::format("module in only one of the module list and mod_tree: {}", record.name)
                            : fmt::format("module in only the {} of the two copies of mod_tree, which the kernel "
                                          "keeps alike: {}",
                                          record.one_copy == 1 ? "first" : "second", record.name);
            f.evidence = fmt::format("module_va={:#x} in_list={} in_tree={} gsyms={}", record.module_va,
                                     record.in_list ? 1 : 0, record.in_tree ? 1 : 0, record.gsyms);
            if (record.one_copy != 0)
                f.evidence += fmt::format(" tree_copy={}", record.one_copy);
        },
    .false_positive_note = "A module being loaded or unloaded can be caught half-linked; a live module missing "
                           "from the list is the unlinking rootkit pattern.",
    .next_step = "/sys/vavuvero/check_modules.txt",
};

// The mounts of the initial namespace hidden from its mount table, and how
// far the look for them got.
CheckRecords<MountInfo> produce_hidden_mounts(const KernelView& view)
{
    MountList list = collect_mounts(view);
    SourceOutcome outcome;
    if (std::string why = unlinked_mounts_not_checked(list); !why.empty())
        outcome = {SourceState::NotChecked, std::move(why)};
    else if (std::string partial = unlinked_mounts_partial(list); !partial.empty())
        outcome = {SourceState::Partial, std::move(partial)};
    return {std::move(list.unlinked), std::move(outcome)};
}

constexpr IndicatorCheck<MountInfo> kHiddenMounts{
    .name = "hidden_mounts",
    .produce = produce_hidden_mounts,
    .verdict = [](const MountInfo&) { return std::optional<Verdict>(Verdict{"HIGH", "medium", "KERNEL_MOUNT_HIDDEN"}); },
    .describe =
        [](const MountInfo& m, Finding& f) {
            f.summary = fmt::format("mount on its super block's list but unlinked from the mount table: {} {} at {}",
                                    m.fstype.empty() ? "?" : m.fstype, m.device.empty() ? "-" : m.device, m.path);
            f.evidence = fmt::format("mount={:#x} super_block={:#x} mnt_id={}", m.mount, m.sb, m.mnt_id);
        },
    .false_positive_note = "A mount being attached or taken down can be caught half-linked; a mount of the "
                           "namespace left only on its super block's list hides its files from the mount table.",
    .next_step = "/sys/mountinfo",
};

// The kernel's own banner against init_uts_ns and the build whose layout
// it follows (kernel identification compares them): another text there
// means the kernel's read-only data was written.
SourceOutcome collect_banner_alteration(const KernelView& view, std::vector<Finding>& out)
{
    if (view.kernel == nullptr || view.symbols == nullptr)
        return {SourceState::NotChecked, "no identified kernel"};
    if (view.symbols->find_symbol("linux_banner") == nullptr || view.symbols->find_symbol("init_task") == nullptr)
        return {SourceState::NotChecked, "the ISF lacks linux_banner or init_task: the banner cannot be placed"};
    if (view.kernel->banner_altered.empty()) {
        if (view.symbols->find_symbol("init_uts_ns") == nullptr &&
            !view.symbols->constant_data.contains("linux_banner"))
            return {SourceState::NotChecked, "the ISF lacks init_uts_ns and its build's banner: the banner has no "
                                             "other copy of the kernel's name to be held to"};
        return {};
    }
    Finding f;
    f.severity = "HIGH";
    f.confidence = "high";
    f.type = "KERNEL_BANNER_ALTERED";
    f.source = "kernel_banner";
    f.summary = "the kernel's banner is not what the kernel's own init_uts_ns or its build says of it";
    f.evidence = view.kernel->banner_altered;
    f.false_positive_note = "A kernel never rewrites its banner: it and init_uts_ns are composed from the same "
                            "release and version strings at build time; a distribution's version signature after "
                            "the version (as Ubuntu's kernels add) is taken where the ISF carries no banner of the "
                            "build or this very banner. Another build of the kernel changes both, so an ISF of "
                            "another build does not show this, signed banner or not: it reads as another build.";
    f.next_step = "/sys/banner.txt";
    out.push_back(std::move(f));
    return {};
}

template <const auto& Check>
constexpr KernelIndicatorSource source_of()
{
    return {Check.name, collect<Check>};
}

constexpr KernelIndicatorSource kSources[] = {
    source_of<kPsscan>(),       source_of<kHiddenModules>(), source_of<kSyscallTable>(),
    source_of<kIdt>(),          source_of<kKprobes>(),       source_of<kEbpf>(),
    source_of<kTty>(),          source_of<kKeyboard>(),      source_of<kAfinfo>(),
    source_of<kTracepoints>(),  source_of<kCredSharing>(),   source_of<kModuleCrossView>(),
    source_of<kHiddenMounts>(),
    {"kernel_banner", collect_banner_alteration},
};

} // namespace

std::span<const KernelIndicatorSource> kernel_indicator_sources() { return kSources; }

std::string psscan_unavailable(const KernelView& view)
{
    if (!view.layer || !view.symbols)
        return "no dump layer or no symbols";
    return missing_task_field(view, {"comm", "pid", "tgid", "tasks", "mm"});
}

std::string module_crossview_unavailable(const KernelView& view) { return module_crossview_unusable(view); }

std::string hidden_modules_unavailable(const KernelView& view) { return scan_hidden_modules(view).unusable; }

std::string cred_sharing_unavailable(const KernelView& view)
{
    if (!view.symbols || !view.processes)
        return "no symbols or no process list";
    return missing_task_field(view, {"cred", "real_cred"});
}

std::vector<Finding> findings_from_psscan(std::span<const PsScanHit> hits) { return findings_of(kPsscan, hits); }

std::vector<Finding> findings_from_hidden_modules(std::span<const HiddenModuleHit> rows)
{
    return findings_of(kHiddenModules, rows);
}

std::vector<Finding> findings_from_syscall_table(std::span<const SyscallEntry> entries)
{
    return findings_of(kSyscallTable, entries);
}

std::vector<Finding> findings_from_idt(std::span<const IdtEntry> entries) { return findings_of(kIdt, entries); }

std::vector<Finding> findings_from_kprobes(std::span<const KprobeInfo> kprobes)
{
    return findings_of(kKprobes, kprobes);
}

std::vector<Finding> findings_from_bpf_programs(std::span<const BpfProgInfo> programs)
{
    return findings_of(kEbpf, programs);
}

std::vector<Finding> findings_from_cred_sharing(std::span<const CredShare> records)
{
    const std::vector<CredRecord> all(records.begin(), records.end());
    return findings_of(kCredSharing, all);
}

std::vector<Finding> findings_from_module_crossview(std::span<const ModuleCrossView> records)
{
    return findings_of(kModuleCrossView, records);
}

} // namespace orvik::linux
