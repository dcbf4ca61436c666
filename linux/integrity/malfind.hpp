#pragma once
// Executable memory of a process that no file backs: writable-executable
// anonymous areas and executable stacks (injection markers), and larger
// anonymous read-execute areas (JIT engines or injected code made
// read-execute afterwards). One record per flagged area, with a short
// description of its first bytes; the reports render these records.

#include "linux/process/vma.hpp"
#include "memory/kernel_view.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct Process;

struct MalfindHit {
    std::uint64_t start = 0;    // the area's first address
    std::uint64_t end = 0;      // the area's end, exclusive
    std::uint64_t vm_flags = 0; // the area's vm_flags unchanged
    std::string reason;         // one of the kMalfindReason* texts
    bool is_marker = false;     // writable-executable anonymous memory or an executable stack
    std::string content;        // the first bytes described; empty when the page table is not resolved
};

inline constexpr std::string_view kMalfindReasonRwx = "RWX anonymous mapping — classic code injection";
inline constexpr std::string_view kMalfindReasonExecStack = "executable stack";
inline constexpr std::string_view kMalfindReasonRxAnon =
    "anonymous executable mapping (RX) — JIT or injected code; inspect";

// A process listing more areas than this is taken as damaged and not scanned.
inline constexpr std::size_t kMalfindMaxAreas = 50'000;
// Anonymous read-execute areas up to this size (the vDSO, signal-return
// pages) are left out.
inline constexpr std::uint64_t kMalfindSmallAnonExec = 16 * 1024;
// How many bytes of each flagged area are read for its description.
inline constexpr std::size_t kMalfindHeadBytes = 64;

// The flagged areas of `process` in the order of its area list (ascending
// start). A kernel thread, a process whose areas cannot be walked or one
// with more than kMalfindMaxAreas areas yields none; when the user page
// table cannot be resolved the hits carry an empty content. An error of the
// dump while reading an area's first bytes is thrown.
// `walk` (when given) receives how the walk of the areas went; an area list
// that cannot be listed is said there rather than thrown.
std::vector<MalfindHit> find_malfind(const KernelView& view, const Process& process, VmaWalk* walk = nullptr);

// The description of an area's first bytes, of which `obtained` were read
// from mapped memory: "unreadable (paged out)" when none, "zero-filled
// (empty reservation)" when all are zero, else up to eight bytes in hex from
// the first non-zero one ("non-zero [..." or "non-zero at +0x<k> [...").
std::string describe_region_head(std::span<const std::uint8_t> head, std::uint64_t obtained);

// "rwx" with '-' for each of read, write and execute that is clear.
std::string format_vma_perms(std::uint64_t vm_flags);

} // namespace orvik::linux
