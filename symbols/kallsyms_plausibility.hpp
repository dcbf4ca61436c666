#pragma once
// Whether the addresses of a recovered kallsyms table can be believed. The
// kernel keeps its symbol table sorted by address (it looks symbols up by
// binary search) and its text symbols lie inside its own image; a table
// whose offsets were partly overwritten breaks both, and a hook check that
// trusted it would call every pointer past the damage a hook.

#include <string>

namespace orvik::linux {

struct KallsymsResult;

// Above this many text symbols outside the kernel image (in thousandths of
// all text symbols) the table is taken as damaged.
inline constexpr unsigned kKallsymsStrayTextPerMille = 10;

// Why the addresses cannot be trusted, without a line feed; empty when they
// can (also for a names-only table, which has no addresses to judge).
std::string judge_kallsyms_addresses(const KallsymsResult& kallsyms);

} // namespace orvik::linux
