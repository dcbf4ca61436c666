#pragma once
// The memory areas of one process and the root of its user page table, read
// from the kernel's memory descriptor through the direct map.

#include "memory/kernel_view.hpp"
#include "memory/paging.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct KernelContext;
struct Process;

// One memory area of a process (a vm_area_struct).
struct Vma {
    std::uint64_t start = 0; // first address
    std::uint64_t end = 0;   // first address after the area
    std::uint64_t flags = 0; // vm_flags unchanged: 0x1 read, 0x2 write, 0x4 exec, 0x80 may-share, 0x100 grows down
    std::uint64_t pgoff = 0; // offset into the mapped file, in 4 KiB pages
    std::uint64_t file = 0;  // address of the mapped struct file; 0 for an anonymous area
    std::uint64_t address = 0; // the vm_area_struct itself (0 when not read from a dump)
};

inline constexpr std::uint64_t kVmaRead = 0x1;
inline constexpr std::uint64_t kVmaWrite = 0x2;
inline constexpr std::uint64_t kVmaExec = 0x4;
inline constexpr std::uint64_t kVmaMayShare = 0x80;
inline constexpr std::uint64_t kVmaGrowsDown = 0x100;

// At most this many areas are collected for one process.
inline constexpr std::size_t kMaxVmas = 100'000;
// Larger areas are taken for damaged records and dropped.
inline constexpr std::uint64_t kMaxVmaSize = 1ULL << 42;

// Physical address of the process's top-level page table; 0 when the
// process has no mm, the pgd pointer cannot be read or is 0, or it does not
// lie in the direct map inside the dump. Throws orvik::Error (the ISF's
// message) when the ISF lacks mm_struct.pgd, or lacks both mm_struct.mm_mt
// and mm_struct.mmap, or has mm_mt without maple_tree.ma_root.
std::uint64_t resolve_user_pgd(const KernelView& view, const Process& process);

// How the walk of one process's areas went, for the checks that must say
// what they could not read.
struct VmaWalk {
    // The areas could not be listed at all (the ISF lacks a field): the
    // error's text. The other fields are then unset.
    std::string unlisted;
    // The area tree (or list) could not be walked whole: a loop, a node or
    // link that could not be read, pivots out of order, a zero or garbage
    // root; the areas are those reached. Empty when the walk was whole.
    std::string damaged;
    // The walk stopped at the area cap: more areas may follow.
    bool capped = false;
};

// The process's areas sorted by start, without repeats of one start and end;
// empty for a process without mm. Walks the maple tree (honouring each node's
// pivots and data end) or, on kernels without one, the vm_next list. At most
// kMaxVmas areas; every area has start < end and a size of at most
// kMaxVmaSize. Unreadable memory shortens the list; a missing ISF field
// (vm_area_struct.vm_start, vm_end, vm_flags, vm_pgoff, vm_file, or those of
// resolve_user_pgd) throws orvik::Error. `walk` (when given) receives
// whether the walk was whole.
std::vector<Vma> enumerate_vmas(const KernelView& view, const Process& process, VmaWalk* walk = nullptr);

// A process's areas together with how their walk went. Every reader of a
// process's areas takes them from here, so that what the walk could not
// read travels with what it read: a file showing the areas (or a figure
// made from them) appends area_walk_line(process, list.walk), and a scan
// over every process adds each walk to an AreaCoverage.
struct AreaList {
    std::vector<Vma> areas;
    VmaWalk walk;
};

// enumerate_vmas with its walk; never throws for the ISF: an area field the
// ISF lacks leaves the list empty with the reason in walk.unlisted.
AreaList list_areas(const KernelView& view, const Process& process);

// What a scan over every process's areas says when no process has any.
inline constexpr std::string_view kNoUserMemory = "no process has user memory";

// What a scan over the areas of every process could not cover. A scan
// over a task list walked whole (task_list_coverage Whole: list_whole) that
// met no process with user memory covered all there is: it is checked, with
// checked_note() saying so ("no process has user memory", as before init
// runs). Over a list cut short it reached none, and is not checked.
struct AreaCoverage {
    bool list_whole = false;          // the task list was walked whole
    std::uint64_t user_processes = 0; // processes with user memory looked at
    std::uint64_t unlisted = 0;       // their areas could not be listed at all
    std::uint64_t damaged = 0;        // their area tree could not be walked whole
    std::uint64_t capped = 0;         // cut at the area cap
    std::string first_unlisted;       // the first reason of each kind, with its pid
    std::string first_damaged;
    std::uint64_t first_capped_pid = 0;

    void add(const Process& process, const VmaWalk& walk);
    // Why the scan covers nothing (no user process reached on a list cut
    // short, or none whose areas could be listed); empty when it covers
    // some, or when the whole list holds no process with user memory.
    std::string not_checked() const;
    // "no process has user memory" when the whole list holds none; empty
    // otherwise.
    std::string checked_note() const;
    // The report line for checked_note(): "; checked: ...", or empty.
    std::string checked_line() const;
    // Why it covers only part; empty when it covers every process whole.
    std::string partial() const;
    // The report line for partial(): "; partial: ...", or empty.
    std::string partial_line() const;
};

// An empty coverage for a scan over the view's processes, knowing whether
// its task list was walked whole.
AreaCoverage area_coverage_of(const KernelView& view);

// The "; partial: ..." line of one process whose areas were not walked
// whole (naming its pid); empty when they were.
std::string area_walk_line(const Process& process, const VmaWalk& walk);

// One line of the `maps` file.
struct MapsLine {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t flags = 0;  // vm_flags
    std::uint64_t offset = 0; // file offset in bytes (0 for an anonymous area)
    std::uint32_t major = 0;  // device of the mapped file's superblock
    std::uint32_t minor = 0;
    std::uint64_t ino = 0;    // inode number of the mapped file
    std::string name;         // path, [heap], [stack], [vdso], ... or empty
};

// The text of the `maps` file in the kernel's layout: "%08lx-%08lx" range,
// perms rwx plus 's' (may-share) or 'p', offset (at least 8 hex digits),
// "MM:mm" device, decimal inode and a blank; a line with a name is padded
// to 73 columns before it.
std::string format_maps(const std::vector<MapsLine>& lines);

// The areas alone, without the kernel's names: file-backed areas are named
// "[mapped]" and show device 00:00 and inode 0.
std::string gen_maps(const std::vector<Vma>& vmas);

// What reading a process's user memory starts from: its areas and its page
// table.
struct UserMemory {
    std::vector<Vma> areas;
    x86_64::PageTable table;
};

// The user memory of a process; empty for a kernel thread, when its areas
// cannot be listed (the reason is swallowed) or its page table is not found.
std::optional<UserMemory> open_user_memory(const KernelView& view, const Process& process, VmaWalk* walk = nullptr);

} // namespace orvik::linux
