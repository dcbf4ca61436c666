#include "vfs/top_level_tree.hpp"

#include "vfs/engine.hpp"
#include "vfs/mem_tree.hpp"
#include "vfs/misc_tree.hpp"
#include "vfs/proc_module.hpp"
#include "vfs/sys_module.hpp"

#include <string>

namespace orvik::vfs {

namespace {

std::shared_ptr<DirNode> make_dir(std::string_view name)
{
    return std::make_shared<DirNode>(std::string(name));
}

// One builder per top-level directory. Each returns its directory (named as
// in kTopLevelDirs) filled from the Engine; directories whose content is not
// assembled yet are returned empty.
std::shared_ptr<DirNode> build_proc_dir(const Engine& engine)
{
    return build_proc_tree(engine);
}
// /mem and /misc: build_mem_dir (vfs/mem_tree.hpp), build_misc_dir (vfs/misc_tree.hpp).
std::shared_ptr<DirNode> build_sys_dir(const Engine& engine) { return build_sys_tree(engine); }

// /files and /fs come from one pass over the cached inodes.
struct PageCacheDirs {
    std::shared_ptr<DirNode> files;
    std::shared_ptr<DirNode> fs;
};
PageCacheDirs build_page_cache_dirs(const Engine&) { return {make_dir("files"), make_dir("fs")}; }

std::shared_ptr<DirNode> build_forensic_dir(const Engine&) { return make_dir("forensic"); }
std::shared_ptr<DirNode> build_csv_dir(const Engine&) { return make_dir("csv"); }
std::shared_ptr<DirNode> build_json_dir(const Engine&) { return make_dir("json"); }
std::shared_ptr<DirNode> build_search_dir(const Engine&) { return make_dir("search"); }

} // namespace

std::shared_ptr<DirNode> build_top_level_tree(const Engine& engine)
{
    auto root = std::make_shared<DirNode>(std::string());
    root->add(build_proc_dir(engine));
    root->add(build_mem_dir(engine));
    root->add(build_misc_dir(engine));
    root->add(build_sys_dir(engine));
    PageCacheDirs page_cache = build_page_cache_dirs(engine);
    root->add(std::move(page_cache.files));
    root->add(std::move(page_cache.fs));
    root->add(build_forensic_dir(engine));
    root->add(build_csv_dir(engine));
    root->add(build_json_dir(engine));
    root->add(build_search_dir(engine));
    return root;
}

} // namespace orvik::vfs
