#include "vfs/sys_module.hpp"

#include "vfs/file_tables.hpp"

namespace orvik::vfs {

std::shared_ptr<DirNode> build_sys_tree(const Engine& engine)
{
    auto sys = std::make_shared<DirNode>("sys");
    add_system_files(*sys, engine);
    return sys;
}

} // namespace orvik::vfs
