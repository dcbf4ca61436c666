// Walking the kernel's TCP and UDP socket hash tables.
//
// tcp_hashinfo (struct inet_hashinfo) holds the established hash `ehash`
// (ehash_mask + 1 buckets of struct inet_ehash_bucket, each a nulls list
// head `chain`) and the listening hash `lhash2` (lhash2_mask + 1 buckets of
// struct inet_listen_hashbucket with the nulls list head `nulls_head`).
// Sockets are linked into both through sock_common.skc_nulls_node; a nulls
// list ends in an odd marker value instead of NULL. Established buckets
// also hold TIME_WAIT (inet_timewait_sock) and NEW_SYN_RECV (request_sock)
// entries, which begin with the same sock_common but are not full sockets.
//
// udp_table (struct udp_table) holds `hash`, mask + 1 slots of struct
// udp_hslot, each an ordinary hlist head `head`; sockets are linked through
// sock_common.skc_node and the chain ends in NULL.

#include "linux/system/netstat_sockets.hpp"

#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "linux/shared_lists.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace orvik::linux {

namespace {

constexpr std::uint16_t kFamilyInet = 2;
constexpr std::uint16_t kFamilyInet6 = 10;
constexpr unsigned kStateTimeWait = 6;
constexpr unsigned kStateNewSynRecv = 12;
constexpr std::uint64_t kMaxEhashMask = (1ULL << 28) - 1;
constexpr std::uint64_t kMaxSmallMask = (1ULL << 20) - 1;
// Buckets read in one piece.
constexpr std::uint64_t kBucketsPerRead = 512;
constexpr std::uint64_t kGiveUpAfter = 16;

std::uint16_t from_network16(std::uint16_t value)
{
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

void copy_bytes(const KRead<std::string>& read, std::array<std::uint8_t, 16>& out)
{
    if (!read)
        return;
    std::memcpy(out.data(), read->data(), std::min<std::size_t>(read->size(), out.size()));
}


// One socket record; empty when the socket's common part cannot be read.
std::optional<SocketInfo> read_socket(const KernelView& view, std::uint64_t sock_va, SocketInfo::Proto proto)
{
    const KernelObject common(view, "sock_common", sock_va);
    const KRead<std::uint16_t> family = common.u16("skc_family");
    if (!family)
        return std::nullopt;
    SocketInfo info;
    info.sock_va = sock_va;
    info.proto = proto;
    info.family = *family;
    if (info.family != kFamilyInet && info.family != kFamilyInet6)
        return info; // no socket of these tables: the caller rejects it
    info.state = common.u8("skc_state").value_or(0);
    info.local_port = common.u16("skc_num").value_or(0);
    info.remote_port = from_network16(common.u16("skc_dport").value_or(0));
    if (info.family == kFamilyInet6) {
        copy_bytes(common.bytes("skc_v6_rcv_saddr", 16), info.local_ip);
        copy_bytes(common.bytes("skc_v6_daddr", 16), info.remote_ip);
    } else {
        copy_bytes(common.bytes("skc_rcv_saddr", 4), info.local_ip);
        copy_bytes(common.bytes("skc_daddr", 4), info.remote_ip);
    }
    // Mini-sockets end after their sock_common: only full sockets have an
    // owner and an inode.
    if (proto == SocketInfo::Proto::UDP || (info.state != kStateTimeWait && info.state != kStateNewSynRecv)) {
        const KernelObject sock(view, "sock", sock_va);
        info.uid = sock.u32("sk_uid").value_or(0);
        info.ino = socket_inode_number(view, sock);
    }
    return info;
}

// A chain link can only name kernel memory (the upper canonical half).
bool kernel_address(std::uint64_t va)
{
    return (va >> 47) == 0x1ffff;
}

// The state of one table's walk shared by all its chains: the list it
// fills, its cap, and the sockets already recorded (by address).
struct TableWalk {
    SocketList& list;
    SocketSource& source;
    std::size_t cap;
    std::unordered_set<std::uint64_t> recorded{};
};

// Walks one chain of sockets from its first node. `nulls`: the chain ends
// in an odd marker (hlist_nulls) as well as in NULL. A chain that reaches a
// socket already recorded (from another bucket or earlier in the table)
// ends there: the rest was walked from that socket before.
void walk_socket_chain(const KernelView& view, std::uint64_t first, std::uint64_t node_offset, bool nulls,
                       SocketInfo::Proto proto, TableWalk& walk)
{
    if (first == 0 || (nulls && (first & 1) != 0))
        return;
    auto read_next = [&](std::uint64_t node) -> std::optional<std::uint64_t> {
        const std::optional<std::uint64_t> next = kva_read_u64(view, node);
        if (next && nulls && (*next & 1) != 0)
            return std::uint64_t{0};
        return next;
    };
    SocketSource& source = walk.source;
    bool cut = false;
    WalkOptions options;
    options.cap = kMaxChainNodes;
    const WalkResult result = walk_chain(
        first, read_next,
        [&](std::uint64_t node) {
            if (walk.list.sockets.size() >= walk.cap) {
                source.capped = true;
                return WalkStep::Stop;
            }
            if (!kernel_address(node) || node <= node_offset) {
                cut = true;
                return WalkStep::Stop;
            }
            const std::uint64_t sock_va = node - node_offset;
            if (walk.recorded.count(sock_va) != 0) {
                ++source.repeated;
                return WalkStep::Stop;
            }
            const std::optional<SocketInfo> info = read_socket(view, sock_va, proto);
            if (!info) {
                cut = true;
                return WalkStep::Stop;
            }
            if (info->family != kFamilyInet && info->family != kFamilyInet6) {
                // Not a socket: neither it nor the link it holds is believed.
                ++source.rejected;
                return WalkStep::Stop;
            }
            walk.recorded.insert(sock_va);
            walk.list.sockets.push_back(*info);
            return WalkStep::Continue;
        },
        options);
    if (cut || result.end == WalkEnd::Revisited || result.end == WalkEnd::Unreadable || result.end == WalkEnd::Cap)
        ++source.cut_chains;
}

// Hands `visit` the first pointer of each of `count` buckets of `stride`
// bytes at `base` (chain head at `head_offset` inside a bucket), reading the
// array in pieces; a bucket whose head cannot be read is counted and left
// out. `visit` returns false to end the walk.
template <typename Visit>
void for_each_bucket(const KernelView& view, std::uint64_t base, std::uint64_t count, std::uint64_t stride,
                     std::uint64_t head_offset, SocketSource& source, Visit&& visit)
{
    std::vector<std::uint8_t> piece;
    for (std::uint64_t start = 0; start < count; start += kBucketsPerRead) {
        const std::uint64_t n = std::min(kBucketsPerRead, count - start);
        piece.assign(n * stride, 0);
        const bool whole = kva_read(view, base + start * stride, piece.data(), piece.size());
        // A piece that fails is tried bucket by bucket (part of it may lie
        // on a readable page), but a run of failures gives the piece up.
        std::uint64_t failures_in_a_row = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t first = 0;
            if (whole) {
                std::memcpy(&first, piece.data() + i * stride + head_offset, 8);
            } else {
                const std::optional<std::uint64_t> read =
                    kva_read_u64(view, base + (start + i) * stride + head_offset);
                if (!read) {
                    ++source.unreadable_buckets;
                    if (++failures_in_a_row == kGiveUpAfter) {
                        source.unreadable_buckets += n - i - 1;
                        break;
                    }
                    continue;
                }
                failures_in_a_row = 0;
                first = *read;
            }
            if (!visit(first))
                return;
        }
    }
}

void add_problem(SocketSource& source, const std::string& text)
{
    if (!source.problem.empty())
        source.problem += "; ";
    source.problem += text;
}

// Why a bucket array cannot be walked as the ISF and the table describe it;
// empty when it can. Each bucket is read `stride` bytes apart and its head,
// 8 bytes at `head_offset`, taken from inside those bytes; a kernel hash
// mask is always a power of two less one.
std::string bucket_array_fault(std::string_view type, std::uint64_t stride, std::uint64_t head_offset,
                               std::uint64_t mask, std::uint64_t max_mask, const char* what)
{
    if (stride < head_offset + 8 || stride > kMaxBucketSize)
        return fmt::format("ISF type {} has size {}, which cannot hold its list head at offset {}", type, stride,
                           head_offset);
    if (mask > max_mask || (mask & (mask + 1)) != 0)
        return fmt::format("{} hash mask {:#x} is implausible", what, mask);
    return {};
}

// Adds what cut the walk to the table's problem text.
void note_damage(SocketSource& source, const char* label)
{
    if (source.repeated != 0)
        add_problem(source, fmt::format("{} links to {} sockets already recorded (each counted once)",
                                        source.repeated, label));
    if (source.rejected != 0)
        add_problem(source, fmt::format("{} {} records of no IPv4/IPv6 family left out", source.rejected, label));
    if (source.cut_chains != 0)
        add_problem(source, fmt::format("{} {} chains cut (loop, bad or unreadable link, or node cap)",
                                        source.cut_chains, label));
}

// The members every socket record needs; empty when the ISF has them all.
std::string missing_socket_members(const KernelView& view)
{
    return missing_members(view, {{"sock_common", "skc_family"},
                                  {"sock_common", "skc_state"},
                                  {"sock_common", "skc_num"},
                                  {"sock_common", "skc_dport"},
                                  {"sock_common", "skc_rcv_saddr"},
                                  {"sock_common", "skc_daddr"},
                                  {"sock_common", "skc_v6_rcv_saddr"},
                                  {"sock_common", "skc_v6_daddr"}});
}

} // namespace

std::uint64_t socket_inode_number(const KernelView& view, const KernelObject& sock)
{
    const KRead<std::uint64_t> socket = sock.pointer("sk_socket");
    if (!socket || *socket == 0)
        return 0;
    const KRead<KernelObject> alloc = container_of(view, *socket, "socket_alloc", "socket");
    if (!alloc)
        return 0;
    const KRead<KernelObject> inode = alloc->embedded("vfs_inode", "inode");
    if (!inode)
        return 0;
    return inode->u64("i_ino").value_or(0);
}

SocketList enumerate_tcp_sockets(const KernelView& view)
{
    SocketList list;
    SocketSource& source = list.tcp;
    const KRead<std::uint64_t> hashinfo = symbol_address(view, "tcp_hashinfo");
    if (!hashinfo) {
        source.problem = "ISF lacks tcp_hashinfo";
        log::warn("netstat: ISF lacks tcp_hashinfo");
        return list;
    }
    std::string missing = missing_socket_members(view);
    const std::string more = missing_members(view, {{"inet_hashinfo", "ehash"},
                                                   {"inet_hashinfo", "ehash_mask"},
                                                   {"inet_hashinfo", "lhash2"},
                                                   {"inet_hashinfo", "lhash2_mask"},
                                                   {"inet_ehash_bucket", "chain"},
                                                   {"inet_listen_hashbucket", "nulls_head"},
                                                   {"sock_common", "skc_nulls_node"}});
    if (!more.empty())
        missing += (missing.empty() ? "" : ", ") + more;
    if (!missing.empty()) {
        source.problem = "ISF lacks " + missing;
        log::warn("netstat: TCP table not walked: ISF lacks {}", missing);
        return list;
    }
    const KernelObject info(view, "inet_hashinfo", *hashinfo);
    const KRead<std::uint64_t> ehash = info.pointer("ehash");
    const KRead<std::uint32_t> ehash_mask = info.u32("ehash_mask");
    const KRead<std::uint64_t> lhash2 = info.pointer("lhash2");
    const KRead<std::uint32_t> lhash2_mask = info.u32("lhash2_mask");
    if (!ehash || !ehash_mask || !lhash2 || !lhash2_mask) {
        source.problem = fmt::format("cannot read tcp_hashinfo at {:#x}", *hashinfo);
        log::warn("netstat: {}", source.problem);
        return list;
    }
    log::info("tcp_hashinfo: ehash={:#x} mask={:#x} lhash2={:#x} mask={:#x}", *ehash, *ehash_mask, *lhash2,
              *lhash2_mask);
    const std::uint64_t node_offset = *KernelObject(view, "sock_common", 0).offset("skc_nulls_node");
    const KernelObject ebucket(view, "inet_ehash_bucket", 0);
    const KernelObject lbucket(view, "inet_listen_hashbucket", 0);

    TableWalk walk{list, source, kMaxTcpSockets};
    auto walk_table = [&](std::uint64_t base, std::uint64_t mask, std::uint64_t max_mask, const KernelObject& bucket,
                          std::string_view head, const char* what) {
        if (base == 0) {
            add_problem(source, fmt::format("{} hash pointer is NULL", what));
            return;
        }
        const std::uint64_t stride = bucket.layout()->size();
        const std::uint64_t head_offset = *bucket.offset(head);
        if (const std::string fault = bucket_array_fault(bucket.type(), stride, head_offset, mask, max_mask, what);
            !fault.empty()) {
            add_problem(source, fault);
            log::warn("netstat: {} hash not walked: {}", what, fault);
            return;
        }
        source.walked = true;
        for_each_bucket(view, base, mask + 1, stride, head_offset, source, [&](std::uint64_t first) {
            if (list.sockets.size() >= kMaxTcpSockets) {
                source.capped = true;
                return false;
            }
            walk_socket_chain(view, first, node_offset, true, SocketInfo::Proto::TCP, walk);
            return true;
        });
    };
    walk_table(*ehash, *ehash_mask, kMaxEhashMask, ebucket, "chain", "established");
    walk_table(*lhash2, *lhash2_mask, kMaxSmallMask, lbucket, "nulls_head", "listening");
    if (source.unreadable_buckets != 0)
        add_problem(source, fmt::format("{} TCP buckets unreadable", source.unreadable_buckets));
    note_damage(source, "TCP");
    log::info("netstat: enumerated {} TCP sockets", list.sockets.size());
    return list;
}

SocketList enumerate_udp_sockets(const KernelView& view)
{
    SocketList list;
    SocketSource& source = list.udp;
    const KRead<std::uint64_t> table = symbol_address(view, "udp_table");
    if (!table) {
        source.problem = "ISF lacks udp_table";
        log::warn("netstat: ISF lacks udp_table");
        return list;
    }
    std::string missing = missing_socket_members(view);
    const std::string more = missing_members(
        view, {{"udp_table", "hash"}, {"udp_table", "mask"}, {"udp_hslot", "head"}, {"sock_common", "skc_node"}});
    if (!more.empty())
        missing += (missing.empty() ? "" : ", ") + more;
    if (!missing.empty()) {
        source.problem = "ISF lacks " + missing;
        log::warn("netstat: UDP table not walked: ISF lacks {}", missing);
        return list;
    }
    const KernelObject udp(view, "udp_table", *table);
    const KRead<std::uint64_t> hash = udp.pointer("hash");
    const KRead<std::uint32_t> mask = udp.u32("mask");
    if (!hash || !mask) {
        source.problem = fmt::format("cannot read udp_table at {:#x}", *table);
        log::warn("netstat: {}", source.problem);
        return list;
    }
    log::info("udp_table: hash={:#x} mask={:#x}", *hash, *mask);
    const std::uint64_t node_offset = *KernelObject(view, "sock_common", 0).offset("skc_node");
    const KernelObject slot(view, "udp_hslot", 0);
    const std::uint64_t stride = slot.layout()->size();
    const std::uint64_t head_offset = *slot.offset("head");
    if (*hash == 0) {
        source.problem = "udp_table.hash is NULL";
    } else if (std::string fault = bucket_array_fault("udp_hslot", stride, head_offset, *mask, kMaxSmallMask, "udp_table");
               !fault.empty()) {
        source.problem = std::move(fault);
        log::warn("netstat: UDP table not walked: {}", source.problem);
    } else {
        source.walked = true;
        TableWalk walk{list, source, kMaxUdpSockets};
        for_each_bucket(view, *hash, std::uint64_t{*mask} + 1, stride, head_offset, source,
                        [&](std::uint64_t first) {
                            if (list.sockets.size() >= kMaxUdpSockets) {
                                source.capped = true;
                                return false;
                            }
                            walk_socket_chain(view, first, node_offset, false, SocketInfo::Proto::UDP, walk);
                            return true;
                        });
        if (source.unreadable_buckets != 0)
            add_problem(source, fmt::format("{} UDP slots unreadable", source.unreadable_buckets));
        note_damage(source, "UDP");
    }
    log::info("netstat: enumerated {} UDP sockets", list.sockets.size());
    return list;
}

SocketList enumerate_all_sockets(const KernelView& view)
{
    SocketList all = enumerate_tcp_sockets(view);
    SocketList udp = enumerate_udp_sockets(view);
    std::stable_partition(all.sockets.begin(), all.sockets.end(),
                          [](const SocketInfo& s) { return s.state == 10; });
    all.sockets.insert(all.sockets.end(), udp.sockets.begin(), udp.sockets.end());
    all.udp = std::move(udp.udp);
    return all;
}

bool socket_table_complete(const SocketSource& source)
{
    return source.walked && source.problem.empty() && !source.capped;
}

std::string socket_table_gap(const SocketSource& source)
{
    if (!source.walked)
        return fmt::format("not walked: {}", source.problem.empty() ? "unknown reason" : source.problem);
    std::string gap = source.problem;
    if (source.capped)
        gap += fmt::format("{}record cap reached", gap.empty() ? "" : "; ");
    return gap;
}

SocketIndex::SocketIndex(SocketList list) : list_(std::move(list))
{
    by_va_.reserve(list_.sockets.size());
    for (std::size_t i = 0; i < list_.sockets.size(); ++i)
        by_va_.emplace(list_.sockets[i].sock_va, i); // keeps the first of duplicates
}

const SocketInfo* SocketIndex::find(std::uint64_t sock_va) const
{
    if (sock_va == 0)
        return nullptr;
    const auto it = by_va_.find(sock_va);
    return it == by_va_.end() ? nullptr : &list_.sockets[it->second];
}

SocketIndex build_socket_index(const KernelView& view)
{
    return SocketIndex(enumerate_all_sockets(view));
}

std::shared_ptr<const SocketIndex> socket_index(const KernelView& view)
{
    return shared_or_built<SocketIndex>(view.shared, [&] { return build_socket_index(view); });
}

const char* tcp_state_name(unsigned state)
{
    static constexpr const char* kNames[] = {"UNKNOWN",  "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1",
                                             "FIN_WAIT2", "TIME_WAIT",  "CLOSE",      "CLOSE_WAIT", "LAST_ACK",
                                             "LISTEN",   "CLOSING",     "NEW_SYN_RECV"};
    return state < std::size(kNames) ? kNames[state] : "?";
}

std::string format_endpoint(std::uint16_t family, const std::array<std::uint8_t, 16>& ip, std::uint16_t port)
{
    if (family == 10) {
        std::string text = "[";
        for (int g = 0; g < 8; ++g) {
            if (g != 0)
                text += ':';
            text += fmt::format("{:02x}{:02x}", ip[2 * g], ip[2 * g + 1]);
        }
        return fmt::format("{}]:{}", text, port);
    }
    return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

const char* socket_proto_name(SocketInfo::Proto proto)
{
    return proto == SocketInfo::Proto::UDP ? "UDP" : "TCP";
}

} // namespace orvik::linux
