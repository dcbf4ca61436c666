#pragma once
// bash's in-memory history: the HIST_ENTRY records (line pointer, timestamp
// pointer, data pointer) of a bash process's heap, found by their shape
// without any symbol of bash, and ordered as the shell's own history array
// lists them. The heap is read through the process's own page table in
// bounded chunks.

#include "memory/kernel_view.hpp"
#include "symbols/process_list.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::x86_64 {
struct PageTable;
}

namespace orvik::linux {

struct BashCmd {
    std::string command;       // at most 1024 bytes
    std::string timestamp;     // UTC text, or empty
    std::uint64_t heap_address = 0; // address of the three-word record
    // Named by the shell's history array: typed history whatever its text.
    bool in_history_array = false;
};

inline constexpr std::uint64_t kMaxShellHeapSize = std::uint64_t{1} << 28;

// A process's heap range and the page table that reaches it.
struct ShellHeap {
    std::uint64_t start = 0; // start_brk
    std::uint64_t end = 0;   // brk
    std::uint64_t root = 0;  // physical address of the top-level table
};

// The heap of a process with an mm and a task; false when a member is
// missing, a read fails or the range is empty. `oversized` is set (and
// false returned) when the heap exceeds 256 MiB.
bool resolve_shell_heap(const KernelView& view, const Process& process, ShellHeap& heap, bool* oversized = nullptr);

// The records of a heap range read through `table`, in the shell's order when
// its history array is found in the heap, else in increasing address order.
// The array may be an older copy (bash reallocates it as history grows):
// records it does not name but that carry a timestamp go where their
// timestamps place them among the named ones; untimed ones follow in address
// order. A record whose text looks like an environment assignment is kept
// only when the array names it.
std::vector<BashCmd> scan_history_entries(const x86_64::PageTable& table, std::uint64_t start, std::uint64_t end);

// The rows of a process named bash; empty otherwise.
std::vector<BashCmd> scan_bash_history(const KernelView& view, const Process& process);

} // namespace orvik::linux
