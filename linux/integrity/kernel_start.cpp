#include "linux/integrity/kernel_start.hpp"

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/shared_lists.hpp"
#include "linux/system/dmesg.hpp"
#include "linux/system/lone_init_task.hpp"
#include "memory/kernel_context.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>

namespace orvik::linux {

namespace {

// True when idt_table was read and no gate holds a handler; the reason
// otherwise.
bool no_gate_set(const KernelView& view, std::string& why)
{
    const KRead<std::uint64_t> table = symbol_address(view, "idt_table");
    if (!table) {
        why = "the ISF does not place idt_table";
        return false;
    }
    std::array<std::uint8_t, kIdtGates * kIdtGateSize> bytes{};
    if (!kva_read(view, *table, bytes.data(), bytes.size())) {
        why = fmt::format("idt_table at {:#x} could not be read", *table);
        return false;
    }
    for (std::size_t i = 0; i < kIdtGates; ++i)
        if (decode_idt_gate(std::span<const std::uint8_t, kIdtGateSize>(bytes.data() + i * kIdtGateSize,
                                                                         kIdtGateSize)) != 0) {
            why = fmt::format("gate {} of idt_table is set", i);
            return false;
        }
    return true;
}

// True when the kernel log was read and holds no record.
bool log_holds_no_record(const KernelView& view, std::string& why)
{
    const PrintkLog log = collect_dmesg(view);
    if (!log.diagnostic.empty()) {
        why = fmt::format("the kernel log could not be read ({})", kernel_log_diagnostic(log.diagnostic));
        return false;
    }
    if (!log.records.empty() || log.overfull || log.skipped != 0) {
        why = fmt::format("the kernel log holds {} record(s)", log.records.size());
        return false;
    }
    return true;
}

} // namespace

KernelStart weigh_kernel_start(const KernelView& view)
{
    KernelStart start;
    if (view.kernel == nullptr || view.symbols == nullptr || view.layer == nullptr) {
        start.running = "no kernel was identified";
        return start;
    }
    // The cheap facts first: most dumps are of a running kernel.
    if (view.kernel->dtb_validated) {
        start.running = "the kernel's page table maps its banner";
        return start;
    }
    const LoneInitTask lone = weigh_lone_init_task(view);
    // An early kernel's list links init_task to itself; words that lead to
    // no task at all are damage, which this does not weigh.
    if (!lone.self_linked || !lone.nobody_else()) {
        start.running = lone.self_linked ? "other tasks than init_task are named" : "the task list holds other tasks";
        return start;
    }
    if (!no_gate_set(view, start.running) || !log_holds_no_record(view, start.running))
        return start;
    start.not_started = fmt::format("the kernel has not started: no gate of its interrupt table is set, its log "
                                    "holds no record, init_task is alone (no other task on its list, in the PID "
                                    "allocator or on a run queue) and its page table does not map its banner "
                                    "(KASLR virtual shift {:#x})",
                                    view.kernel->kaslr_virt);
    start.running.clear();
    log::warn("kernel: {}", start.not_started);
    return start;
}

std::shared_ptr<const KernelStart> shared_kernel_start(const KernelView& view)
{
    return shared_or_built<KernelStart>(view.shared, [&] { return weigh_kernel_start(view); });
}

std::string kernel_not_started_reason(const KernelView& view) { return shared_kernel_start(view)->not_started; }

std::string kernel_not_started_file(const KernelView& view, std::string_view name)
{
    const std::string reason = kernel_not_started_reason(view);
    if (reason.empty())
        return {};
    constexpr std::string_view kNotChecked = "the check reads structures the kernel had not set up: it was not made";
    if (name.ends_with(".csv"))
        return fmt::format("# KERNEL NOT STARTED: {}\r\n# not checked: {}\r\n", reason, kNotChecked);
    if (name.ends_with(".json"))
        return dump_json(nlohmann::json{
            {"kernel_not_started", reason}, {"status", "not checked"}, {"why", std::string(kNotChecked)}});
    return fmt::format("; KERNEL NOT STARTED: {}.\n; not checked: {}.\n", reason, kNotChecked);
}

} // namespace orvik::linux
