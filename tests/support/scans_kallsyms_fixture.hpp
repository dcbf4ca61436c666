#pragma once
// Synthetic kallsyms tables laid out the way the kernel's build lays them
// out, for the extraction tests.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvelin::test {

struct KallsymsFixtureOptions {
    std::size_t symbols = 6000;
    // A 3-byte-per-symbol seqs_of_names table between the markers and the
    // token table.
    bool seqs_table = false;
    // The first three symbols are per-CPU symbols stored as absolute values;
    // every other offset is negative, relative to relative_base - 1.
    bool absolute_percpu = false;
    bool u64_markers = false;
    // Newest layout: num_syms, names, markers, token table, token index,
    // offsets, relative base, seqs_of_names.
    bool offsets_after_index = false;
    std::uint64_t relative_base = 0xffffffff81000000ULL;
};

struct KallsymsFixture {
    struct Symbol {
        std::uint64_t address = 0;
        char type = '?';
        std::string name;
    };

    std::uint64_t pa = 0;            // where `bytes` go in physical memory
    std::vector<std::uint8_t> bytes; // the tables
    std::vector<Symbol> symbols;     // in names-table order

    std::uint64_t offsets_pa = 0;
    std::uint64_t relative_base_pa = 0;
    std::uint64_t num_syms_pa = 0;
    std::uint64_t names_pa = 0;
    std::uint64_t markers_pa = 0;
    std::uint64_t seqs_pa = 0; // 0 without the table
    std::uint64_t token_table_pa = 0;
    std::uint64_t token_index_pa = 0;
    std::uint32_t names_size = 0;
    std::uint32_t token_table_size = 0; // up to the token index
    std::uint32_t marker_count = 0;
};

// Builds the tables for placement at `pa` (a multiple of 8).
KallsymsFixture build_kallsyms_fixture(const KallsymsFixtureOptions& options, std::uint64_t pa);

} // namespace tarvelin::test
