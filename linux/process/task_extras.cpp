#include "linux/process/task_extras.hpp"

#include "linux/process/cred_user_ns.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
// Bytes of one {rlim_cur, rlim_max} pair.
constexpr std::uint64_t kRlimitSize = 16;

struct LimitName {
    const char* name;
    const char* unit; // null: the row ends after the hard limit
};

// In the order of the kernel's resource numbers.
constexpr std::array<LimitName, 16> kLimits = {{
    {"Max cpu time", "seconds"},
    {"Max file size", "bytes"},
    {"Max data size", "bytes"},
    {"Max stack size", "bytes"},
    {"Max core file size", "bytes"},
    {"Max resident set", "bytes"},
    {"Max processes", "processes"},
    {"Max open files", "files"},
    {"Max locked memory", "bytes"},
    {"Max address space", "bytes"},
    {"Max file locks", "locks"},
    {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},
    {"Max nice priority", nullptr},
    {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
}};

std::string limit_text(std::uint64_t value)
{
    return value == kUnlimited ? std::string("unlimited") : fmt::format("{}", value);
}

} // namespace

std::string gen_limits(const KernelView& view, const Process& process)
{
    require_members(view, {{"task_struct", "signal"}});
    const KernelObject task(view, "task_struct", process.task_va);
    const std::uint64_t signal_va = task.u64("signal").value_or(0);
    if (signal_va == 0)
        return "(signal_struct unavailable)\n";
    require_members(view, {{"signal_struct", "rlim"}});
    const std::uint64_t rlim = *KernelObject(view, "signal_struct", signal_va).member_address("rlim");

    fmt::memory_buffer out;
    auto to = std::back_inserter(out);
    fmt::format_to(to, "{:<25} {:<20} {:<20} {:<10}\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (std::size_t i = 0; i < kLimits.size(); ++i) {
        const std::uint64_t soft = kva_read_u64(view, rlim + kRlimitSize * i).value_or(0);
        const std::uint64_t hard = kva_read_u64(view, rlim + kRlimitSize * i + 8).value_or(0);
        fmt::format_to(to, "{:<25} {:<20} {:<20} ", kLimits[i].name, limit_text(soft), limit_text(hard));
        if (kLimits[i].unit != nullptr)
            fmt::format_to(to, "{:<10}\n", kLimits[i].unit);
        else
            fmt::format_to(to, "\n");
    }
    return fmt::to_string(out);
}

std::string gen_loginuid(const KernelView& view, const Process& process)
{
    const KernelObject task(view, "task_struct", process.task_va);
    const KRead<std::uint32_t> loginuid = task.u32("loginuid");
    const std::uint32_t value = loginuid.layout_missing() ? 0xffffffffu : loginuid.value_or(0);
    return fmt::format("{}\n", value);
}

std::string gen_oom_score_adj(const KernelView& view, const Process& process)
{
    const KernelObject task(view, "task_struct", process.task_va);
    std::int16_t value = 0;
    if (const KRead<KernelObject> signal = task.deref("signal", "signal_struct"))
        value = static_cast<std::int16_t>(signal->u16("oom_score_adj").value_or(0));
    return fmt::format("{}\n", value);
}

std::string gen_capabilities(const KernelView& view, const Process& process)
{
    require_members(view, {{"task_struct", "cred"}});
    const KernelObject task(view, "task_struct", process.task_va);
    // The sets /proc shows are those of the real (objective) credentials.
    KRead<std::uint64_t> cred_va = task.u64("real_cred");
    if (cred_va.layout_missing())
        cred_va = task.u64("cred");
    if (cred_va.value_or(0) == 0)
        return {};
    const KernelObject cred(view, "cred", *cred_va);
    std::array<std::uint64_t, 5> sets{};
    const char* names[] = {"cap_inheritable", "cap_permitted", "cap_effective", "cap_bset", "cap_ambient"};
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const KRead<std::uint64_t> value = cred.u64(names[i]);
        if (value.layout_missing())
            break;
        sets[i] = value.value_or(0);
    }
    std::string out =
        fmt::format("CapInh:\t{:016x}\nCapPrm:\t{:016x}\nCapEff:\t{:016x}\nCapBnd:\t{:016x}\nCapAmb:\t{:016x}\n",
                    sets[0], sets[1], sets[2], sets[3], sets[4]);
    // Sets held in a namespace other than the initial one (a rootless
    // container, a sandbox) act inside it only; the line says where.
    const CredUserNs ns = read_cred_user_ns(view, *cred_va);
    if (ns.kind == CredNamespace::Other)
        out += fmt::format("UserNs:\t{} (not the initial one: these sets apply inside it only)\n",
                           describe_user_ns(ns));
    else if (ns.kind == CredNamespace::Unknown && ns.address != 0)
        out += fmt::format("UserNs:\t{:#x}, not the initial one but not verified ({}): the sets are "
                           "judged as the host's\n",
                           ns.address, ns.why);
    return out;
}

} // namespace orvik::linux
