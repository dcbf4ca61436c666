#include "linux/process/vma.hpp"

#include "base/error.hpp"
#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "memory/kva_reader.hpp"
#include "linux/process/maple_walk.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <optional>

namespace orvik::linux {

namespace {

// Entries the tree walk (or links the list walk) may hand over before the
// area cap is reached; the surplus covers areas that are dropped as invalid.
constexpr std::uint64_t kMaxMapleEntries = 4 * kMaxVmas;

// What the area walk of one memory descriptor reads into.
struct AreaSink {
    std::uint64_t mm = 0;       // the memory descriptor whose areas these are
    std::vector<Vma>& out;
    std::uint64_t foreign = 0;  // areas that name another memory descriptor in vm_mm: dropped
    std::uint64_t first_foreign_mm = 0;
};

// Reads one vm_area_struct and appends it when its range is plausible and
// it names the memory descriptor walked as its own (when the ISF has vm_mm):
// an area of another descriptor was reached through a damaged or rewired
// tree and is no area of this process.
void read_vma(const KernelView& view, std::uint64_t address, AreaSink& sink)
{
    std::vector<Vma>& out = sink.out;
    if (out.size() >= kMaxVmas)
        return;
    const KernelObject area(view, "vm_area_struct", address);
    if (const KRead<std::uint64_t> owner = area.u64("vm_mm"); owner && *owner != sink.mm) {
        if (sink.foreign++ == 0)
            sink.first_foreign_mm = *owner;
        return;
    }
    const auto start = area.u64("vm_start");
    const auto end = area.u64("vm_end");
    if (!start || !end)
        return;
    if (*start >= *end || *end - *start > kMaxVmaSize)
        return;
    Vma vma;
    vma.start = *start;
    vma.end = *end;
    vma.flags = area.u64("vm_flags").value_or(0);
    vma.pgoff = area.u64("vm_pgoff").value_or(0);
    vma.file = area.u64("vm_file").value_or(0);
    vma.address = address;
    out.push_back(vma);
}

// `tree` is the address of the mm's maple_tree, which the root node names
// as its parent.
void collect_from_maple_tree(const KernelView& view, std::uint64_t tree, std::uint64_t root, AreaSink& sink,
                             VmaWalk& walk)
{
    const std::vector<Vma>& out = sink.out;
    MapleWalkLimits limits;
    limits.max_entries = kMaxMapleEntries;
    const auto read_node = [&](std::uint64_t node, MapleNode& bytes) {
        return kva_read(view, node, bytes.data(), bytes.size());
    };
    const auto visit = [&](std::uint64_t area, std::uint64_t, std::uint64_t) {
        read_vma(view, area, sink);
        return out.size() < kMaxVmas;
    };
    const MapleWalkStats stats = walk_maple_tree(root, read_node, visit, limits, tree);
    if (stats.unreadable != 0 || stats.revisited != 0 || stats.bad_nodes != 0 || stats.depth_capped)
        log::debug("maple: area tree {:#x}: {} nodes, {} unreadable, {} revisited, {} damaged{}", root,
                   stats.nodes, stats.unreadable, stats.revisited, stats.bad_nodes,
                   stats.depth_capped ? ", deeper than the depth cap" : "");
    std::vector<std::string> faults;
    if (stats.foreign_root)
        faults.push_back("the root is not a node of this tree (it does not name the tree as its parent)");
    if (stats.foreign_nodes != 0)
        faults.push_back(fmt::format("{} node(s) of another tree (not naming the node they were reached from as "
                                     "their parent)",
                                     stats.foreign_nodes));
    if (sink.foreign != 0)
        faults.push_back(fmt::format("{} area(s) of another memory descriptor (vm_mm {:#x})", sink.foreign,
                                     sink.first_foreign_mm));
    if (stats.revisited != 0)
        faults.push_back(fmt::format("{} node(s) met twice (a loop)", stats.revisited));
    if (stats.bad_nodes != 0)
        faults.push_back(fmt::format("{} damaged node(s) (a bad pivot, type or data end)", stats.bad_nodes));
    if (stats.unreadable != 0)
        faults.push_back(fmt::format("{} node(s) could not be read", stats.unreadable));
    if (stats.depth_capped)
        faults.push_back("deeper than the depth cap");
    if (!faults.empty())
        walk.damaged = fmt::format("area tree {:#x}: {}", root, fmt::join(faults, ", "));
    else if (!is_maple_root_node(root) && out.empty())
        walk.damaged = fmt::format("area tree root {:#x} is neither a node nor an area", root);
    walk.capped = stats.capped || out.size() >= kMaxVmas;
}

void collect_from_list(const KernelView& view, std::uint64_t first, std::uint64_t next_offset, AreaSink& sink,
                       VmaWalk& status)
{
    const std::vector<Vma>& out = sink.out;
    // The cap on links bounds a list whose areas are all dropped as invalid.
    orvik::WalkOptions options;
    options.cap = kMaxMapleEntries;
    const orvik::WalkResult walk = orvik::walk_chain(
        first, [&](std::uint64_t area) { return kva_read_u64(view, area + next_offset); },
        [&](std::uint64_t area) {
            read_vma(view, area, sink);
            return out.size() < kMaxVmas ? orvik::WalkStep::Continue : orvik::WalkStep::Stop;
        },
        options);
    if (walk.end == orvik::WalkEnd::Revisited || walk.end == orvik::WalkEnd::Cap)
        log::debug("vma: area list at {:#x} ended ({}) after {} links", first, orvik::walk_end_name(walk.end),
                   walk.visited);
    if (walk.end == orvik::WalkEnd::Revisited || walk.end == orvik::WalkEnd::Unreadable)
        status.damaged = fmt::format("area list {:#x} ended after {} link(s): {}", first, walk.visited,
                                     walk.end == orvik::WalkEnd::Revisited ? "a loop" : "a link could not be read");
    if (sink.foreign != 0)
        status.damaged += fmt::format("{}area list {:#x}: {} area(s) of another memory descriptor (vm_mm {:#x})",
                                      status.damaged.empty() ? "" : "; ", first, sink.foreign,
                                      sink.first_foreign_mm);
    status.capped = walk.end == orvik::WalkEnd::Cap || out.size() >= kMaxVmas;
}

} // namespace

std::uint64_t resolve_user_pgd(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return 0;
    require_members(view, {{"mm_struct", "pgd"}});
    const KernelObject mm(view, "mm_struct", process.mm);
    const std::uint64_t pgd = mm.u64("pgd").value_or(0);
    if (pgd == 0 || !is_direct_map_address(view, pgd))
        return 0;
    return pgd - view.kernel->direct_map_base;
}

std::vector<Vma> enumerate_vmas(const KernelView& view, const Process& process, VmaWalk* status)
{
    std::vector<Vma> vmas;
    if (process.mm == 0)
        return vmas;
    VmaWalk ignored;
    VmaWalk& walk = status ? *status : ignored;
    walk = {};
    // The area fields and the mm's area index are required: their absence
    // is an ISF fault worth an error, not an empty map.
    require_members(view, {{"mm_struct", "pgd"},
                           {"vm_area_struct", "vm_start"},
                           {"vm_area_struct", "vm_end"},
                           {"vm_area_struct", "vm_flags"},
                           {"vm_area_struct", "vm_pgoff"},
                           {"vm_area_struct", "vm_file"}});
    const KernelObject mm(view, "mm_struct", process.mm);
    AreaSink sink{process.mm, vmas};

    if (mm.offset("mm_mt")) {
        require_members(view, {{"maple_tree", "ma_root"}});
        const KernelObject tree = *mm.embedded("mm_mt", "maple_tree");
        const KRead<std::uint64_t> root = tree.u64("ma_root");
        if (!root)
            walk.damaged = "the memory descriptor could not be read";
        else if (*root == 0)
            walk.damaged = "the area tree is empty (ma_root 0)";
        else
            collect_from_maple_tree(view, tree.address(), *root, sink, walk);
    } else {
        // Kernels before 6.1 chain their areas from mm->mmap by vm_next.
        require_members(view, {{"mm_struct", "mmap"}});
        const KernelObject probe(view, "vm_area_struct", 0);
        if (const auto next = probe.offset("vm_next")) {
            const std::uint64_t first = mm.u64("mmap").value_or(0);
            if (first != 0)
                collect_from_list(view, first, *next, sink, walk);
            else
                walk.damaged = "the area list is empty (mmap 0)";
        }
    }

    // Every user task's memory holds areas (its stack at the least): none
    // at all means what was walked is not its area index.
    if (vmas.empty() && walk.damaged.empty())
        walk.damaged = "no memory area was found, though the task has a memory descriptor";

    std::sort(vmas.begin(), vmas.end(), [](const Vma& a, const Vma& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    vmas.erase(std::unique(vmas.begin(), vmas.end(),
                           [](const Vma& a, const Vma& b) { return a.start == b.start && a.end == b.end; }),
               vmas.end());
    return vmas;
}

AreaList list_areas(const KernelView& view, const Process& process)
{
    AreaList list;
    try {
        list.areas = enumerate_vmas(view, process, &list.walk);
    } catch (const std::exception& error) {
        list.areas.clear();
        list.walk = {};
        list.walk.unlisted = error.what();
    }
    return list;
}

std::string format_maps(const std::vector<MapsLine>& lines)
{
    // The kernel pads named lines to this column (25 + 6 * pointer size - 1),
    // then puts one blank before the name.
    constexpr std::size_t kNameColumn = 72;
    std::string out;
    std::string line;
    for (const MapsLine& entry : lines) {
        line.clear();
        const char perms[5] = {
            (entry.flags & kVmaRead) ? 'r' : '-',
            (entry.flags & kVmaWrite) ? 'w' : '-',
            (entry.flags & kVmaExec) ? 'x' : '-',
            (entry.flags & kVmaMayShare) ? 's' : 'p',
            '\0',
        };
        fmt::format_to(std::back_inserter(line), "{:08x}-{:08x} {} {:08x} {:02x}:{:02x} {} ", entry.start,
                       entry.end, perms, entry.offset, entry.major, entry.minor, entry.ino);
        if (!entry.name.empty()) {
            if (line.size() < kNameColumn)
                line.append(kNameColumn - line.size(), ' ');
            line += ' ';
            line += entry.name;
        }
        line += '\n';
        out += line;
    }
    return out;
}

std::optional<UserMemory> open_user_memory(const KernelView& view, const Process& process, VmaWalk* walk)
{
    if (process.mm == 0 || view.layer == nullptr)
        return std::nullopt;
    std::vector<Vma> areas;
    try {
        areas = enumerate_vmas(view, process, walk);
    } catch (const std::exception& error) {
        if (walk)
            walk->unlisted = error.what();
        return std::nullopt;
    }
    const std::uint64_t root = resolve_user_pgd(view, process);
    if (root == 0)
        return std::nullopt;
    return UserMemory{std::move(areas), x86_64::PageTable{view.layer, root}};
}

std::string gen_maps(const std::vector<Vma>& vmas)
{
    std::vector<MapsLine> lines;
    lines.reserve(vmas.size());
    for (const Vma& vma : vmas) {
        MapsLine line;
        line.start = vma.start;
        line.end = vma.end;
        line.flags = vma.flags;
        if (vma.file != 0) {
            line.offset = vma.pgoff * 4096;
            line.name = "[mapped]";
        }
        lines.push_back(std::move(line));
    }
    return format_maps(lines);
}

void AreaCoverage::add(const Process& process, const VmaWalk& walk)
{
    if (process.mm == 0)
        return;
    ++user_processes;
    if (!walk.unlisted.empty()) {
        ++unlisted;
        if (first_unlisted.empty())
            first_unlisted = fmt::format("pid {}: {}", process.pid, walk.unlisted);
        return;
    }
    if (!walk.damaged.empty()) {
        ++damaged;
        if (first_damaged.empty())
            first_damaged = fmt::format("pid {}: {}", process.pid, walk.damaged);
    }
    if (walk.capped && capped++ == 0)
        first_capped_pid = process.pid;
}

AreaCoverage area_coverage_of(const KernelView& view)
{
    AreaCoverage coverage;
    coverage.list_whole = task_list_coverage(view) == TaskListCoverage::Whole;
    return coverage;
}

std::string AreaCoverage::not_checked() const
{
    if (user_processes == 0)
        return list_whole ? std::string() : std::string("no process with user memory was reached");
    if (unlisted == user_processes)
        return fmt::format("no process's memory areas could be listed ({})", first_unlisted);
    return {};
}

std::string AreaCoverage::checked_note() const
{
    return list_whole && user_processes == 0 ? std::string(kNoUserMemory) : std::string();
}

std::string AreaCoverage::checked_line() const
{
    const std::string note = checked_note();
    return note.empty() ? std::string() : fmt::format("; checked: {}\n", note);
}

std::string AreaCoverage::partial() const
{
    std::vector<std::string> parts;
    if (unlisted != 0)
        parts.push_back(fmt::format("{} process(es) whose memory areas could not be listed ({})", unlisted,
                                    first_unlisted));
    if (damaged != 0)
        parts.push_back(fmt::format("{} process(es) whose memory-area tree could not be walked whole ({})", damaged,
                                    first_damaged));
    if (capped != 0)
        parts.push_back(fmt::format("{} process(es) cut at the area cap of {} (pid {} first)", capped, kMaxVmas,
                                    first_capped_pid));
    return fmt::format("{}", fmt::join(parts, "; "));
}

std::string AreaCoverage::partial_line() const
{
    const std::string why = partial();
    return why.empty() ? std::string() : fmt::format("; partial: {}\n", why);
}

std::string area_walk_line(const Process& process, const VmaWalk& walk)
{
    AreaCoverage coverage;
    coverage.add(process, walk);
    return coverage.partial_line();
}

} // namespace orvik::linux
