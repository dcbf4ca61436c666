#include "linux/search/root_file_system.hpp"

#include "linux/search/pagecache_mount_paths.hpp"
#include "memory/kernel_context.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

// The root file system as the task at `task_va` sees it: its fs_struct's
// root dentry, that dentry's super block and its path inside it.
RootFileSystem root_of_task(const KernelView& view, std::uint64_t task_va, const char* who)
{
    RootFileSystem out;
    const KernelObject task(view, "task_struct", task_va);
    const auto fs = task.deref("fs", "fs_struct");
    if (!fs) {
        out.problem = fmt::format("cannot read {}.fs ({})", who, fs.missing());
        return out;
    }
    const auto root = fs->embedded("root", "path");
    const auto dentry = root ? root->u64("dentry") : KRead<std::uint64_t>::from(root);
    if (!dentry || *dentry == 0) {
        out.problem = fmt::format("cannot read {}.fs->root ({})", who, dentry ? "null" : dentry.missing());
        return out;
    }
    const auto sb = KernelObject(view, "dentry", *dentry).u64("d_sb");
    if (!sb || *sb == 0) {
        out.problem = fmt::format("cannot read the super block of {}'s root ({})", who, sb ? "null" : sb.missing());
        return out;
    }
    const ComposedPath inside = compose_dentry_path(view, resolve_dentry_path_layout(view), *dentry, 0);
    if (inside.anchor != PathAnchor::FileSystem) {
        out.problem = fmt::format("the root directory of {} has no path inside its file system ({})", who,
                                  inside.damage.empty() ? "no climb" : inside.damage);
        return out;
    }
    out.sb = *sb;
    out.prefix = inside.path == "/" ? std::string() : inside.path;
    return out;
}

} // namespace

RootFileSystem find_root_file_system(const KernelView& view)
{
    std::string problems;
    if (view.kernel != nullptr && view.kernel->init_task_va != 0) {
        RootFileSystem root = root_of_task(view, view.kernel->init_task_va, "init_task");
        if (root.sb != 0)
            return root;
        problems = root.problem;
    }
    if (view.processes != nullptr) {
        for (const Process& p : *view.processes) {
            if (p.pid != 1 || p.task_va == 0)
                continue;
            RootFileSystem root = root_of_task(view, p.task_va, "PID 1");
            if (root.sb != 0)
                return root;
            problems += (problems.empty() ? "" : "; ") + root.problem;
            break;
        }
    }
    RootFileSystem none;
    none.problem = problems.empty() ? "no initial task and no PID 1" : problems;
    return none;
}

std::string path_below_root(const RootFileSystem& root, const std::string& path_in_fs)
{
    if (root.prefix.empty())
        return path_in_fs;
    if (path_in_fs == root.prefix)
        return "/";
    if (path_in_fs.size() > root.prefix.size() && path_in_fs.compare(0, root.prefix.size(), root.prefix) == 0 &&
        path_in_fs[root.prefix.size()] == '/')
        return path_in_fs.substr(root.prefix.size());
    return {};
}

} // namespace orvik::linux
