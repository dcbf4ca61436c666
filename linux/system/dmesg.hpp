#pragma once
// The kernel log: the printk ring buffer of kernels 5.10 and later (reached
// through the kernel symbol `prb`) as text, one line per record:
//
//   "[{:>5}.{:06}] " seconds and microseconds since boot, "<{}>" the syslog
//   level 0-7, the record's whole text with control and non-ASCII bytes
//   shown as "\xNN" (a line feed inside the text as "\x0a", carriage
//   returns dropped), a line feed.
//
// When the log cannot be read the text is made of diagnostic lines beginning
// with "; " instead; nothing is thrown for a missing symbol, a missing
// structure field, an unreadable address or implausible ring sizes.

#include <cstddef>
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

// One record of the ring: its sequence number, time since boot, syslog
// level (0-7) and raw text bytes (as the kernel stored them, at most 4095).
struct PrintkRecord {
    std::uint64_t seq = 0;
    std::uint64_t ts_nsec = 0;
    unsigned level = 0;
    std::string text;
};

// The records of the ring from its tail to its head, with what the walk saw.
// `diagnostic` is set (and `records` empty) when the ring could not be read
// at all: a missing symbol or field, an unreadable header, implausible sizes.
struct PrintkLog {
    std::vector<PrintkRecord> records;
    std::string diagnostic;
    std::uint64_t visited = 0;          // descriptors walked
    std::uint64_t skipped = 0;          // descriptors that could not be read
    bool overfull = false;              // the walk stopped: records claim more text than the ring holds
    std::uint64_t head_id = 0;
    std::uint64_t tail_id = 0;
    std::uint64_t descriptor_count = 0;
    std::uint64_t ring_kb = 0;
};

// The kernel log's records, read through kva_read. Reads the kernel again
// on every call; safe to call from several threads at once.
PrintkLog collect_dmesg(const KernelView& view);

// The kernel log as text (one line per record, see above).
std::string format_dmesg(const KernelView& view);

// True when a kernel-log text holds at least one record line (a line that
// does not begin with ';'): false for a text made only of diagnostics.
bool kernel_log_has_records(const std::string& text);

// The diagnostic lines (those beginning with ';') of a kernel-log text as
// one line to quote after a state word: each without its leading "; ",
// joined by a space, cut to `max` bytes.
std::string kernel_log_diagnostic(const std::string& text, std::size_t max = 160);

// One record as its line of the text, line feed included.
std::string format_printk_record(const PrintkRecord& record);

// The records and the text from any reader of kernel memory: `isf` gives the symbol
// `prb` and the structure layouts, `symbol_shift` is added to the ISF's
// symbol address to give the running address (the virtual KASLR shift).
PrintkLog collect_printk_log(const IsfSymbols& isf, std::uint64_t symbol_shift, const KernelMemoryReader& read);
std::string format_printk_log(const IsfSymbols& isf, std::uint64_t symbol_shift,
                              const KernelMemoryReader& read);

} // namespace orvik::linux
