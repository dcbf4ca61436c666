#include "linux/system/iomem.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

namespace orvik::linux {

namespace {

// The kernel indents at most this many levels.
constexpr int kMaxIndentLevel = 5;
// Lowest kernel address: smaller pointers are no resources.
constexpr std::uint64_t kKernelHalf = 0xffff800000000000ULL;

std::uint64_t iomem_root(const KernelView& view)
{
    if (const auto address = symbol_address(view, "iomem_resource"); address && *address != 0)
        return *address;
    if (view.kallsyms != nullptr)
        if (const KallsymsEntry* entry = find_symbol(*view.kallsyms, "iomem_resource"))
            return entry->address;
    return 0;
}

struct ResourceOffsets {
    std::uint64_t start = 0, end = 8, name = 16, child = 56, sibling = 48;
    // Each resource names its parent: where the ISF says so, a link is
    // followed only to a resource that names the right one.
    std::optional<std::uint64_t> parent;
};

// ISF offsets; from the first member the ISF lacks on, the usual layout.
ResourceOffsets resource_offsets(const KernelView& view)
{
    ResourceOffsets off;
    const auto layout = find_layout(view, "resource");
    const std::pair<const char*, std::uint64_t*> members[] = {
        {"start", &off.start}, {"end", &off.end}, {"name", &off.name}, {"child", &off.child}, {"sibling", &off.sibling}};
    bool complete = true;
    for (const auto& [member, target] : members) {
        const auto value = layout ? layout->offset(member) : std::nullopt;
        if (!value) {
            complete = false;
            break;
        }
        *target = *value;
    }
    if (complete)
        off.parent = layout->offset("parent");
    return off;
}

std::string printable_name(const KernelView& view, std::uint64_t pointer)
{
    if (pointer == 0)
        return "<BAD>";
    if (pointer < kKernelHalf)
        return {};
    std::string name = kva_read_cstr(view, pointer, 64);
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    return name;
}

} // namespace

IomemTree collect_iomem(const KernelView& view)
{
    IomemTree tree;
    const std::uint64_t root = iomem_root(view);
    if (root == 0) {
        tree.problem = "`iomem_resource` not in ISF/kallsyms";
        return tree;
    }
    const ResourceOffsets off = resource_offsets(view);
    const std::uint64_t root_end = kva_read_u64(view, root + off.end).value_or(~0ULL);
    tree.width = root_end < 0x10000 ? 4 : 8;

    // A resource to visit, with the link that led to it: the resource that
    // holds the link (-1 for iomem_resource itself), which link it is, and
    // the parent the resource must name.
    struct Frame {
        std::uint64_t node;
        int depth;
        std::ptrdiff_t from;
        bool sibling;
        std::uint64_t parent;
    };
    // A link that names memory no resource can be in, or a resource that
    // cannot be read, cuts the tree there: what lies behind it is lost.
    const auto cut = [&](const Frame& frame, const std::string& why) {
        const std::string holder =
            frame.from < 0 ? std::string("iomem_resource")
                           : fmt::format("{:0{}x}-{:0{}x} : {}", tree.resources[frame.from].start, tree.width,
                                         tree.resources[frame.from].end, tree.width, tree.resources[frame.from].name);
        tree.cuts.push_back(fmt::format("the {} link of {} leads to {:#x}, {}: the resources {} are not listed",
                                        frame.sibling ? "sibling" : "child", holder, frame.node, why,
                                        frame.sibling ? "after it at its level" : "below it"));
    };
    std::vector<Frame> stack;
    std::unordered_set<std::uint64_t> seen{root};
    const auto follow = [&](std::uint64_t link, int depth, std::ptrdiff_t from, bool sibling, std::uint64_t parent) {
        if (link == 0)
            return;
        const Frame frame{link, depth, from, sibling, parent};
        if (link < kKernelHalf)
            cut(frame, "not a kernel address");
        else
            stack.push_back(frame);
    };
    if (const auto first = kva_read_u64(view, root + off.child))
        follow(*first, 0, -1, false, root);
    else
        tree.cuts.push_back(fmt::format("the child link of iomem_resource at {:#x} cannot be read", root + off.child));
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        if (!seen.insert(frame.node).second) {
            cut(frame, "a resource already reached (a loop)");
            continue;
        }
        const auto start = kva_read_u64(view, frame.node + off.start);
        const auto end = kva_read_u64(view, frame.node + off.end);
        if (!start || !end) {
            cut(frame, "which cannot be read");
            continue;
        }
        if (*end < *start) {
            cut(frame, fmt::format("which ends ({:#x}) before it starts ({:#x})", *end, *start));
            continue;
        }
        if (off.parent) {
            const auto parent = kva_read_u64(view, frame.node + *off.parent);
            if (!parent || *parent != frame.parent) {
                cut(frame, "which is no resource of this tree (it names another parent)");
                continue;
            }
        }
        if (tree.resources.size() >= kMaxIomemResources) {
            tree.cuts.push_back(fmt::format("listing cut at {} resources", kMaxIomemResources));
            break;
        }
        const std::uint64_t name = kva_read_u64(view, frame.node + off.name).value_or(0);
        const auto index = static_cast<std::ptrdiff_t>(tree.resources.size());
        tree.resources.push_back({*start, *end, printable_name(view, name), frame.depth, frame.node});
        const auto sibling = kva_read_u64(view, frame.node + off.sibling);
        const auto child = kva_read_u64(view, frame.node + off.child);
        if (!sibling || !child) {
            tree.cuts.push_back(fmt::format("the links of {:0{}x}-{:0{}x} at {:#x} cannot be read: the resources "
                                            "after and below it are not listed",
                                            *start, tree.width, *end, tree.width, frame.node));
            continue;
        }
        // A resource that names itself is read once: the kernel never links
        // it so (a damaged tree).
        if (*sibling == frame.node)
            cut(Frame{frame.node, frame.depth, index, true, frame.parent}, "the resource itself");
        else
            follow(*sibling, frame.depth, index, true, frame.parent);
        if (*child == frame.node)
            cut(Frame{frame.node, frame.depth + 1, index, false, frame.node}, "the resource itself");
        else
            follow(*child, frame.depth + 1, index, false, frame.node);
    }
    return tree;
}

std::string format_iomem(const KernelView& view)
{
    const IomemTree tree = collect_iomem(view);
    if (tree.resources.empty() && tree.problem.rfind("`iomem_resource`", 0) == 0)
        return "(unknown — `iomem_resource` not in ISF/kallsyms)\n";
    std::string out;
    out.reserve(8192);
    out += "# /sys/iomem — iomem_resource tree walk\n#\n";
    for (const IomemResource& r : tree.resources)
        fmt::format_to(std::back_inserter(out), "{:{}}{:0{}x}-{:0{}x} : {}\n", "",
                       2 * std::min(r.depth, kMaxIndentLevel), r.start, tree.width, r.end, tree.width, r.name);
    if (tree.resources.empty())
        out += "(no iomem resources recovered — kernel resource-tree offsets may not match this kernel)\n";
    for (std::size_t i = 0; i < tree.cuts.size() && i < kMaxIomemCutsShown; ++i)
        fmt::format_to(std::back_inserter(out), "# PARTIAL: {}\n", tree.cuts[i]);
    if (tree.cuts.size() > kMaxIomemCutsShown)
        fmt::format_to(std::back_inserter(out), "# PARTIAL: {} more damaged link(s)\n",
                       tree.cuts.size() - kMaxIomemCutsShown);
    return out;
}

} // namespace orvik::linux
