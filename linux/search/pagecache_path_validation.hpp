#pragma once
// Whether a path composed from dentries is a clean one: an absolute path of
// well-formed, display-safe components, none of them "." or "..", and none
// that a host with stricter file names (": * ? ...", a trailing space or
// dot) could not hold. A path that fails is still shown under /fs
// (pagecache_fs_names.hpp); /sys/pagecache/path_quality.txt lists it with
// the reason. Pure; reads no memory.

#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct PathValidation {
    bool ok = false;
    std::string reason; // one fixed text; empty when ok
};

PathValidation validate_recovered_fs_path(std::string_view path);

// The components of a path: the maximal runs of bytes other than "/".
std::vector<std::string_view> path_components(std::string_view path);

} // namespace orvik::linux
