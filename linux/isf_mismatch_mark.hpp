#pragma once
// What a file that reads kernel structures through the ISF's layouts shows
// when the ISF does not describe the dumped kernel (KernelContext::
// isf_mismatch): the mismatch at its head and nothing read through those
// layouts, so that no figure of another kernel's layout passes for checked.
// The tree binds every such file through this one helper (vfs/
// file_tables.cpp, /fs and /files in vfs/page_cache_tree.cpp); a user who
// only browses the mount never sees the start-up warning on stderr.

#include "memory/kernel_view.hpp"

#include <string>
#include <string_view>

namespace orvik::linux {

// The reason of the view's ISF mismatch; empty when the ISF fits.
std::string isf_mismatch_reason(const KernelView& view);

// The whole content of the file `name` (its extension picks the form: a
// CSV comment, a JSON object, else "; " text lines) under the view's ISF
// mismatch; empty when the ISF fits and the file is produced as usual.
std::string isf_mismatch_file(const KernelView& view, std::string_view name);

} // namespace orvik::linux
