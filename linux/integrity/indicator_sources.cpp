#include "linux/integrity/indicator_sources.hpp"

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/psscan.hpp"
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

SourceOutcome collect_psscan(const KernelView& view, std::vector<Finding>& out)
{
    if (std::string why = psscan_unavailable(view); !why.empty())
        return {SourceState::NotChecked, std::move(why)};
    const std::vector<PsScanHit> hits = scan_for_tasks(view);
    for (Finding& f : findings_from_psscan(hits))
        out.push_back(std::move(f));
    return {};
}

SourceOutcome collect_hidden_modules(const KernelView& view, std::vector<Finding>& out)
{
    if (!view.kallsyms || !view.kallsyms->ok)
        return {SourceState::NotChecked, "kallsyms could not be recovered from the dump"};
    const std::vector<HiddenModuleHit> rows = scan_for_modules(view);
    for (Finding& f : findings_from_hidden_modules(rows))
        out.push_back(std::move(f));
    return {};
}

SourceOutcome collect_cred_sharing(const KernelView& view, std::vector<Finding>& out)
{
    if (!view.symbols || !view.processes)
        return {SourceState::NotChecked, "no symbols or no process list"};
    if (std::string why = missing_task_field(view, {"cred", "real_cred"}); !why.empty())
        return {SourceState::NotChecked, std::move(why)};
    const std::vector<CredShare> records = audit_creds(view);
    for (Finding& f : findings_from_cred_sharing(records))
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

SourceOutcome not_built(const KernelView&, std::vector<Finding>&)
{
    return {SourceState::NotChecked, std::string(kSourceNotBuilt)};
}

constexpr KernelIndicatorSource kSources[] = {
    {"psscan", collect_psscan},
    {"hidden_modules", collect_hidden_modules},
    {"check_syscall", not_built},
    {"check_idt", not_built},
    {"kprobes", not_built},
    {"ebpf", not_built},
    {"tty_check", not_built},
    {"keyboard_notifiers", not_built},
    {"check_afinfo", not_built},
    {"tracepoints", not_built},
    {"check_creds", collect_cred_sharing},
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
