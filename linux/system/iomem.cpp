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
};

// ISF offsets; from the first member the ISF lacks on, the usual layout.
ResourceOffsets resource_offsets(const KernelView& view)
{
    ResourceOffsets off;
    const auto layout = find_layout(view, "resource");
    const std::pair<const char*, std::uint64_t*> members[] = {
        {"start", &off.start}, {"end", &off.end}, {"name", &off.name}, {"child", &off.child}, {"sibling", &off.sibling}};
    for (const auto& [member, target] : members) {
        const auto value = layout ? layout->offset(member) : std::nullopt;
        if (!value)
            break;
        *target = *value;
    }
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

    struct Frame {
        std::uint64_t node;
        int depth;
    };
    std::vector<Frame> stack;
    std::unordered_set<std::uint64_t> seen{root};
    if (const std::uint64_t first = kva_read_u64(view, root + off.child).value_or(0); first >= kKernelHalf)
        stack.push_back({first, 0});
    while (!stack.empty()) {
        const Frame frame = stack.back();
        stack.pop_back();
        if (!seen.insert(frame.node).second) {
            tree.problem = fmt::format("resource {:#x} reached twice (damaged tree); listed once", frame.node);
            continue;
        }
        const auto start = kva_read_u64(view, frame.node + off.start);
        const auto end = kva_read_u64(view, frame.node + off.end);
        if (!start || !end || *end < *start)
            continue;
        if (tree.resources.size() >= kMaxIomemResources) {
            tree.problem = fmt::format("listing cut at {} resources", kMaxIomemResources);
            break;
        }
        const std::uint64_t name = kva_read_u64(view, frame.node + off.name).value_or(0);
        tree.resources.push_back({*start, *end, printable_name(view, name), frame.depth});
        const std::uint64_t sibling = kva_read_u64(view, frame.node + off.sibling).value_or(0);
        const std::uint64_t child = kva_read_u64(view, frame.node + off.child).value_or(0);
        if (sibling != frame.node && sibling >= kKernelHalf)
            stack.push_back({sibling, frame.depth});
        if (child != frame.node && child >= kKernelHalf)
            stack.push_back({child, frame.depth + 1});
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
    else if (!tree.problem.empty())
        fmt::format_to(std::back_inserter(out), "; {}\n", tree.problem);
    return out;
}

} // namespace orvik::linux
