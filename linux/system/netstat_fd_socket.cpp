#include "linux/system/netstat_fd_socket.hpp"

#include "linux/process/fd_socket_text.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "linux/system/netstat_unix.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

constexpr std::uint16_t kModeTypeMask = 0xF000;
constexpr std::uint16_t kModeSocket = 0xC000;
constexpr std::uint16_t kFamilyUnix = 1;
constexpr std::uint16_t kFamilyPacket = 17;

std::uint16_t from_network_order(std::uint16_t value)
{
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

// The link-layer protocol a packet socket receives (ETH_P_*), in host
// order. The kernel keeps it in network byte order: in packet_sock.num,
// which bind() sets too, and on newer kernels also in sk_protocol (6.1
// leaves that 0). Without packet_sock in the ISF, sk_protocol is all there
// is.
std::uint16_t packet_protocol(const KernelView& view, std::uint64_t sk)
{
    if (const KRead<std::uint16_t> num = KernelObject(view, "packet_sock", sk).u16("num"); num || num.unreadable())
        return from_network_order(num.value_or(0));
    return from_network_order(KernelObject(view, "sock", sk).u16("sk_protocol").value_or(0));
}

} // namespace

const char* ethernet_protocol_name(std::uint16_t protocol)
{
    switch (protocol) {
    case 0x0003: return "ETH_P_ALL";
    case 0x0800: return "ETH_P_IP";
    case 0x0806: return "ETH_P_ARP";
    case 0x8035: return "ETH_P_RARP";
    case 0x8100: return "ETH_P_8021Q";
    case 0x86DD: return "ETH_P_IPV6";
    case 0x888E: return "ETH_P_PAE";
    case 0x88CC: return "ETH_P_LLDP";
    default: return nullptr;
    }
}

bool is_socket_inode(const KernelView& view, std::uint64_t inode_va)
{
    if (inode_va == 0)
        return false;
    const KRead<std::uint16_t> mode = KernelObject(view, "inode", inode_va).u16("i_mode");
    return mode && (*mode & kModeTypeMask) == kModeSocket;
}

const char* socket_family_name(std::uint16_t family)
{
    switch (family) {
    case 1: return "UNIX";
    case 2: return "INET";
    case 10: return "INET6";
    case 16: return "NETLINK";
    case 17: return "PACKET";
    case 40: return "VSOCK";
    default: return "?";
    }
}

std::string describe_socket_for_fd(const KernelView& view, std::uint64_t inode_va, const SocketIndex& index)
{
    const KRead<KernelObject> alloc = container_of(view, inode_va, "socket_alloc", "vfs_inode");
    if (!alloc)
        return fmt::format("socket:[ISF lacks {}]", alloc.missing());
    const KRead<KernelObject> socket = alloc->embedded("socket", "socket");
    if (!socket)
        return fmt::format("socket:[ISF lacks {}]", socket.missing());
    const KRead<std::uint64_t> sk = socket->pointer("sk");
    if (sk.layout_missing())
        return fmt::format("socket:[ISF lacks {}]", sk.missing());
    if (!sk || *sk == 0)
        return fmt::format("socket:[<unread> sk @ {:#x}]", socket->address());
    if (const SocketInfo* info = find_socket(index, *sk)) {
        return fmt::format("socket:{} {} -> {} {}", socket_proto_name(info->proto),
                           format_endpoint(info->family, info->local_ip, info->local_port),
                           format_endpoint(info->family, info->remote_ip, info->remote_port),
                           tcp_state_name(info->state));
    }
    const std::uint16_t family = KernelObject(view, "sock_common", *sk).u16("skc_family").value_or(0);
    if (family == kFamilyUnix)
        return describe_unix_address(view, *sk);
    if (family == kFamilyPacket) {
        const std::uint16_t protocol = packet_protocol(view, *sk);
        const char* name = ethernet_protocol_name(protocol);
        return name == nullptr ? fmt::format("socket:PACKET proto={}", protocol)
                               : fmt::format("socket:PACKET proto={} ({})", protocol, name);
    }
    const std::uint16_t protocol = KernelObject(view, "sock", *sk).u16("sk_protocol").value_or(0);
    return fmt::format("socket:{} proto={}", socket_family_name(family), protocol);
}

std::string fd_socket_text(const KernelView& view, std::uint64_t inode_va)
{
    return describe_socket_for_fd(view, inode_va, *socket_index(view));
}

} // namespace orvik::linux
