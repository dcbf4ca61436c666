#pragma once
// The READMEs of /csv, /json and /search: what each flat folder holds.

#include <string>
#include <string_view>

namespace orvik::vfs {

std::string csv_readme();
std::string json_readme();
// `yara_dir_hint` names the per-user folder of extra YARA rules.
std::string search_readme(std::string_view yara_dir_hint);

} // namespace orvik::vfs
