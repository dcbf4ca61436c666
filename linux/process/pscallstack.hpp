#pragma once
// Which kernel functions a task had on its kernel stack at the moment of the
// dump: every stack word that points into kernel text shortly after a known
// kernel symbol, each symbol named once. A scan of the whole stack, not an
// unwinder: the words found are candidate return addresses, and stale frames
// below the live ones show too.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct Process;
struct KallsymsResult;

// Bytes of a task's kernel stack that are scanned.
inline constexpr std::uint64_t kKernelStackSize = 0x4000;
// A word further than this past the symbol below it is not taken as a
// return address into that symbol.
inline constexpr std::uint64_t kMaxSymbolOffset = 0x10000;

// One reported stack word.
struct KStackFrame {
    std::uint64_t stack_offset = 0; // from the start of the stack area (multiple of 8)
    std::uint64_t return_addr = 0;  // the word
    std::string symbol;             // the kallsyms entry at or below the word, raw (kstack.txt shows it escaped)
    std::uint64_t symbol_offset = 0; // return_addr - that entry's address
};

struct KStackWalk {
    std::uint64_t stack_base = 0; // task_struct.stack
    std::uint64_t thread_sp = 0;  // task_struct.thread.sp (0 when unreadable)
    std::vector<KStackFrame> frames; // ascending stack offset
    bool ok = false;                 // the stack was read and scanned
};

// kallsyms entries by address: the positions of the entries sorted by
// address, aliases of one address in table order; and the kernel-text range
// taken for return addresses ([_stext, _etext), or the fixed kernel-image
// text range when either is missing).
struct KallsymsAddressIndex {
    std::vector<std::uint32_t> by_address;
    std::uint64_t text_start = 0;
    std::uint64_t text_end = 0;
};

KallsymsAddressIndex build_kallsyms_address_index(const KallsymsResult& kallsyms);

// The index of the view's kallsyms, built once per Engine (through the
// shared lists) or on each call without them. Null without kallsyms.
const KallsymsAddressIndex* kallsyms_address_index(const KernelView& view, KallsymsAddressIndex& scratch);

// Scans the 16 KiB kernel stack of `process`. Not ok without kallsyms, a
// task address, the ISF's task_struct.stack, task_struct.thread and
// thread_struct.sp, or a readable non-null stack.
KStackWalk walk_kernel_stack(const KernelView& view, const Process& process);

// The scan of one 16 KiB stack image (`stack`, little-endian words) against
// `kallsyms` through `index`: the words inside the text range that fall at
// most kMaxSymbolOffset after a symbol, each symbol's first word only.
std::vector<KStackFrame> scan_stack_words(const std::vector<std::uint8_t>& stack, const KallsymsResult& kallsyms,
                                          const KallsymsAddressIndex& index);

// kstack.txt: a header and one line per frame; for a walk that is not ok,
// the two-line "no kernel stack readable" text.
std::string format_kstack(const KernelView& view, const Process& process);

} // namespace orvik::linux
