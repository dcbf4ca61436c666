#pragma once
// TCP and UDP sockets of the dumped kernel, found by walking the kernel's
// socket hash tables: the TCP established hash (which also holds TIME_WAIT
// and NEW_SYN_RECV mini-sockets, so sockets no process owns any more are
// found too), the TCP listening hash and the UDP slot table.
//
// Each walk says whether it ran (SocketSource): a report states that there
// are no sockets only for a table that was actually walked. A damaged table
// is walked as far as it holds together: a socket is recorded once however
// many links reach it, a record whose family is neither IPv4 nor IPv6 is no
// socket (its chain ends there), and every cut is counted, so a report can
// say the list is partial (socket_table_complete / socket_table_gap).
//
// The socket index is the list of all sockets with a hash map from the
// kernel address of each `struct sock` to its record; it is built once per
// Engine (linux::SharedLists) and shared by the socket reports and the
// open-file tables.

#include "memory/kernel_view.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvik::linux {

class KernelObject;

struct SocketInfo {
    enum class Proto : std::uint32_t { TCP = 0, UDP = 1 };

    std::uint64_t sock_va = 0;       // the socket's struct sock (sock_common first)
    Proto proto = Proto::TCP;
    std::uint16_t family = 0;        // 2 IPv4, 10 IPv6, else as read
    std::uint32_t state = 0;         // kernel TCP state number
    std::array<std::uint8_t, 16> local_ip{};  // IPv4: bytes 0-3, network order
    std::array<std::uint8_t, 16> remote_ip{};
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::uint64_t ino = 0;           // socket inode number; 0 for mini-sockets (TIME_WAIT, NEW_SYN_RECV)
    std::uint32_t uid = 0;           // sk_uid; 0 for mini-sockets
};

// Whether one hash table was walked, and what went wrong.
struct SocketSource {
    bool walked = false;             // the table was found and its buckets visited
    std::string problem;             // why it was not walked (empty when walked)
    std::uint64_t unreadable_buckets = 0; // buckets whose head could not be read
    bool capped = false;             // the record cap cut the walk
    std::uint64_t repeated = 0;      // links to a socket already recorded (counted once)
    std::uint64_t rejected = 0;      // nodes whose record is no IPv4/IPv6 socket (left out)
    std::uint64_t cut_chains = 0;    // chains ended by a loop, a bad or unreadable link or the node cap
};

// True when the table was walked and nothing cut or damaged it: its records
// are all the table holds.
bool socket_table_complete(const SocketSource& source);
// Why a table's records are not the whole table: "" when complete, else the
// reason (not walked, or what cut the walk).
std::string socket_table_gap(const SocketSource& source);

struct SocketList {
    std::vector<SocketInfo> sockets;
    SocketSource tcp;  // not consulted for a UDP-only list
    SocketSource udp;  // not consulted for a TCP-only list
};

// Caps of the walks.
inline constexpr std::size_t kMaxTcpSockets = 200000;
inline constexpr std::size_t kMaxUdpSockets = 100000;
inline constexpr std::uint64_t kMaxChainNodes = 100000;
// Largest bucket type the walks accept (a bucket is a lock and a list head).
inline constexpr std::uint64_t kMaxBucketSize = 4096;

// TCP sockets: the established hash first, then the listening hash.
SocketList enumerate_tcp_sockets(const KernelView& view);
// UDP sockets in slot order.
SocketList enumerate_udp_sockets(const KernelView& view);
// TCP (listeners first, each group in walk order) followed by UDP.
SocketList enumerate_all_sockets(const KernelView& view);

class SocketIndex {
public:
    SocketIndex() = default;
    explicit SocketIndex(SocketList list);

    const std::vector<SocketInfo>& sockets() const { return list_.sockets; }
    const SocketList& list() const { return list_; }
    // The first record (in list order) of the struct sock at `sock_va`;
    // null when there is none. Constant time.
    const SocketInfo* find(std::uint64_t sock_va) const;

private:
    SocketList list_;
    std::unordered_map<std::uint64_t, std::size_t> by_va_;
};

SocketIndex build_socket_index(const KernelView& view);

// Inode number of the socket a full struct sock belongs to (its
// socket_alloc's vfs_inode); 0 when unknown.
std::uint64_t socket_inode_number(const KernelView& view, const KernelObject& sock);

// The Engine's socket index (built on first use and kept in
// view.shared); a view without shared lists gets a fresh index.
std::shared_ptr<const SocketIndex> socket_index(const KernelView& view);

// The record of the struct sock at `sock_va`, or null.
inline const SocketInfo* find_socket(const SocketIndex& index, std::uint64_t sock_va)
{
    return index.find(sock_va);
}

// "ESTABLISHED", ..., "NEW_SYN_RECV"; "?" above 12.
const char* tcp_state_name(unsigned state);

// "a.b.c.d:port" for IPv4 (any family but 10), "[xxxx:...:xxxx]:port" with
// all eight groups for IPv6.
std::string format_endpoint(std::uint16_t family, const std::array<std::uint8_t, 16>& ip, std::uint16_t port);

// "TCP"/"UDP".
const char* socket_proto_name(SocketInfo::Proto proto);

} // namespace orvik::linux
