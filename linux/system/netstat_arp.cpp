// arp_tbl (struct neigh_table) points to its hash table `nht` (struct
// neigh_hash_table): 2^hash_shift bucket heads, each a chain of struct
// neighbour linked through `next`. A neighbour's key (`primary_key`) is
// the IPv4 address; `ha` the hardware address.

#include "linux/system/netstat_arp.hpp"
#include "linux/system/netstat_interfaces.hpp"

#include "base/list_walk.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <cstring>

namespace orvik::linux {

namespace {

constexpr std::uint32_t kMaxHashShift = 16;

} // namespace

ArpTable enumerate_arp(const KernelView& view)
{
    ArpTable table;
    const KRead<std::uint64_t> tbl = symbol_address(view, "arp_tbl");
    if (!tbl) {
        table.problem = "arp_tbl symbol not in ISF";
        return table;
    }
    table.table_va = *tbl;
    const std::string missing = missing_members(view, {{"neigh_table", "nht"},
                                                      {"neigh_hash_table", "hash_buckets"},
                                                      {"neigh_hash_table", "hash_shift"},
                                                      {"neighbour", "next"},
                                                      {"neighbour", "primary_key"},
                                                      {"neighbour", "ha"},
                                                      {"neighbour", "dev"},
                                                      {"neighbour", "nud_state"},
                                                      {"net_device", "name"}});
    if (!missing.empty()) {
        table.problem = "ISF lacks " + missing;
        return table;
    }
    const KRead<std::uint64_t> nht = KernelObject(view, "neigh_table", *tbl).pointer("nht");
    if (!nht) {
        table.problem = fmt::format("cannot read arp_tbl.nht at {:#x}", *tbl);
        return table;
    }
    if (*nht == 0) {
        table.problem = "nht pointer is NULL";
        return table;
    }
    table.hash_va = *nht;
    const KernelObject hash(view, "neigh_hash_table", *nht);
    const KRead<std::uint32_t> shift = hash.u32("hash_shift");
    const KRead<std::uint64_t> buckets = hash.pointer("hash_buckets");
    if (!shift || !buckets) {
        table.problem = fmt::format("cannot read the neighbour hash table at {:#x}", *nht);
        return table;
    }
    if (*shift > kMaxHashShift) {
        table.problem = fmt::format("implausible hash_shift {}", *shift);
        return table;
    }
    table.buckets = std::uint64_t{1} << *shift;
    table.walked = true;
    std::vector<std::uint64_t> heads(table.buckets, 0);
    if (!kva_read(view, *buckets, heads.data(), heads.size() * 8)) {
        // Piece by piece, leaving out what cannot be read.
        std::uint64_t unreadable = 0;
        for (std::uint64_t i = 0; i < table.buckets; ++i) {
            const std::optional<std::uint64_t> head = kva_read_u64(view, *buckets + 8 * i);
            heads[i] = head.value_or(0);
            unreadable += head ? 0 : 1;
        }
        if (unreadable != 0)
            table.problem = fmt::format("{} of {} buckets unreadable", unreadable, table.buckets);
    }
    const std::uint64_t next_offset = *KernelObject(view, "neighbour", 0).offset("next");
    auto read_next = [&](std::uint64_t n) { return kva_read_u64(view, n + next_offset); };
    // Each neighbour names the table it belongs to: a link to anything else
    // (a freed and reused entry, a damaged pointer) is no neighbour of it.
    const bool knows_table = missing_members(view, {{"neighbour", "tbl"}}).empty();
    WalkOptions options;
    options.cap = kMaxArpChain;
    for (std::uint64_t bucket = 0; bucket < table.buckets; ++bucket) {
        if (table.entries.size() >= kMaxArpEntries) {
            table.problem = fmt::format("neighbour list cut at {} entries", kMaxArpEntries);
            break;
        }
        std::string cut;
        const WalkResult walked = walk_chain(
            heads[bucket], read_next,
            [&](std::uint64_t n) {
                if (table.entries.size() >= kMaxArpEntries)
                    return WalkStep::Stop;
                const KernelObject neigh(view, "neighbour", n);
                const KRead<std::string> key = neigh.bytes("primary_key", 4);
                if (!key) {
                    cut = fmt::format("leads to {:#x}, which cannot be read", n);
                    return WalkStep::Stop;
                }
                if (knows_table) {
                    const KRead<std::uint64_t> owner = neigh.pointer("tbl");
                    if (!owner || *owner != *tbl) {
                        cut = fmt::format("leads to {:#x}, which is no neighbour of arp_tbl", n);
                        return WalkStep::Stop;
                    }
                }
                ArpEntry entry;
                entry.neighbour_va = n;
                std::memcpy(entry.ip.data(), key->data(), 4);
                if (const KRead<std::string> ha = neigh.bytes("ha", 6))
                    std::memcpy(entry.mac.data(), ha->data(), 6);
                entry.nud_state = neigh.u8("nud_state").value_or(0);
                const std::uint64_t dev = neigh.pointer("dev").value_or(0);
                entry.device = dev == 0 ? "?" : read_net_device_name(view, dev);
                table.entries.push_back(std::move(entry));
                return WalkStep::Continue;
            },
            options);
        if (cut.empty()) {
            if (walked.end == WalkEnd::Unreadable)
                cut = fmt::format("has a link at {:#x} that cannot be read", walked.last + next_offset);
            else if (walked.end == WalkEnd::Revisited)
                cut = fmt::format("loops back to {:#x}", walked.last);
            else if (walked.end == WalkEnd::Cap)
                cut = fmt::format("is cut at {} entries", kMaxArpChain);
        }
        if (!cut.empty())
            table.cut_chains.push_back(fmt::format("the chain of bucket {} {}", bucket, cut));
    }
    return table;
}

const char* neighbour_state_name(std::uint8_t state)
{
    switch (state) {
    case 0x01: return "INCOMPLETE";
    case 0x02: return "REACHABLE";
    case 0x04: return "STALE";
    case 0x08: return "DELAY";
    case 0x10: return "PROBE";
    case 0x20: return "FAILED";
    case 0x40: return "NOARP";
    case 0x80: return "PERMANENT";
    default: return "?";
    }
}

std::string render_arp(const ArpTable& table)
{
    std::string out = "# /sys/net/arp — neighbour-cache (ARP) entries\n"
                      "# Walks init_net.ipv4.arp_tbl.nht.hash_buckets[].\n"
                      "#\n";
    if (!table.walked) {
        if (table.table_va == 0)
            out += fmt::format("{}.\n", table.problem);
        else
            out += fmt::format("arp_tbl @ {:#x} but {}.\n", table.table_va, table.problem);
        return out;
    }
    out += fmt::format("arp_tbl @ {:#x}  nht @ {:#x}  buckets={}\n", table.table_va, table.hash_va, table.buckets);
    if (!table.problem.empty())
        out += fmt::format("# PARTIAL: {}\n", table.problem);
    for (std::size_t i = 0; i < table.cut_chains.size() && i < kMaxArpCutsShown; ++i)
        out += fmt::format("# PARTIAL: {}; the entries after it are not listed\n", table.cut_chains[i]);
    if (table.cut_chains.size() > kMaxArpCutsShown)
        out += fmt::format("# PARTIAL: {} more cut chain(s)\n", table.cut_chains.size() - kMaxArpCutsShown);
    out += fmt::format("\n{:<16}  {:<17}  {:<10}  iface\n", "IP", "MAC", "STATE");
    out += std::string(60, '-') + "\n";
    for (const ArpEntry& e : table.entries) {
        out += fmt::format("{:<16}  {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}  {:<10}  {}\n",
                           fmt::format("{}.{}.{}.{}", e.ip[0], e.ip[1], e.ip[2], e.ip[3]), e.mac[0], e.mac[1],
                           e.mac[2], e.mac[3], e.mac[4], e.mac[5], neighbour_state_name(e.nud_state), e.device);
    }
    out += fmt::format("\n{} neighbour entry(s)\n", table.entries.size());
    return out;
}

std::string format_arp(const KernelView& view)
{
    return render_arp(enumerate_arp(view));
}

} // namespace orvik::linux
