#pragma once
// Whether the kernel's path lookup crosses into a mount, as the dump reads
// it. A lookup crosses from a dentry into a mount only when the dentry is
// marked mounted (DCACHE_MOUNTED in d_flags) and the mount hash
// (mount_hashtable, keyed by the parent's vfsmount and the mount point's
// dentry, m_hash) chains to a mount whose parent and mount point are those.
//
// The kernel attaches a mount (commit_tree, attach_mnt) by naming its
// namespace, hashing it, then linking it onto its parent's list of
// children; it drops one (umount_tree, umount_mnt) by taking it off that
// list, then clearing its namespace and unhashing it, and clears the
// dentry's mark when the last mount there goes. A mount that a copy reads
// off its parent's list while the lookup still reaches it is hidden; one
// that the lookup does not reach either is a mount not yet attached or
// already dropped as some of its words were read, or one no path reaches
// any more, which is what a lazy unmount leaves.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvik::linux {

// Entries followed along one hash chain.
inline constexpr std::size_t kMountHashChainMax = 4096;
// The dentry flag of a mount point.
inline constexpr std::uint32_t kDcacheMounted = 0x00010000;

struct MountLookup {
    bool reached = false;
    // Why the lookup does not reach it, worded; empty when it does.
    std::string why_not;
};

// The lookup of the mount at `mount` (a struct mount); no value when it
// cannot be told (the ISF lacks the hash or a member, a word cannot be read,
// the chain loops or runs past kMountHashChainMax).
std::optional<MountLookup> mount_lookup(const KernelView& view, std::uint64_t mount);

} // namespace orvik::linux
