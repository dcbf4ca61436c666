#include "linux/process/task_paths.hpp"

#include "linux/process/dentry_path.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

std::string missing_line(const std::string& missing) { return fmt::format("; ISF lacks {}\n", missing); }

// The name of a struct path embedded at `member` of `owner`.
std::string struct_path_name(const KernelView& view, const KernelObject& owner, std::string_view member)
{
    const auto path = owner.embedded(member, "path");
    if (path.layout_missing())
        return missing_line(path.missing());
    const auto dentry = path->u64("dentry");
    const auto mnt = path->u64("mnt");
    if (dentry.layout_missing() || mnt.layout_missing())
        return missing_line(dentry.layout_missing() ? dentry.missing() : mnt.missing());
    if (!dentry || *dentry == 0)
        return {};
    return name_path(view, *dentry, mnt.value_or(0), resolve_dentry_offsets(view)) + "\n";
}

std::string fs_path(const KernelView& view, const Process& process, std::string_view member)
{
    if (process.task_va == 0)
        return {};
    const KernelObject task(view, "task_struct", process.task_va);
    const auto fs = task.deref("fs", "fs_struct");
    if (fs.layout_missing())
        return missing_line(fs.missing());
    if (!fs)
        return {};
    return struct_path_name(view, *fs, member);
}

} // namespace

std::string gen_cwd(const KernelView& view, const Process& process) { return fs_path(view, process, "pwd"); }

std::string gen_root(const KernelView& view, const Process& process) { return fs_path(view, process, "root"); }

std::string gen_exe(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return {};
    const KernelObject mm(view, "mm_struct", process.mm);
    const auto file = mm.deref("exe_file", "file");
    if (file.layout_missing())
        return missing_line(file.missing());
    if (!file)
        return {};
    return struct_path_name(view, *file, "f_path");
}

} // namespace orvik::linux
