#pragma once
// Recovery of the kernel's own symbol table (kallsyms) from physical memory,
// by the shape of its compressed tables alone: no ISF, no page tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvik {
class PhysicalLayer;
}

namespace orvik::linux {

struct KallsymsEntry {
    std::uint64_t address = 0; // 0 for every symbol in names-only mode
    char type = '?';           // the kernel's type letter (T, t, D, B, R, ...)
    std::string name;
};

struct KallsymsResult {
    bool ok = false;
    std::string error; // why extraction failed; empty on success
    std::vector<KallsymsEntry> entries;                   // names-table order
    std::unordered_map<std::string, std::size_t> by_name; // first entry of each name
    std::uint64_t token_table_pa = 0;
    std::uint64_t token_index_pa = 0;
    std::uint64_t markers_pa = 0;
    std::uint64_t names_pa = 0;
    std::uint64_t num_syms_pa = 0;
    std::uint64_t offsets_pa = 0;       // 0 when not found
    std::uint64_t relative_base_pa = 0; // 0 when not found
    std::uint32_t num_syms = 0;         // the kernel's count; entries may hold fewer
    std::uint32_t marker_count = 0;
    std::uint32_t names_size = 0;
    std::uint32_t token_table_size = 0;
    std::uint64_t relative_base = 0; // 0 means names only
    // Why the decoded addresses cannot be trusted (out of order, text outside
    // the image); empty when they can. The names stay usable either way.
    std::string address_problem;
    // The addresses are the ISF's plus the KASLR shift, given to the table's
    // names because the recovered ones could not be trusted
    // (symbols/kallsyms_isf_check.hpp); `isf_note` says why, without a line
    // feed. Empty and false for the table as recovered.
    bool addresses_from_isf = false;
    std::string isf_note;
    // Symbols of the table left out because the dump cannot give the bytes
    // of their names or addresses, and which and where (empty when none).
    std::uint32_t lost_symbols = 0;
    std::string lost;
    // Values the marker search read below the token tables it examined: at
    // most three passes over the bytes below each, however those bytes are
    // crafted.
    std::uint64_t marker_slots_read = 0;
};

// Scans the dump and decodes the table. Never throws because of dump
// content: failures come back with `ok` false and the reason in `error`.
KallsymsResult extract_kallsyms(const PhysicalLayer& layer);

// The token-index candidates of a scan of `layer`, in address order.
std::vector<std::uint64_t> scan_kallsyms_token_index(const PhysicalLayer& layer);

// The extraction tried on the given token-index candidates only, without
// scanning. With `report_failure` false a failure is logged at Debug level
// only (the caller has a fallback).
KallsymsResult extract_kallsyms_at(const PhysicalLayer& layer, std::vector<std::uint64_t> candidates,
                                   bool report_failure);

// The first entry named exactly `name`, or null.
const KallsymsEntry* find_symbol(const KallsymsResult& result, std::string_view name);

} // namespace orvik::linux
