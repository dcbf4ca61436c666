#include "linux/integrity/indicator_sources.hpp"

#include "linux/integrity/check_afinfo.hpp"
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/ebpf.hpp"
#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/integrity/tty_check.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvik::linux {

namespace {

Finding kernel_finding(std::string_view severity, std::string_view confidence, std::string_view type,
                       std::string_view source)
{
    Finding f;
    f.severity = severity;
    f.confidence = confidence;
    f.type = type;
    f.source = source;
    return f;
}

std::string missing_task_field(const KernelView& view, std::initializer_list<std::string_view> members)
{
    for (const std::string_view member : members)
        if (!view.symbols->field_offset_opt("task_struct", member))
            return fmt::format("the ISF lacks task_struct.{}", member);
    return {};
}

// The adapter of a check whose prerequisites are tested before it runs.
template <auto Unavailable, auto Producer, auto ToFindings>
SourceOutcome collect_when_available(const KernelView& view, std::vector<Finding>& out)
{
    if (std::string why = Unavailable(view); !why.empty())
        return {SourceState::NotChecked, std::move(why)};
    for (Finding& f : ToFindings(Producer(view)))
        out.push_back(std::move(f));
    return {};
}

SourceOutcome collect_module_crossview(const KernelView& view, std::vector<Finding>& out)
{
    if (std::string why = module_crossview_unavailable(view); !why.empty())
        return {SourceState::NotChecked, std::move(why)};
    const std::vector<ModuleCrossView> records = audit_modules_cross(view);
    for (Finding& f : findings_from_module_crossview(records))
        out.push_back(std::move(f));
    if (!view.symbols->find_symbol("mod_tree"))
        return {SourceState::Partial, "no mod_tree symbol: the module list alone was read"};
    return {};
}

// A producer's own reason for not running, as an outcome.
SourceOutcome outcome_of(const std::string& unavailable)
{
    if (unavailable.empty())
        return {};
    return {SourceState::NotChecked, unavailable};
}

SourceOutcome outcome_of(const std::string& unavailable, bool walk_cut, std::string_view what)
{
    if (!unavailable.empty())
        return {SourceState::NotChecked, unavailable};
    if (walk_cut)
        return {SourceState::Partial, fmt::format("the walk of the {} stopped at its cap", what)};
    return {};
}

// The adapter of a producer that says itself why it could not run.
template <auto Producer, auto ToFindings>
SourceOutcome collect_reported(const KernelView& view, std::vector<Finding>& out)
{
    std::string unavailable;
    const auto records = Producer(view, &unavailable);
    for (Finding& f : ToFindings(records))
        out.push_back(std::move(f));
    return outcome_of(unavailable);
}

SourceOutcome collect_ebpf(const KernelView& view, std::vector<Finding>& out)
{
    const BpfProgramScan scan = scan_bpf_programs(view);
    for (Finding& f : findings_from_bpf_programs(scan.programs))
        out.push_back(std::move(f));
    SourceOutcome outcome = outcome_of(scan.unavailable, scan.walk_cut, "program table");
    if (outcome.state == SourceState::Checked && scan.unreadable_nodes > 0)
        outcome = {SourceState::Partial, fmt::format("{} node(s) of the program table could not be read",
                                                     scan.unreadable_nodes)};
    return outcome;
}

// Where an audited pointer leads: its symbol when one is near, else the
// address with the module memory it lies in.
std::string pointer_target(const PtrAudit& audit)
{
    if (!audit.symbol.empty() && audit.offset < kPtrMaxSymbolDistance)
        return audit.offset == 0 ? audit.symbol : fmt::format("{}+{:#x}", audit.symbol, audit.offset);
    if (!audit.module.empty())
        return fmt::format("{:#x} in module {}", audit.value, audit.module);
    if (audit.in_module_area)
        return fmt::format("{:#x} in module memory no listed module owns", audit.value);
    return fmt::format("{:#x}", audit.value);
}

// One finding per hooked (HIGH) or suspicious (MEDIUM) pointer audit. A
// hooked pointer into the listed module that also holds the table it was
// read from is a driver that module provides: INFO, not a hook verdict.
void add_audit_finding(std::vector<Finding>& out, const PtrAudit& audit, bool module_provided,
                       std::string_view hook_type, std::string_view suspicious_type, std::string_view source,
                       std::string summary, std::string_view note, std::string_view next_step)
{
    if (audit.status != kPtrHooked && audit.status != kPtrSuspicious)
        return;
    const bool hooked = audit.status == kPtrHooked;
    Finding f = module_provided ? kernel_finding("INFO", "low", hook_type, source)
                                : kernel_finding(hooked ? "HIGH" : "MEDIUM", hooked ? "high" : "medium",
                                                 hooked ? hook_type : suspicious_type, source);
    if (module_provided)
        summary += fmt::format(" (module {} also holds the table: a driver it provides)", audit.module);
    f.summary = std::move(summary);
    f.evidence = fmt::format("slot={} value={:#x} symbol={} module={} note={}", audit.slot, audit.value,
                             audit.symbol.empty() ? "-" : audit.symbol, audit.module.empty() ? "-" : audit.module,
                             audit.note.empty() ? "-" : audit.note);
    f.false_positive_note = note;
    f.next_step = next_step;
    out.push_back(std::move(f));
}

SourceOutcome collect_tty(const KernelView& view, std::vector<Finding>& out)
{
    const TtyCheck check = check_tty_drivers(view);
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    for (const TtyDriverAudit& driver : check.drivers)
        for (const PtrAudit& audit : driver.slots)
            add_audit_finding(out, audit, is_module_provided(audit, ctx.modules, driver.ops), "KERNEL_TTY_HOOK",
                              "KERNEL_TTY_SUSPICIOUS", "tty_check",
                              fmt::format("tty driver {} operation {} points to {}",
                                          driver.name.empty() ? "?" : driver.name, audit.slot, pointer_target(audit)),
                              "tty operations outside kernel text are a keylogger/backdoor pattern; some drivers "
                              "live in modules.",
                              "/sys/vavuvero/tty_check.txt");
    return outcome_of(check.unavailable, check.walk_cut, "tty driver list");
}

SourceOutcome collect_keyboard(const KernelView& view, std::vector<Finding>& out)
{
    const KbdNotifierCheck check = check_keyboard_notifiers(view);
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    for (const KbdNotifierAudit& notifier : check.notifiers)
        add_audit_finding(out, notifier.audit, is_module_provided(notifier.audit, ctx.modules, notifier.block),
                          "KERNEL_KEYBOARD_NOTIFIER_HOOK", "KERNEL_KEYBOARD_NOTIFIER_SUSPICIOUS",
                          "keyboard_notifiers",
                          fmt::format("keyboard notifier callback points to {}", pointer_target(notifier.audit)),
                          "Keyboard notifiers see every key press; accessibility tools register them too.",
                          "/sys/vavuvero/keyboard_notifiers.txt");
    return outcome_of(check.unavailable, check.walk_cut, "notifier chain");
}

SourceOutcome collect_afinfo(const KernelView& view, std::vector<Finding>& out)
{
    const AfinfoCheck check = check_afinfo(view);
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    for (const AfinfoAudit& table : check.tables)
        for (const PtrAudit& audit : table.slots)
            add_audit_finding(out, audit, is_module_provided(audit, ctx.modules, table.table),
                              "KERNEL_AFINFO_HOOK", "KERNEL_AFINFO_SUSPICIOUS", "check_afinfo",
                              fmt::format("/proc/net {} seq operation {} points to {}", table.name, audit.slot,
                                          pointer_target(audit)),
                              "Hooked /proc/net operations hide sockets from netstat-style tools.",
                              "/sys/vavuvero/check_afinfo.txt");
    return outcome_of(check.unavailable);
}

SourceOutcome collect_tracepoints(const KernelView& view, std::vector<Finding>& out)
{
    std::string unavailable;
    const std::vector<TracepointInfo> tracepoints = enumerate_active_tracepoints(view, &unavailable);
    for (const TracepointInfo& tp : tracepoints)
        for (const TracepointHandler& handler : tp.handlers)
            add_audit_finding(out, handler.audit, false, "KERNEL_TRACEPOINT_HOOK", "KERNEL_TRACEPOINT_SUSPICIOUS",
                              "tracepoints",
                              fmt::format("tracepoint {} handler points to {}", tp.name,
                                          pointer_target(handler.audit)),
                              "Tracers and monitoring agents attach tracepoint handlers; an unknown module's "
                              "handler deserves review.",
                              "/sys/vavuvero/tracepoints.txt");
    return outcome_of(unavailable);
}

constexpr KernelIndicatorSource kSources[] = {
    {"psscan", collect_reported<scan_for_tasks, findings_from_psscan>},
    {"hidden_modules",
     collect_when_available<hidden_modules_unavailable, scan_for_modules, findings_from_hidden_modules>},
    {"check_syscall", collect_reported<check_syscall_table, findings_from_syscall_table>},
    {"check_idt", collect_reported<audit_idt, findings_from_idt>},
    {"kprobes", collect_reported<enumerate_kprobes, findings_from_kprobes>},
    {"ebpf", collect_ebpf},
    {"tty_check", collect_tty},
    {"keyboard_notifiers", collect_keyboard},
    {"check_afinfo", collect_afinfo},
    {"tracepoints", collect_tracepoints},
    {"check_creds", collect_when_available<cred_sharing_unavailable, audit_creds, findings_from_cred_sharing>},
    {"check_modules", collect_module_crossview},
};

} // namespace

std::span<const KernelIndicatorSource> kernel_indicator_sources() { return kSources; }

std::string psscan_unavailable(const KernelView& view)
{
    if (!view.layer || !view.symbols)
        return "no dump layer or no symbols";
    return missing_task_field(view, {"comm", "pid", "tgid", "tasks", "mm"});
}

std::string module_crossview_unavailable(const KernelView& view)
{
    if (!view.symbols)
        return "no symbols";
    if (!view.symbols->find_symbol("modules") && !view.symbols->find_symbol("mod_tree"))
        return "the ISF has neither the modules list nor mod_tree";
    return {};
}

std::string hidden_modules_unavailable(const KernelView& view)
{
    if (!view.kallsyms || !view.kallsyms->ok)
        return "kallsyms could not be recovered from the dump";
    return {};
}

std::string cred_sharing_unavailable(const KernelView& view)
{
    if (!view.symbols || !view.processes)
        return "no symbols or no process list";
    return missing_task_field(view, {"cred", "real_cred"});
}

std::vector<Finding> findings_from_psscan(std::span<const PsScanHit> hits)
{
    std::vector<Finding> out;
    for (const PsScanHit& hit : hits) {
        if (!hit.hidden())
            continue;
        Finding f = kernel_finding("HIGH", "medium", "PROC_HIDDEN", "psscan");
        f.pid = hit.pid;
        f.tgid = hit.tgid;
        f.comm = hit.comm;
        f.summary = fmt::format("task_struct seen in physical scan but not visible list: pid={} comm={}", hit.pid,
                                hit.comm);
        f.evidence = fmt::format("task_pa={:#x}", hit.task_pa);
        f.false_positive_note =
            "Can be acquisition drift or freed task slabs; inspect psscan details before calling compromise.";
        f.next_step = "/sys/vavuvero/psscan.txt";
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Finding> findings_from_hidden_modules(std::span<const HiddenModuleHit> rows)
{
    std::vector<Finding> out;
    for (const HiddenModuleHit& row : rows) {
        if (row.visible)
            continue;
        Finding f = kernel_finding("HIGH", "medium", "KMOD_HIDDEN", "hidden_modules");
        f.summary = fmt::format("module-like object not present in module list: {}", row.name);
        f.evidence = fmt::format("module_va={:#x}", row.module_va);
        f.false_positive_note = "Can be stale module memory; confirm with modxview/check_modules.";
        f.next_step = "/sys/vavuvero/hidden_modules.txt";
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Finding> findings_from_syscall_table(std::span<const SyscallEntry> entries)
{
    std::vector<Finding> out;
    for (const SyscallEntry& entry : entries) {
        if (entry.status != kSyscallHooked && entry.status != kSyscallSuspicious)
            continue;
        const bool hooked = entry.status == kSyscallHooked;
        Finding f = kernel_finding(hooked ? "HIGH" : "MEDIUM", hooked ? "high" : "medium",
                                   hooked ? "KERNEL_SYSCALL_HOOK" : "KERNEL_SYSCALL_SUSPICIOUS", "check_syscall");
        f.summary = fmt::format("syscall table entry {} points to {}", entry.nr, entry.symbol);
        f.evidence = fmt::format("nr={} target={:#x} note={}", entry.nr, entry.target, entry.note);
        f.false_positive_note =
            "HOOKED means outside kernel text; SUSPICIOUS means symbol naming did not match syscall conventions.";
        f.next_step = "/sys/vavuvero/check_syscall.txt";
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Finding> findings_from_idt(std::span<const IdtEntry> entries)
{
    std::vector<Finding> out;
    for (const IdtEntry& entry : entries) {
        if (entry.audit.status != kPtrHooked && entry.audit.status != kPtrSuspicious)
            continue;
        const bool hooked = entry.audit.status == kPtrHooked;
        Finding f = kernel_finding(hooked ? "HIGH" : "MEDIUM", hooked ? "high" : "medium",
                                   hooked ? "KERNEL_IDT_HOOK" : "KERNEL_IDT_SUSPICIOUS", "check_idt");
        f.summary = fmt::format("IDT vector {} handler audit note {}", entry.vector, entry.audit.note);
        f.evidence = fmt::format("handler={:#x} symbol={}", entry.audit.value, entry.audit.symbol);
        f.false_positive_note =
            "Unexpected IDT handlers are high signal, but verify symbol recovery and kernel text range.";
        f.next_step = "/sys/vavuvero/check_idt.txt";
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Finding> findings_from_kprobes(std::span<const KprobeInfo> kprobes)
{
    std::vector<Finding> out;
    for (const KprobeInfo& kprobe : kprobes) {
        if (kprobe.pre_audit.status != kPtrHooked && kprobe.post_audit.status != kPtrHooked)
            continue;
        Finding f = kernel_finding("HIGH", "high", "KERNEL_KPROBE_HOOK", "kprobes");
        f.summary = fmt::format("kprobe handler points outside expected kernel text: {}", kprobe.symbol_name);
        f.evidence = fmt::format("addr={:#x} pre={:#x} post={:#x}", kprobe.addr, kprobe.pre_handler,
                                 kprobe.post_handler);
        f.false_positive_note = "Kprobes are legitimate for tracing; hooked handler pointers are the suspicious part.";
        f.next_step = "/sys/vavuvero/kprobes.txt";
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Finding> findings_from_bpf_programs(std::span<const BpfProgInfo> programs)
{
    std::vector<Finding> out;
    for (const BpfProgInfo& program : programs) {
        if (!is_tracing_bpf_type(program.type))
            continue;
        Finding f = kernel_finding("REVIEW", "medium", "EBPF_TRACING_PROGRAM", "ebpf");
        f.summary = fmt::format("loaded tracing-capable eBPF program: {}", program.name.empty() ? "(unnamed)" : program.name);
        f.evidence = fmt::format("id={} type={} tag={}", program.id, bpf_prog_type_name(program.type), program.tag);
        f.false_positive_note = "Tracing eBPF is common on modern systems; malicious use needs hook/context review.";
        f.next_step = "/sys/vavuvero/ebpf.txt";
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Finding> findings_from_cred_sharing(std::span<const CredShare> records)
{
    std::vector<Finding> out;
    for (const CredShare& record : records) {
        if (!record.flagged)
            continue;
        Finding f = kernel_finding("HIGH", "medium", "KERNEL_CRED_SHARING", "check_creds");
        f.summary = fmt::format("root credentials shared by {} tasks: pids {}", record.pids.size(),
                                fmt::join(record.pids, ","));
        f.evidence = fmt::format("cred={:#x} uid={} gid={} note={}", record.cred_va, record.uid, record.gid,
                                 record.note.empty() ? "-" : record.note);
        f.false_positive_note =
            "Processes normally hold their own cred after exec; a shared root cred is a credential-stealing marker.";
        f.next_step = "/sys/vavuvero/check_creds.txt";
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Finding> findings_from_module_crossview(std::span<const ModuleCrossView> records)
{
    std::vector<Finding> out;
    for (const ModuleCrossView& record : records) {
        if (!record.asymmetric())
            continue;
        Finding f = kernel_finding("HIGH", "medium", "KMOD_CROSSVIEW_ASYMMETRIC", "check_modules");
        f.summary = fmt::format("module in only one of the module list and mod_tree: {}", record.name);
        f.evidence = fmt::format("module_va={:#x} in_list={} in_tree={} gsyms={}", record.module_va,
                                 record.in_list ? 1 : 0, record.in_tree ? 1 : 0, record.gsyms);
        f.false_positive_note = "A module being loaded or unloaded can be caught half-linked; a live module missing "
                                "from the list is the unlinking rootkit pattern.";
        f.next_step = "/sys/vavuvero/check_modules.txt";
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace orvik::linux
