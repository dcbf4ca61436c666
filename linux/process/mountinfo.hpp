#pragma once
// The mounts of the initial mount namespace (the one init_task belongs to),
// walked as the kernel's tree of struct mount from the namespace root, each
// named with its global mount point (dentry_path.hpp).

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvik::linux {

struct MountInfo {
    std::uint64_t mount = 0;    // the struct mount
    std::uint64_t vfsmount = 0; // its embedded vfsmount
    std::uint64_t parent = 0;   // the mount the walk came from; 0 for the namespace root
    std::uint64_t sb = 0;       // vfsmount.mnt_sb
    std::uint64_t root = 0;     // vfsmount.mnt_root
    std::uint64_t mountpoint = 0; // mount.mnt_mountpoint, the dentry it covers in `parent`; 0 for the root
    std::string path;           // global mount point ("/" for the root)
    std::string fstype;         // file-system type name (else the superblock's s_id); may be empty
    std::string device;         // mount.mnt_devname; may be empty
    std::uint32_t mnt_id = 0;   // mount.mnt_id; 0 when the ISF lacks it
    bool is_root = false;
    std::uint32_t dev = 0;      // super_block.s_dev (major << 20 | minor)
    int mnt_flags = 0;          // vfsmount.mnt_flags
    std::uint64_t sb_flags = 0; // super_block.s_flags
};

// At most this many mounts are listed (a damaged tree ends there).
inline constexpr std::size_t kMaxMounts = 65'536;
// Mounts deeper than this below the namespace root are not listed.
inline constexpr int kMaxMountDepth = 1024;
// At most this many mounts hidden from the mount table are read and named;
// more are counted (and leave the look for them partial).
inline constexpr std::size_t kMaxHiddenMountsRead = 1024;

struct MountList {
    std::vector<MountInfo> mounts; // depth-first, each mount before its children
    std::string problem;           // why the list is empty or cut; empty when all went well
    // Mounts of the initial namespace that hang on their super block's list
    // of mounts but that the walk from the namespace root never reached:
    // unlinked from their parent's list of children, which the running
    // kernel never leaves a mount of a namespace. Looked for only when the
    // walk went well.
    std::vector<MountInfo> unlinked;
    // Mounts found as `unlinked` are but that the kernel's path lookup does
    // not reach either (mount_lookup.hpp): a mount not yet attached or
    // already dropped as some of its words were read, with why; shown, not
    // judged, and they leave the look partial.
    struct Moving {
        MountInfo mount;
        std::string why;
    };
    std::vector<Moving> moving;
    // "not checked: <why>" when the super blocks' lists were not read,
    // "partial: <why>" when some were read in part; empty when every one
    // was read whole.
    std::string unlinked_unchecked;
};

// The start of a gap of a mount table read in part.
inline constexpr std::string_view kMountTableReadInPart = "mount table read in part: ";

// Why the mount table could not be read ("mount table not read: ..."), or
// was read only in part ("mount table read in part: ..."); empty when it
// was read whole.
std::string mount_table_gap_of(const MountList& list);

// The line every file built on the mount table shows when the table was
// not read whole: "PARTIAL: <gap>\n"; empty when it was.
std::string mount_table_mark(const MountList& list);

// "FINDING: mount <address> (<type> <device> at <path>) is on its super
// block's list of mounts but unlinked ...\n" for an unlinked mount.
std::string unlinked_mount_finding(const MountInfo& mount);

// Why the look for unlinked mounts was not made (the text after "not
// checked: "), or made only in part (after "partial: "); empty when it was
// made, or made whole.
std::string unlinked_mounts_not_checked(const MountList& list);
std::string unlinked_mounts_partial(const MountList& list);
// The motion of the mounts in `moving` ("N mount(s) ... are being added or
// dropped: ..."), empty when there is none.
std::string unlinked_mounts_motion(const MountList& list);

// The lines naming each unlinked mount ("FINDING: ..."), each moving one
// ("MOTION: ..."), then the line saying the check was not made or made in
// part; empty when it was made whole and found nothing.
std::string unlinked_mounts_note(const MountList& list);

// The mounts in walk order; every mount is listed once (a visited set ends
// cycles), at most kMaxMounts of them.
MountList collect_mounts(const KernelView& view);
std::vector<MountInfo> enumerate_mounts(const KernelView& view);

// /sys/mountinfo: a header and one line per mount (id, type, device, path).
std::string format_mountinfo(const KernelView& view);

// The first mount (in list order) of each superblock.
std::unordered_map<std::uint64_t, MountInfo> build_sb_to_mount_map(const std::vector<MountInfo>& mounts);

} // namespace orvik::linux
