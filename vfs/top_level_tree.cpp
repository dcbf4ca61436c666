#include "vfs/top_level_tree.hpp"

#include "base/app_paths.hpp"
#include "base/bytes.hpp"
#include "vfs/engine.hpp"
#include "vfs/export_readmes.hpp"
#include "vfs/file_tables.hpp"
#include "vfs/mem_tree.hpp"
#include "vfs/misc_tree.hpp"
#include "vfs/page_cache_tree.hpp"
#include "vfs/proc_module.hpp"
#include "vfs/sys_module.hpp"
#include "vfs/yara_rule_tree.hpp"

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

// /files and /fs come from one pass over the cached inodes:
// build_page_cache_dirs (vfs/page_cache_tree.hpp).

// A directory holding the files the areas' tables place under its name.
std::shared_ptr<DirNode> build_table_dir(std::string_view name, const Engine& engine)
{
    auto dir = make_dir(name);
    add_system_files(*dir, engine);
    return dir;
}

// A README whose text is fixed when the tree is built.
void add_readme(DirNode& dir, const std::string& text)
{
    dir.add(std::make_shared<LazyFileNode>(
        "README.txt", [bytes = to_bytes(text)] { return bytes; }, FileCost{1, 0, 0}));
}

std::shared_ptr<DirNode> build_forensic_dir(const Engine& engine) { return build_table_dir("forensic", engine); }
std::shared_ptr<DirNode> build_csv_dir(const Engine& engine)
{
    auto dir = build_table_dir("csv", engine);
    add_readme(*dir, csv_readme());
    return dir;
}
std::shared_ptr<DirNode> build_json_dir(const Engine& engine)
{
    auto dir = build_table_dir("json", engine);
    add_readme(*dir, json_readme());
    return dir;
}
std::shared_ptr<DirNode> build_search_dir(const Engine& engine)
{
    auto dir = build_table_dir("search", engine);
    if (auto rules = build_yara_rule_dir(engine))
        dir->add(std::move(rules));
    add_readme(*dir, search_readme(paths::user_dir_hint("yara")));
    return dir;
}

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
