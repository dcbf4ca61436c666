#pragma once
// IPv4 routes of the initial namespace, read from the FIB tries of the main
// and default tables (init_net.ipv4.fib_main / fib_default). While no
// custom policy rules exist, the local table shares the main table's trie,
// so its routes appear too, each alias naming its own table.

#include "memory/kernel_view.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct RouteEntry {
    std::uint32_t table = 0;            // 255 local, 254 main, 253 default, else the number
    std::array<std::uint8_t, 4> destination{}; // network order
    std::uint8_t prefix_len = 0;
    std::uint8_t type = 0;              // RTN_* (1 unicast, 2 local, 3 broadcast, ...)
    std::uint8_t protocol = 0;          // RTPROT_* (2 kernel, 3 boot, 4 static, ...)
    std::uint8_t scope = 0;             // RT_SCOPE_* (0 universe, 200 site, 253 link, 254 host)
    std::uint32_t priority = 0;         // metric
    std::array<std::uint8_t, 4> prefsrc{};
    std::array<std::uint8_t, 4> gateway{};  // zeros: directly connected
    bool gateway_v6 = false;            // the next hop's gateway is IPv6 (shown as such)
    std::string device;                 // next hop device name; empty when none
    int nexthops = 0;                   // fib_nhs; 0 for a nexthop object
    std::uint64_t alias_va = 0;         // the struct fib_alias read
};

struct RouteTable {
    std::vector<RouteEntry> routes;
    std::uint64_t init_net = 0;
    bool walked = false;
    std::string problem; // why not walked, or what the walk lost (the table is then partial)
};

inline constexpr std::uint64_t kMaxTrieNodes = 100000;
inline constexpr std::uint64_t kMaxAliasesPerLeaf = 64;
inline constexpr std::size_t kMaxRoutes = 100000;

RouteTable enumerate_routes(const KernelView& view);

std::string render_routes(const RouteTable& table);
std::string format_routes(const KernelView& view);

} // namespace orvik::linux
