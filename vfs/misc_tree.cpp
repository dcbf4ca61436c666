#include "vfs/misc_tree.hpp"

#include "vfs/v2p_misc.hpp"

namespace orvik::vfs {

std::string misc_readme()
{
    return "/misc/ — ad-hoc utilities\n"
           "\n"
           "virt2phys/<hex-va>[.txt]    kernel-VA → PA + strategy\n"
           "phys2virt/<hex-pa>[.txt]    PA       → direct-map / image aliases\n"
           "\n"
           "See virt2phys/README.txt or phys2virt/README.txt for examples.\n";
}

std::shared_ptr<DirNode> build_misc_dir(const Engine& engine)
{
    auto dir = std::make_shared<DirNode>("misc");
    dir->add(linux::build_virt2phys_dir(engine));
    dir->add(linux::build_phys2virt_dir(engine));
    const std::string text = misc_readme();
    Bytes readme(text.begin(), text.end());
    dir->add(std::make_shared<LazyFileNode>(
        "README.txt", [readme = std::move(readme)] { return readme; }, FileCost{1, 0, 0}));
    return dir;
}

} // namespace orvik::vfs
