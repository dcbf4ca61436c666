#include "linux/process/task_naming.hpp"

#include "base/shown_name.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <optional>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kTaskCommBytes = 16;

// "pid N (comm)", or empty when either cannot be read.
std::optional<std::string> pid_and_name(const KernelView& view, std::uint64_t task)
{
    const KernelObject object(view, "task_struct", task);
    const KRead<std::uint32_t> pid = object.u32("pid");
    const KRead<std::string> comm = object.chars("comm", kTaskCommBytes);
    if (!pid || !comm)
        return std::nullopt;
    return fmt::format("pid {} ({})", *pid, shown_name(*comm));
}

} // namespace

std::string task_named(const KernelView& view, std::uint64_t task)
{
    return pid_and_name(view, task).value_or(fmt::format("the task at {:#x}", task));
}

std::string task_named_at(const KernelView& view, std::uint64_t task)
{
    if (const std::optional<std::string> named = pid_and_name(view, task))
        return fmt::format("{} at {:#x}", *named, task);
    return fmt::format("the task at {:#x}", task);
}

} // namespace orvik::linux
