#include "linux/process/mount_lookup.hpp"

#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace orvik::linux {

namespace {

// The cache line the hash divides addresses by (L1_CACHE_BYTES of x86-64).
constexpr std::uint64_t kCacheLine = 64;
// A hash table larger than this many buckets is taken as garbage.
constexpr std::uint32_t kMountHashMaskMax = (1U << 26) - 1;

} // namespace

std::optional<MountLookup> mount_lookup(const KernelView& view, std::uint64_t mount)
{
    const KernelObject m(view, "mount", mount);
    const KRead<std::uint64_t> parent = m.u64("mnt_parent");
    const KRead<std::uint64_t> mountpoint = m.u64("mnt_mountpoint");
    const KRead<std::uint64_t> node = m.member_address("mnt_hash");
    const KRead<std::uint64_t> vfs_offset = offset_of(view, "mount", "mnt");
    const KRead<std::uint64_t> hash_offset = offset_of(view, "mount", "mnt_hash");
    if (!parent || !mountpoint || !node || !vfs_offset || !hash_offset || *mountpoint == 0)
        return std::nullopt;

    MountLookup out;
    const KRead<std::uint32_t> flags = KernelObject(view, "dentry", *mountpoint).u32("d_flags");
    if (!flags)
        return std::nullopt;
    if ((*flags & kDcacheMounted) == 0) {
        out.why_not = fmt::format("its mount point's dentry {:#x} is not marked mounted", *mountpoint);
        return out;
    }
    if (*parent == mount) {
        out.why_not = "it names itself as its parent, as a mount taken off the hash does";
        return out;
    }

    const KRead<std::uint64_t> table_at = symbol_address(view, "mount_hashtable");
    const KRead<std::uint64_t> mask_at = symbol_address(view, "m_hash_mask");
    const KRead<std::uint64_t> shift_at = symbol_address(view, "m_hash_shift");
    if (!table_at || !mask_at || !shift_at)
        return std::nullopt;
    const std::optional<std::uint64_t> table = kva_read_u64(view, *table_at);
    const std::optional<std::uint32_t> mask = kva_read_u32(view, *mask_at);
    const std::optional<std::uint32_t> shift = kva_read_u32(view, *shift_at);
    if (!table || !mask || !shift || *table == 0 || *mask > kMountHashMaskMax || *shift >= 64)
        return std::nullopt;
    std::uint64_t key = (*parent + *vfs_offset) / kCacheLine + *mountpoint / kCacheLine;
    key += key >> *shift;
    const std::uint64_t bucket = *table + (key & *mask) * 8;

    // hlist: the bucket's first, then each node's next (at the node).
    std::unordered_set<std::uint64_t> seen;
    std::optional<std::uint64_t> at = kva_read_u64(view, bucket);
    while (at && *at != 0) {
        if (*at == *node) {
            out.reached = true;
            return out;
        }
        if (!seen.insert(*at).second || seen.size() > kMountHashChainMax)
            return std::nullopt;
        at = kva_read_u64(view, *at);
    }
    if (!at)
        return std::nullopt;
    out.why_not = fmt::format("the mount hash's chain for its parent and mount point (bucket {:#x}) does not lead "
                              "to it",
                              bucket);
    return out;
}

} // namespace orvik::linux
