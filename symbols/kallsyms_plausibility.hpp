#pragma once
// Whether the addresses of a recovered kallsyms table can be believed. The
// kernel keeps its symbol table sorted by address (it looks symbols up by
// binary search) and its text symbols lie inside its own image; a table
// whose offsets were partly overwritten breaks both (or, zeroed in one
// stretch, piles thousands of symbols on one address), and a hook check
// that trusted it would call every pointer past the damage a hook.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvik::linux {

struct KallsymsResult;

// Above this many text symbols outside the kernel image (in thousandths of
// all text symbols) the table is taken as damaged.
inline constexpr unsigned kKallsymsStrayTextPerMille = 10;
// Above this many symbols on one address (in thousandths of all symbols,
// and at least kKallsymsSharedAddressMin) the table is taken as damaged; a
// kernel puts a few dozen aliases on one address at most.
inline constexpr unsigned kKallsymsSharedAddressPerMille = 10;
inline constexpr std::size_t kKallsymsSharedAddressMin = 256;
// `_text` (else `_stext`) lies on such a boundary in every x86-64 kernel.
inline constexpr std::uint64_t kKernelTextAlignment = 4096;

// Why the addresses cannot be trusted, without a line feed; empty when they
// can (also for a names-only table, which has no addresses to judge).
std::string judge_kallsyms_addresses(const KallsymsResult& kallsyms);

// The same rules on the entries alone, whatever the relative base (for a
// table whose addresses came from elsewhere).
std::string judge_symbol_addresses(const KallsymsResult& kallsyms);

} // namespace orvik::linux
