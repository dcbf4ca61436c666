#include "vfs/yara_rule_tree.hpp"

#include "base/bytes.hpp"
#include "linux/file_table.hpp"
#include "linux/isf_mismatch_mark.hpp"
#include "linux/search/yara_reports.hpp"
#include "linux/search/yara_rules.hpp"
#include "vfs/engine.hpp"

namespace orvik::vfs {

std::shared_ptr<DirNode> build_yara_rule_dir(const Engine& engine, const std::vector<std::string>& names)
{
    if (names.empty())
        return nullptr;
    auto dir = std::make_shared<DirNode>(std::string("yara"));
    const Engine* e = &engine;
    for (const std::string& name : names)
        dir->add(std::make_shared<LazyFileNode>(
            name + ".txt",
            [e, name] {
                if (std::string mark = linux::isf_mismatch_file(e->view(), name + ".txt"); !mark.empty())
                    return to_bytes(mark);
                return to_bytes(linux::format_yara_per_rule(e->view(), name));
            },
            linux::kNormalFile));
    return dir;
}

std::shared_ptr<DirNode> build_yara_rule_dir(const Engine& engine)
{
    return build_yara_rule_dir(engine, linux::list_yara_rule_names(engine.view()));
}

} // namespace orvik::vfs
