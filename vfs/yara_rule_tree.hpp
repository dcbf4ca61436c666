#pragma once
// /search/yara/: one <rule>.txt per compiled YARA rule name, listed at
// start-up (which compiles the rule set).

#include "vfs/vfs.hpp"

#include <memory>
#include <string>
#include <vector>

namespace orvik {
class Engine;
}

namespace orvik::vfs {

// The "yara" directory with one file per name, in the order given; null
// when `names` is empty. The Engine must outlive the directory's files.
std::shared_ptr<DirNode> build_yara_rule_dir(const Engine& engine, const std::vector<std::string>& names);

// The same for the names of the process-wide rule set (compiling it on
// first use; a strict rule path that names nothing throws).
std::shared_ptr<DirNode> build_yara_rule_dir(const Engine& engine);

} // namespace orvik::vfs
