#include "linux/process/cmdline_environ.hpp"

#include "base/error.hpp"
#include "linux/process/vma.hpp"
#include "memory/kva_reader.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace orvik::linux {

namespace {

// Reads up to `length` bytes of user memory at `start` (at most
// kMaxUserRange) and returns the readable prefix: reading stops at the first
// page that is not mapped or whose bytes the dump does not hold.
std::string read_user_prefix(const PhysicalLayer& layer, std::uint64_t root, std::uint64_t start,
                             std::uint64_t length)
{
    length = std::min(length, kMaxUserRange);
    std::string bytes(length, '\0');
    const x86_64::PageTable table{&layer, root};
    std::uint64_t done = 0;
    while (done < length) {
        const std::uint64_t va = start + done;
        const std::uint64_t piece = std::min(length - done, x86_64::kPageSize - (va % x86_64::kPageSize));
        const auto pa = table.translate(va);
        if (!pa || layer.read(*pa, bytes.data() + done, piece) != piece)
            break;
        done += piece;
    }
    bytes.resize(done);
    return bytes;
}

} // namespace

std::string gen_cmdline(const KernelView& view, const Process& process)
{
    const PhysicalLayer& layer = *view.layer;
    if (process.mm == 0)
        return {};
    require_members(view, {{"mm_struct", "arg_start"}, {"mm_struct", "arg_end"}});
    const KernelObject mm(view, "mm_struct", process.mm);
    const std::uint64_t arg_start = mm.u64("arg_start").value_or(0);
    const std::uint64_t arg_end = mm.u64("arg_end").value_or(0);
    // The environment's bounds, when the ISF has them (unreadable: 0).
    const auto env_field = [&](const char* member) -> std::optional<std::uint64_t> {
        const KRead<std::uint64_t> value = mm.u64(member);
        if (value.layout_missing())
            return std::nullopt;
        return value.value_or(0);
    };
    const auto env_start = env_field("env_start");
    const auto env_end = env_field("env_end");

    // A process that has not got as far as its environment has no command line yet.
    if (env_end && *env_end == 0)
        return {};
    if (arg_start >= arg_end)
        return {};
    const std::uint64_t root = resolve_user_pgd(view, process);
    if (root == 0)
        return {};

    auto bytes = read_user_prefix(layer, root, arg_start, arg_end - arg_start);
    const bool whole = bytes.size() == std::min(arg_end - arg_start, kMaxUserRange);
    if (!whole || bytes.empty() || bytes.back() == '\0')
        return bytes;

    // The final NUL of the arguments was overwritten (setproctitle): the
    // title runs from arg_start to its first NUL, which may lie in the
    // environment area right after the arguments, within one page.
    std::uint64_t limit = arg_end;
    if (env_start && env_end && *env_start == arg_end && *env_end >= *env_start)
        limit = *env_end;
    auto title = read_user_prefix(layer, root, arg_start, std::min<std::uint64_t>(limit - arg_start, x86_64::kPageSize));
    const auto nul = std::find(title.begin(), title.end(), '\0');
    if (nul != title.end())
        title.erase(nul + 1, title.end());
    return title;
}

std::string gen_environ(const KernelView& view, const Process& process)
{
    const PhysicalLayer& layer = *view.layer;
    if (process.mm == 0)
        return fmt::format(
            "; pid {} ({}) has no mm_struct; kernel threads do not have a user environment.\n", process.pid,
            process.comm);

    try {
        require_members(view, {{"mm_struct", "env_start"}, {"mm_struct", "env_end"}});
    } catch (const Error& error) {
        return fmt::format(
            "; cannot read environment for pid {} ({}): ISF is missing mm_struct env offsets: {}\n",
            process.pid, process.comm, error.what());
    }
    const KernelObject mm(view, "mm_struct", process.mm);

    const std::uint64_t root = resolve_user_pgd(view, process);
    if (root == 0)
        return fmt::format(
            "; cannot read environment for pid {} ({}): user PGD could not be resolved from mm_struct.\n",
            process.pid, process.comm);

    const std::uint64_t start = mm.u64("env_start").value_or(0);
    const std::uint64_t end = mm.u64("env_end").value_or(0);
    if (start == 0 || end == 0 || end < start)
        return fmt::format(
            "; cannot read environment for pid {} ({}): invalid env range start={:#x} end={:#x}.\n", process.pid,
            process.comm, start, end);
    if (start == end)
        return fmt::format("; pid {} ({}) has an empty environment range.\n", process.pid, process.comm);

    auto bytes = read_user_prefix(layer, root, start, end - start);
    if (bytes.empty())
        return fmt::format(
            "; environment range for pid {} ({}) is mapped as unreadable or non-resident: start={:#x} end={:#x}.\n",
            process.pid, process.comm, start, end);
    return bytes;
}

std::string cmdline_one_line(std::string_view raw)
{
    std::string text(raw);
    for (char& c : text)
        if (c == '\0' || c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace orvik::linux
