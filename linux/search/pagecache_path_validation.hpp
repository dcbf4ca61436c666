#pragma once
// Whether a path composed from dentries is fit to be shown under /fs: an
// absolute path of well-formed, display-safe components, none of them "."
// or "..". Pure; reads no memory.

#include <string>
#include <string_view>

namespace orvik::linux {

struct PathValidation {
    bool ok = false;
    std::string reason; // one fixed text; empty when ok
};

PathValidation validate_recovered_fs_path(std::string_view path);

} // namespace orvik::linux
