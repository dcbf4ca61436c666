#pragma once
// The kernel log: the printk ring buffer of kernels 5.10 and later (reached
// through the kernel symbol `prb`) as text, one line per record:
//
//   "[{:>5}.{:06}] " seconds and microseconds since boot, "<{}>" the syslog
//   level 0-7, the record's text with control and non-ASCII bytes shown as
//   "\xNN" (the text ends at its first line feed), a line feed.
//
// When the log cannot be read the text is made of diagnostic lines beginning
// with "; " instead; nothing is thrown for a missing symbol, a missing
// structure field, an unreadable address or implausible ring sizes.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "memory/kernel_view.hpp"

namespace orvik {
class IsfSymbols;
} // namespace orvik

namespace orvik::linux {

// Reads `length` bytes of kernel virtual memory at `va` into `buffer`; true
// only when every byte was read.
using KernelMemoryReader = std::function<bool(std::uint64_t va, void* buffer, std::uint64_t length)>;

// The kernel log of the dumped kernel, read through kva_read. Reads the
// kernel again on every call; safe to call from several threads at once.
std::string format_dmesg(const KernelView& view);

// The same text from any reader of kernel memory: `isf` gives the symbol
// `prb` and the structure layouts, `symbol_shift` is added to the ISF's
// symbol address to give the running address (the virtual KASLR shift).
std::string format_printk_log(const IsfSymbols& isf, std::uint64_t symbol_shift,
                              const KernelMemoryReader& read);

} // namespace orvik::linux
