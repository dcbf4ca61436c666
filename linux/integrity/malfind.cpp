#include "linux/integrity/malfind.hpp"

#include "base/log.hpp"
#include "linux/process/vma.hpp"
#include "memory/paging.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

namespace orvik::linux {

namespace {

struct Verdict {
    std::string_view reason;
    bool marker = false;
};

// Whether an area is flagged, and why; the first rule that applies decides.
std::optional<Verdict> judge_area(const Vma& vma)
{
    if ((vma.flags & kVmaExec) == 0)
        return std::nullopt;
    const bool anonymous = vma.file == 0;
    const bool writable = (vma.flags & kVmaWrite) != 0;
    const bool grows_down = (vma.flags & kVmaGrowsDown) != 0;
    if (anonymous && writable)
        return Verdict{kMalfindReasonRwx, true};
    if (!anonymous)
        return grows_down ? std::optional<Verdict>(Verdict{kMalfindReasonExecStack, true}) : std::nullopt;
    if (vma.end - vma.start <= kMalfindSmallAnonExec)
        return std::nullopt;
    if (grows_down)
        return Verdict{kMalfindReasonExecStack, true};
    return Verdict{kMalfindReasonRxAnon, false};
}

// The user page-table root, 0 when it cannot be had (a damaged or
// incomplete memory descriptor is no reason to drop the hits).
std::uint64_t user_root_or_zero(const KernelView& view, const Process& process)
{
    try {
        return resolve_user_pgd(view, process);
    } catch (const std::exception& e) {
        log::debug("malfind: pid {}: user page table not resolved: {}", process.pid, e.what());
        return 0;
    }
}

} // namespace

std::string format_vma_perms(std::uint64_t vm_flags)
{
    std::string perms = "---";
    if (vm_flags & kVmaRead)
        perms[0] = 'r';
    if (vm_flags & kVmaWrite)
        perms[1] = 'w';
    if (vm_flags & kVmaExec)
        perms[2] = 'x';
    return perms;
}

std::string describe_region_head(std::span<const std::uint8_t> head, std::uint64_t obtained)
{
    if (obtained == 0)
        return "unreadable (paged out)";
    const auto bytes = head.first(static_cast<std::size_t>(std::min<std::uint64_t>(obtained, head.size())));
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    if (first == bytes.end())
        return "zero-filled (empty reservation)";
    const auto offset = static_cast<std::size_t>(first - bytes.begin());
    std::string run;
    for (std::size_t i = offset; i < bytes.size() && i < offset + 8; ++i)
        run += fmt::format("{:02x} ", bytes[i]);
    if (offset == 0)
        return "non-zero [" + run + "...]";
    return fmt::format("non-zero at +0x{:x} [{}...]", offset, run);
}

std::vector<MalfindHit> find_malfind(const KernelView& view, const Process& process, VmaWalk* walk)
{
    std::vector<MalfindHit> hits;
    if (process.mm == 0)
        return hits;

    std::vector<Vma> areas;
    try {
        areas = enumerate_vmas(view, process, walk);
    } catch (const std::exception& error) {
        if (walk)
            walk->unlisted = error.what();
        return hits;
    }
    if (areas.size() > kMalfindMaxAreas) {
        log::debug("malfind: pid {} returned {} VMAs — capping (looks corrupt)", process.pid, areas.size());
        if (walk)
            walk->damaged = fmt::format("{} areas, more than the {} a process is taken to hold: not scanned",
                                        areas.size(), kMalfindMaxAreas);
        return hits;
    }

    for (const Vma& vma : areas) {
        if (const auto verdict = judge_area(vma))
            hits.push_back({vma.start, vma.end, vma.flags, std::string(verdict->reason), verdict->marker, {}});
    }
    if (hits.empty())
        return hits;

    const std::uint64_t root = user_root_or_zero(view, process);
    if (root == 0)
        return hits;
    const x86_64::PageTable table{view.layer, root};
    for (MalfindHit& hit : hits) {
        std::array<std::uint8_t, kMalfindHeadBytes> head{};
        const std::uint64_t obtained = table.read(hit.start, head.data(), head.size());
        hit.content = describe_region_head(head, obtained);
    }
    return hits;
}

} // namespace orvik::linux
