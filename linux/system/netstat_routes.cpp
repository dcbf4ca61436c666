// A FIB table (struct fib_table) keeps its routes in an LC-trie whose
// `struct trie` lies at tb_data. The trie's own key_vector `kv[0]` is the
// anchor: its single child (tnode[0]) is the top node. A key_vector with
// `bits` > 0 is an inner node with 2^bits child pointers (tnode[]); one with
// bits == 0 is a leaf whose key is a destination (host byte order) and whose
// `leaf` hlist chains the fib_alias entries of that destination, one per
// prefix length (fa_slen = 32 - prefix) and table (tb_id). Each alias points
// to a fib_info with protocol, scope, preferred source, metric and the next
// hops (fib_nh[] right after the fib_info, or a nexthop object at `nh`).

#include "linux/system/netstat_routes.hpp"
#include "linux/system/netstat_interfaces.hpp"

#include "base/list_walk.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace orvik::linux {

namespace {

constexpr std::uint8_t kMaxInnerBits = 20;
constexpr std::uint8_t kMaxRouteType = 11; // RTN_XRESOLVE
constexpr std::uint64_t kKernelHalf = 0xffff800000000000ULL;
// Child slots read over a whole trie walk: bounds the work a damaged trie
// (many nodes claiming many children) can cause.
constexpr std::uint64_t kMaxChildSlots = 1ULL << 22;

void copy4(const KRead<std::string>& read, std::array<std::uint8_t, 4>& out)
{
    if (read && read->size() >= 4)
        std::copy_n(reinterpret_cast<const std::uint8_t*>(read->data()), 4, out.begin());
}

// Appends the route of the alias at `alias_va`; false (nothing appended)
// when it is no IPv4 alias the kernel could hold: memory that cannot be
// read, a suffix length past 32 bits, a route type past RTN_XRESOLVE or
// unspecified, table 0 (RT_TABLE_UNSPEC), or no fib_info.
bool read_alias(const KernelView& view, std::uint64_t alias_va, std::uint32_t key, RouteTable& table)
{
    const KernelObject alias(view, "fib_alias", alias_va);
    RouteEntry route;
    const KRead<std::uint8_t> slen = alias.u8("fa_slen");
    const KRead<std::uint8_t> type = alias.u8("fa_type");
    const KRead<std::uint32_t> table_id = alias.u32("tb_id");
    const KRead<KernelObject> info = alias.deref("fa_info", "fib_info");
    if (!slen || *slen > 32 || !type || *type == 0 || *type > kMaxRouteType || !table_id || *table_id == 0 ||
        !info || info->address() < kKernelHalf)
        return false;
    route.prefix_len = static_cast<std::uint8_t>(32 - *slen);
    route.alias_va = alias_va;
    route.destination = {static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                         static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
    route.type = *type;
    route.table = *table_id;
    route.protocol = info->u8("fib_protocol").value_or(0);
    route.scope = info->u8("fib_scope").value_or(0);
    route.priority = info->u32("fib_priority").value_or(0);
    copy4(info->bytes("fib_prefsrc", 4), route.prefsrc);
    const std::uint64_t nh_object = info->pointer("nh").value_or(0);
    const std::int32_t nhs = info->i32("fib_nhs").value_or(0);
    route.nexthops = nh_object != 0 ? 0 : nhs;
    const KRead<std::uint64_t> first_nh = info->member_address("fib_nh");
    if (nh_object == 0 && nhs > 0 && first_nh) {
        const KernelObject nh(view, "fib_nh_common", *first_nh);
        route.device = read_net_device_name(view, nh.pointer("nhc_dev").value_or(0));
        const std::uint8_t gw_family = nh.u8("nhc_gw_family").value_or(0);
        if (gw_family == 2)
            copy4(nh.bytes("nhc_gw", 4), route.gateway);
        route.gateway_v6 = gw_family == 10;
    }
    table.routes.push_back(route);
    return true;
}

// Walks one trie from its anchor key_vector; routes are appended.
void walk_trie(const KernelView& view, std::uint64_t anchor, RouteTable& table)
{
    const KernelObject probe(view, "key_vector", 0);
    const std::uint64_t tnode_offset = *probe.offset("tnode");
    const std::uint64_t leaf_offset = *probe.offset("leaf");
    const std::uint64_t fa_list_offset = *KernelObject(view, "fib_alias", 0).offset("fa_list");
    TreeWalkOptions options;
    options.cap = kMaxTrieNodes;
    std::uint64_t slots_read = 0;
    std::uint64_t cut_chains = 0;
    bool over_budget = false;
    const TreeWalkResult result = walk_tree(
        anchor,
        [&](std::uint64_t node, std::vector<std::uint64_t>& out) {
            const KernelObject kv(view, "key_vector", node);
            const KRead<std::uint8_t> bits = kv.u8("bits");
            if (!bits)
                return false;
            // The anchor has no bits but one child.
            const std::uint64_t children =
                node == anchor ? 1 : (*bits == 0 ? 0 : (std::uint64_t{1} << std::min<std::uint8_t>(*bits, 63)));
            if (children == 0)
                return true;
            if (*bits > kMaxInnerBits || slots_read + children > kMaxChildSlots) {
                over_budget = true;
                return false;
            }
            slots_read += children;
            std::vector<std::uint64_t> slots(children, 0);
            if (!kva_read(view, node + tnode_offset, slots.data(), children * 8))
                return false;
            out.insert(out.end(), slots.begin(), slots.end());
            return true;
        },
        [&](std::uint64_t node) {
            if (node == anchor)
                return WalkStep::Continue;
            const KernelObject kv(view, "key_vector", node);
            if (kv.u8("bits").value_or(1) != 0)
                return WalkStep::Continue;
            const std::uint32_t key = kv.u32("key").value_or(0);
            const std::uint64_t first = kva_read_u64(view, node + leaf_offset).value_or(0);
            WalkOptions chain;
            chain.cap = kMaxAliasesPerLeaf;
            bool cut = false;
            const WalkResult aliases = walk_chain(
                first, [&](std::uint64_t n) { return kva_read_u64(view, n); },
                [&](std::uint64_t link) {
                    if (table.routes.size() >= kMaxRoutes)
                        return WalkStep::Stop;
                    // A link to what is no alias ends the chain; no route
                    // is made up from it.
                    cut = link < fa_list_offset || !read_alias(view, link - fa_list_offset, key, table);
                    return cut ? WalkStep::Stop : WalkStep::Continue;
                },
                chain);
            if (cut || aliases.end == WalkEnd::Unreadable || aliases.end == WalkEnd::Revisited ||
                aliases.end == WalkEnd::Cap)
                ++cut_chains;
            return table.routes.size() >= kMaxRoutes ? WalkStep::Stop : WalkStep::Continue;
        },
        options);
    if (result.end == WalkEnd::Cap || table.routes.size() >= kMaxRoutes)
        table.problem = "route trie cut at its cap";
    else if (over_budget)
        table.problem = "route trie has implausibly wide nodes; those were skipped";
    else if (result.unreadable != 0)
        table.problem = fmt::format("{} trie nodes unreadable", result.unreadable);
    else if (cut_chains != 0)
        table.problem = fmt::format("{} route chain(s) of a destination cut by a link to no readable route, a loop "
                                    "or the cap: the routes after each cut are not listed",
                                    cut_chains);
}

const char* table_name(std::uint32_t id)
{
    switch (id) {
    case 255: return "local";
    case 254: return "main";
    case 253: return "default";
    default: return nullptr;
    }
}

const char* route_type_name(std::uint8_t type)
{
    static constexpr const char* kNames[] = {"unspec",    "unicast",  "local",   "broadcast",
                                             "anycast",   "multicast", "blackhole", "unreachable",
                                             "prohibit",  "throw",    "nat",     "xresolve"};
    return type < std::size(kNames) ? kNames[type] : "?";
}

std::string protocol_name(std::uint8_t protocol)
{
    switch (protocol) {
    case 0: return "unspec";
    case 1: return "redirect";
    case 2: return "kernel";
    case 3: return "boot";
    case 4: return "static";
    case 16: return "dhcp";
    default: return std::to_string(protocol);
    }
}

std::string scope_name(std::uint8_t scope)
{
    switch (scope) {
    case 0: return "global";
    case 200: return "site";
    case 253: return "link";
    case 254: return "host";
    case 255: return "nowhere";
    default: return std::to_string(scope);
    }
}

std::string dotted(const std::array<std::uint8_t, 4>& a)
{
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

} // namespace

RouteTable enumerate_routes(const KernelView& view)
{
    RouteTable table;
    const KRead<std::uint64_t> init_net = symbol_address(view, "init_net");
    if (!init_net) {
        table.problem = "init_net symbol not in ISF";
        return table;
    }
    table.init_net = *init_net;
    const std::string missing = missing_members(view, {{"net", "ipv4"},
                                                      {"netns_ipv4", "fib_main"},
                                                      {"fib_table", "tb_data"},
                                                      {"key_vector", "key"},
                                                      {"key_vector", "bits"},
                                                      {"key_vector", "tnode"},
                                                      {"key_vector", "leaf"},
                                                      {"fib_alias", "fa_list"},
                                                      {"fib_alias", "fa_info"},
                                                      {"fib_alias", "fa_slen"},
                                                      {"fib_alias", "fa_type"},
                                                      {"fib_alias", "tb_id"},
                                                      {"fib_info", "fib_nh"},
                                                      {"fib_nh_common", "nhc_dev"}});
    if (!missing.empty()) {
        table.problem = "ISF lacks " + missing;
        return table;
    }
    const KRead<KernelObject> ipv4 = KernelObject(view, "net", *init_net).embedded("ipv4", "netns_ipv4");
    if (!ipv4) {
        table.problem = "ISF lacks " + ipv4.missing();
        return table;
    }
    std::set<std::uint64_t> tries;
    for (const char* member : {"fib_main", "fib_default"}) {
        const KRead<KernelObject> fib = ipv4->deref(member, "fib_table");
        if (!fib)
            continue;
        const std::uint64_t trie = fib->pointer("tb_data").value_or(0);
        if (trie == 0 || !tries.insert(trie).second)
            continue;
        table.walked = true;
        walk_trie(view, trie, table); // trie.kv[0] lies at the start of struct trie
    }
    if (!table.walked)
        table.problem = "the main routing table is unreadable";
    std::stable_sort(table.routes.begin(), table.routes.end(), [](const RouteEntry& a, const RouteEntry& b) {
        return a.table < b.table;
    });
    return table;
}

std::string render_routes(const RouteTable& table)
{
    std::string out = "# /sys/net/routes — IPv4 routing tables\n"
                      "# From the FIB tries of init_net's main and default tables (the local table\n"
                      "# shares the main trie unless policy rules split them).\n"
                      "#\n";
    if (table.init_net == 0) {
        out += "init_net symbol not in ISF — routes unavailable.\n";
        return out;
    }
    out += fmt::format("init_net @ {:#x}\n", table.init_net);
    if (!table.problem.empty())
        out += fmt::format("{} {}\n", table.walked ? "# PARTIAL:" : ";", table.problem);
    if (!table.walked)
        return out;
    out += fmt::format("\n{:<8} {:<10} {:<19} {:<16} {:<16} {:<8} {:<7} {:<6} {}\n", "table", "type", "destination",
                       "gateway", "dev", "proto", "scope", "metric", "prefsrc");
    for (const RouteEntry& r : table.routes) {
        const char* name = table_name(r.table);
        std::string gateway = "-";
        if (r.gateway_v6)
            gateway = "(inet6)";
        else if (r.gateway != std::array<std::uint8_t, 4>{})
            gateway = dotted(r.gateway);
        const std::string prefsrc = r.prefsrc == std::array<std::uint8_t, 4>{} ? "-" : dotted(r.prefsrc);
        out += fmt::format("{:<8} {:<10} {:<19} {:<16} {:<16} {:<8} {:<7} {:<6} {}\n",
                           name != nullptr ? std::string(name) : std::to_string(r.table), route_type_name(r.type),
                           fmt::format("{}/{}", dotted(r.destination), r.prefix_len), gateway,
                           r.device.empty() ? "-" : r.device, protocol_name(r.protocol), scope_name(r.scope),
                           r.priority, prefsrc);
    }
    out += fmt::format("\n{} route(s)\n", table.routes.size());
    return out;
}

std::string format_routes(const KernelView& view)
{
    return render_routes(enumerate_routes(view));
}

} // namespace orvik::linux
