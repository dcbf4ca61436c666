#include "vfs/sys_module.hpp"

#include "linux/isf_mismatch_mark.hpp"
#include "linux/system/modules.hpp"
#include "vfs/engine.hpp"
#include "vfs/file_tables.hpp"

#include <string>
#include <utility>
#include <vector>

namespace orvik::vfs {

void add_module_dirs(DirNode& modules, const Engine& engine)
{
    // A module list read through layouts that do not fit the dump would be
    // garbage; /sys/modules/modules.txt says why there is none.
    if (!linux::isf_mismatch_reason(engine.view()).empty())
        return;
    std::vector<linux::LoadedModule> listed = linux::enumerate_modules(engine.view());
    const std::vector<std::string> names = linux::module_dir_names(listed);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        auto dir = std::make_shared<DirNode>(names[i]);
        auto record = std::make_shared<const linux::LoadedModule>(std::move(listed[i]));
        dir->add(std::make_shared<LazyFileNode>(
            "info.txt", [record] { return to_bytes(linux::format_module_info(*record)); }, linux::kNormalFile));
        modules.add(std::move(dir));
    }
}

std::shared_ptr<DirNode> build_sys_tree(const Engine& engine)
{
    auto sys = std::make_shared<DirNode>("sys");
    add_system_files(*sys, engine);
    add_module_dirs(*sys->ensure_dir_child("modules"), engine);
    return sys;
}

} // namespace orvik::vfs
