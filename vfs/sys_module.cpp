#include "vfs/sys_module.hpp"

#include "linux/system/modules.hpp"
#include "vfs/engine.hpp"
#include "vfs/file_tables.hpp"

#include <string>
#include <utility>

namespace orvik::vfs {

void add_module_dirs(DirNode& modules, const Engine& engine)
{
    for (linux::LoadedModule& module : linux::enumerate_modules(engine.view())) {
        auto dir = std::make_shared<DirNode>(module.name);
        auto record = std::make_shared<const linux::LoadedModule>(std::move(module));
        dir->add(std::make_shared<LazyFileNode>(
            "info.txt", [record] { return to_bytes(linux::format_module_info(*record)); }, linux::kNormalFile));
        // A second module of the same name is dropped by add(): the first keeps the folder.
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
