#pragma once
// The IPv4 neighbour cache (ARP table): arp_tbl.nht.hash_buckets[].

#include "memory/kernel_view.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct ArpEntry {
    std::array<std::uint8_t, 4> ip{};  // network order
    std::array<std::uint8_t, 6> mac{};
    std::uint8_t nud_state = 0;
    std::string device;                 // "?" without a device
    std::uint64_t neighbour_va = 0;
};

struct ArpTable {
    std::vector<ArpEntry> entries;
    std::uint64_t table_va = 0;        // arp_tbl
    std::uint64_t hash_va = 0;         // its neigh_hash_table
    std::uint64_t buckets = 0;
    bool walked = false;
    std::string problem;               // why not walked, or what cut the walk
    // Bucket chains that end in a link to no neighbour of the table (one
    // that cannot be read or names another table), a loop or the cap: the
    // entries after the cut are lost, none is made up from it.
    std::vector<std::string> cut_chains;
};

inline constexpr std::uint64_t kMaxArpChain = 1024;
inline constexpr std::uint64_t kMaxArpEntries = 4096;
// At most this many cut chains are named in the file (all are counted).
inline constexpr std::size_t kMaxArpCutsShown = 16;

// The table; a walked table with a `problem` or `cut_chains` is partial.
ArpTable enumerate_arp(const KernelView& view);

// "REACHABLE", "PERMANENT", ...; "?" for 0 and for combinations.
const char* neighbour_state_name(std::uint8_t state);

std::string render_arp(const ArpTable& table);
std::string format_arp(const KernelView& view);

} // namespace orvik::linux
