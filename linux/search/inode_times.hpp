#pragma once
// An inode's access, modification and change times in seconds, by whichever
// field names the kernel's ISF has for them.

#include "memory/kernel_view.hpp"

#include <cstdint>

namespace orvik::linux {

struct InodeMacTimes {
    bool valid = false; // at least one time read as non-zero
    std::int64_t atime = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
};

InodeMacTimes read_inode_mac_times(const KernelView& view, std::uint64_t inode_va);

} // namespace orvik::linux
