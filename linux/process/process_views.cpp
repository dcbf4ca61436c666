#include "linux/process/process_views.hpp"

#include "base/shown_name.hpp"
#include "linux/process/task_files.hpp"
#include "linux/process/dentry_path.hpp"
#include "linux/process/vma.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>

namespace orvik::linux {

std::string gen_info_txt(const KernelView& view, const Process& p)
{
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    AreaList list;
    if (p.mm != 0) {
        list = list_areas(view, p);
        for (const Vma& vma : list.areas) {
            ++count;
            bytes += vma.end - vma.start;
        }
    }
    // The counts cover the areas reached: the line after them says when
    // that is not all of them.
    return fmt::format("PID:        {}\nTGID:       {}\nPPID:       {}\nCOMM:       {}\n"
                       "UID:        {}\nGID:        {}\nTASK_VA:    {:#x}\nMM:         {:#x}\n"
                       "VMA_COUNT:  {}\nUSERMEM_KB: {}\n",
                       p.pid, p.tgid, p.ppid, p.comm, p.uid, p.gid, p.task_va, p.mm, count, bytes / 1024) +
           area_walk_line(p, list.walk);
}

std::string gen_memmap_txt(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return {};
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{:>16}  {:>16}  {:>5}  {:>10}  {:>8}\n", "vm_start", "vm_end",
                   "perm", "size_kb", "file?");
    VmaWalk walk;
    for (const Vma& vma : enumerate_vmas(view, process, &walk)) {
        const char perm[4] = {
            (vma.flags & kVmaRead) ? 'r' : '-',
            (vma.flags & kVmaWrite) ? 'w' : '-',
            (vma.flags & kVmaExec) ? 'x' : '-',
            '\0',
        };
        fmt::format_to(std::back_inserter(out), "{:>16x}  {:>16x}  {:>5}  {:>10}  {:>8}\n", vma.start, vma.end,
                       perm, (vma.end - vma.start) / 1024, vma.file != 0 ? "yes" : "no");
    }
    return fmt::to_string(out) + area_walk_line(process, walk);
}

namespace {

// The kernel's vsyscall modes; NONE hides the gate area.
constexpr std::uint32_t kVsyscallNone = 2;
// mm_context_t.flags: the process may use the vsyscall page.
constexpr std::uint64_t kMmContextHasVsyscall = 0x2;

// The name a special mapping's vm_ops->name gives ([vdso], [vvar], ...);
// empty when the area has none or it cannot be told.
std::string special_mapping_name(const KernelView& view, const KernelObject& area)
{
    const auto ops = area.deref("vm_ops", "vm_operations_struct");
    if (!ops)
        return {};
    const std::uint64_t function = ops->u64("name").value_or(0);
    if (function == 0)
        return {};
    if (const auto gate = symbol_address(view, "gate_vma_name"); gate && *gate == function)
        return "[vsyscall]";
    const auto special = symbol_address(view, "special_mapping_name");
    // Without the symbol every named vm_ops is taken for a special mapping.
    if (special && *special != function)
        return {};
    const auto mapping = area.deref("vm_private_data", "vm_special_mapping");
    if (!mapping)
        return {};
    const std::string name = mapping->c_string("name", 64).value_or("");
    // The kernel's own names ("[vdso]") are plain text; anything else is no
    // name of a special mapping.
    if (!is_shown_as_is(name))
        return {};
    return shown_name(name);
}

// The name of an anonymous area given with prctl(PR_SET_VMA_ANON_NAME).
std::string anon_area_name(const KernelObject& area)
{
    const auto anon = area.deref("anon_name", "anon_vma_name");
    if (!anon)
        return {};
    const auto name = anon->chars("name", 80);
    if (!name || name->empty())
        return {};
    return "[anon:" + shown_name(*name) + "]";
}

// The [vsyscall] line the kernel appends (its gate area), when it does.
std::optional<MapsLine> gate_area_line(const KernelView& view, const KernelObject& mm)
{
    const auto gate = symbol_address(view, "gate_vma");
    if (!gate)
        return std::nullopt;
    if (const auto mode = symbol_address(view, "vsyscall_mode")) {
        const auto value = kva_read_u32(view, *mode);
        if (value && *value == kVsyscallNone)
            return std::nullopt;
    }
    if (const auto context = mm.embedded("context", "mm_context_t")) {
        const auto flags = context->u16("flags");
        if (flags && (*flags & kMmContextHasVsyscall) == 0)
            return std::nullopt;
    }
    const KernelObject area(view, "vm_area_struct", *gate);
    const auto start = area.u64("vm_start");
    const auto end = area.u64("vm_end");
    if (!start || !end || *start >= *end)
        return std::nullopt;
    MapsLine line;
    line.start = *start;
    line.end = *end;
    line.flags = area.u64("vm_flags").value_or(0);
    line.name = "[vsyscall]";
    return line;
}

} // namespace

std::vector<MapsLine> collect_maps_lines(const KernelView& view, const Process& process, VmaWalk* walk)
{
    std::vector<MapsLine> lines;
    if (process.mm == 0)
        return lines;
    const std::vector<Vma> areas = enumerate_vmas(view, process, walk);
    const DentryOffsets offsets = resolve_dentry_offsets(view);
    const KernelObject mm(view, "mm_struct", process.mm);
    const std::uint64_t brk = mm.u64("brk").value_or(0);
    const std::uint64_t start_brk = mm.u64("start_brk").value_or(0);
    const std::uint64_t start_stack = mm.u64("start_stack").value_or(0);
    const bool have_heap = mm.u64("brk").ok() && mm.u64("start_brk").ok();
    const bool have_stack = mm.u64("start_stack").ok();
    lines.reserve(areas.size() + 1);
    for (const Vma& vma : areas) {
        MapsLine line;
        line.start = vma.start;
        line.end = vma.end;
        line.flags = vma.flags;
        if (vma.file != 0) {
            line.offset = vma.pgoff * 4096;
            const FileRef ref = read_file_ref(view, vma.file);
            const InodeId id = read_inode_id(view, ref.inode);
            line.major = id.major;
            line.minor = id.minor;
            line.ino = id.ino;
            if (ref.dentry != 0)
                line.name = name_path(view, ref.dentry, ref.vfsmount, offsets);
            if (line.name.empty() || line.name == "(no-dentry-offsets)")
                line.name = "[mapped]";
            // As the kernel's seq_file_path: a line feed in a name is escaped.
            for (std::size_t at = line.name.find('\n'); at != std::string::npos; at = line.name.find('\n', at))
                line.name.replace(at, 1, "\\012");
        } else {
            const KernelObject area(view, "vm_area_struct", vma.address);
            if (vma.address != 0)
                line.name = special_mapping_name(view, area);
            if (line.name.empty() && have_heap && vma.start <= brk && vma.end >= start_brk)
                line.name = "[heap]";
            else if (line.name.empty() && have_stack && vma.start <= start_stack && vma.end >= start_stack)
                line.name = "[stack]";
            else if (line.name.empty() && vma.address != 0)
                line.name = anon_area_name(area);
        }
        lines.push_back(std::move(line));
    }
    if (auto gate = gate_area_line(view, mm))
        lines.push_back(std::move(*gate));
    return lines;
}

std::string gen_maps(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return {};
    VmaWalk walk;
    const std::vector<MapsLine> lines = collect_maps_lines(view, process, &walk);
    return format_maps(lines) + area_walk_line(process, walk);
}

std::string gen_comm(const KernelView&, const Process& process) { return gen_comm(process); }

} // namespace orvik::linux
