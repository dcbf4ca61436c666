#pragma once
// Network devices of the initial network namespace (init_net.dev_base_head)
// with their flags, MTU, hardware address and IPv4/IPv6 addresses.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct NetInterface {
    std::int32_t ifindex = 0;
    std::string name;                // printable prefix of net_device.name
    std::uint32_t flags = 0;         // net_device.flags as stored (IFF_*)
    std::uint32_t mtu = 0;
    std::vector<std::string> inet;   // "a.b.c.d/prefix"
    std::vector<std::string> inet6;  // eight groups of four hex digits "/prefix"
    std::uint64_t dev_va = 0;
    bool lower_up = false;           // up with carrier (what `ip` shows as LOWER_UP)
    std::string mac;                 // "xx:xx:..." from dev_addr; empty when none
};

struct InterfaceList {
    std::vector<NetInterface> interfaces;
    bool walked = false;  // the device list was found and walked
    std::string problem;  // why not (or what cut the walk)
};

inline constexpr std::uint64_t kMaxInterfaces = 1024;
inline constexpr std::uint64_t kMaxAddressesPerInterface = 64;

InterfaceList enumerate_interfaces(const KernelView& view);

// Flag names of the stored IFF_* bits in bit order, then LOWER_UP when set.
std::string interface_flag_text(std::uint32_t flags, bool lower_up);

std::string render_interfaces(const InterfaceList& list);
std::string format_interfaces(const KernelView& view);

} // namespace orvik::linux
