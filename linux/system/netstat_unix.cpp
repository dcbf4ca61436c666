// Kernels with a per-namespace UNIX table keep init_net.unx.table.buckets,
// an array of UNIX_HASH_SIZE (2 * 256) hlist heads; older kernels keep the
// global array unix_socket_table, whose length the ISF states. Sockets are
// chained through sock_common.skc_node. A socket's address (struct
// unix_address at unix_sock.addr) holds `len` bytes of sockaddr_un: the
// 2-byte family, then the path (an abstract name starts with a NUL).

#include "linux/system/netstat_unix.hpp"

#include "base/list_walk.hpp"
#include "base/shown_name.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <charconv>

namespace orvik::linux {

namespace {

// Buckets of the per-namespace table (UNIX_HASH_SIZE).
constexpr std::uint64_t kPerNetBuckets = 512;
constexpr std::uint64_t kMaxBuckets = 1U << 16;
constexpr std::uint64_t kSunPathMax = 108;
constexpr unsigned kStateEstablished = 1;
constexpr unsigned kStateListen = 10;
constexpr std::uint16_t kFamilyUnix = 1;

// Bucket array and count of the UNIX socket table; count 0 with a problem.
struct TableLocation {
    std::uint64_t buckets = 0;
    std::uint64_t count = 0;
    std::string problem;
};

TableLocation locate_table(const KernelView& view)
{
    TableLocation where;
    if (const SymbolInfo* global = view.symbols->find_symbol("unix_socket_table")) {
        const std::string& type = global->type;
        const std::size_t open = type.rfind('[');
        std::uint64_t count = 0;
        if (open != std::string::npos && !type.empty() && type.back() == ']')
            std::from_chars(type.data() + open + 1, type.data() + type.size() - 1, count);
        if (count == 0 || count > kMaxBuckets) {
            where.problem = fmt::format("unix_socket_table has an unusable type '{}'", type);
            return where;
        }
        where.buckets = symbol_address(view, "unix_socket_table").value_or(0);
        where.count = count;
        return where;
    }
    const KRead<std::uint64_t> init_net = symbol_address(view, "init_net");
    if (!init_net) {
        where.problem = "ISF lacks init_net and unix_socket_table";
        return where;
    }
    const std::string missing = missing_members(view, {{"net", "unx"}, {"netns_unix", "table"}, {"unix_table", "buckets"}});
    if (!missing.empty()) {
        where.problem = "ISF lacks " + missing;
        return where;
    }
    const KRead<KernelObject> unx = KernelObject(view, "net", *init_net).embedded("unx", "netns_unix");
    const KRead<KernelObject> table = unx->embedded("table", "unix_table");
    const KRead<std::uint64_t> buckets = table->pointer("buckets");
    if (!buckets || *buckets == 0) {
        where.problem = "init_net.unx.table.buckets is unreadable or NULL";
        return where;
    }
    where.buckets = *buckets;
    where.count = kPerNetBuckets;
    return where;
}

// The bound address: path, "@abstract" or empty.
std::string unix_address_text(const KernelView& view, std::uint64_t sock_va)
{
    const KernelObject usock(view, "unix_sock", sock_va);
    const KRead<KernelObject> addr = usock.deref("addr", "unix_address");
    if (!addr)
        return {};
    const std::int32_t len = addr->i32("len").value_or(0);
    const KRead<std::uint64_t> name = addr->member_address("name");
    if (!name || len <= 2)
        return {};
    const std::uint64_t path_len = std::min<std::uint64_t>(static_cast<std::uint64_t>(len) - 2, kSunPathMax);
    std::string raw(path_len, '\0');
    if (!kva_read(view, *name + 2, raw.data(), path_len))
        return {};
    // The name is whatever the process bound: shown, never obeyed. An
    // abstract name may hold NULs, which show as "\x00".
    if (raw[0] == '\0')
        return "@" + shown_name(std::string_view(raw).substr(1));
    return shown_name(raw.substr(0, raw.find('\0')));
}

} // namespace

std::string describe_unix_address(const KernelView& view, std::uint64_t sock_va)
{
    const std::string text = unix_address_text(view, sock_va);
    if (text.empty() || text == "@")
        return "socket:UNIX (no path)";
    if (text[0] == '@')
        return "socket:UNIX abstract=" + text;
    return "socket:UNIX path=" + text;
}

UnixSocketList enumerate_unix_sockets(const KernelView& view)
{
    UnixSocketList list;
    const std::string missing = missing_members(view, {{"sock_common", "skc_node"},
                                                      {"sock_common", "skc_family"},
                                                      {"sock_common", "skc_state"},
                                                      {"sock", "sk_type"},
                                                      {"sock", "sk_socket"},
                                                      {"unix_sock", "addr"},
                                                      {"unix_sock", "peer"},
                                                      {"unix_address", "len"},
                                                      {"unix_address", "name"}});
    if (!missing.empty()) {
        list.problem = "ISF lacks " + missing;
        return list;
    }
    const TableLocation table = locate_table(view);
    if (table.count == 0) {
        list.problem = table.problem;
        return list;
    }
    std::vector<std::uint64_t> heads(table.count, 0);
    if (!kva_read(view, table.buckets, heads.data(), heads.size() * 8)) {
        list.problem = fmt::format("cannot read the UNIX socket table at {:#x}", table.buckets);
        return list;
    }
    list.walked = true;
    const std::uint64_t node_offset = *KernelObject(view, "sock_common", 0).offset("skc_node");
    WalkOptions options;
    options.cap = kMaxUnixSockets;
    std::uint64_t cut_chains = 0;
    for (std::uint64_t first : heads) {
        bool cut = false;
        const WalkResult walked = walk_chain(
            first, [&](std::uint64_t n) { return kva_read_u64(view, n); },
            [&](std::uint64_t node) {
                if (list.sockets.size() >= kMaxUnixSockets) {
                    list.problem = fmt::format("UNIX socket list cut at {} entries", kMaxUnixSockets);
                    return WalkStep::Stop;
                }
                // A link to what is no readable UNIX socket ends the chain:
                // no socket is made up from it.
                const std::uint16_t family =
                    node <= node_offset
                        ? 0
                        : KernelObject(view, "sock_common", node - node_offset).u16("skc_family").value_or(0);
                if (family != kFamilyUnix) {
                    cut = true;
                    return WalkStep::Stop;
                }
                UnixSocket s;
                s.sock_va = node - node_offset;
                const KernelObject sock(view, "sock", s.sock_va);
                s.type = sock.u16("sk_type").value_or(0);
                const std::uint8_t sk_state = KernelObject(view, "sock_common", s.sock_va).u8("skc_state").value_or(0);
                s.listening = sk_state == kStateListen;
                s.ino = socket_inode_number(view, sock);
                const bool attached = sock.pointer("sk_socket").value_or(0) != 0;
                const bool established = sk_state == kStateEstablished;
                s.state = attached ? (established ? 3 : 1) : (established ? 2 : 4);
                const std::uint64_t peer = KernelObject(view, "unix_sock", s.sock_va).pointer("peer").value_or(0);
                if (peer != 0)
                    s.peer_ino = socket_inode_number(view, KernelObject(view, "sock", peer));
                s.path = unix_address_text(view, s.sock_va);
                list.sockets.push_back(std::move(s));
                return WalkStep::Continue;
            },
            options);
        if (cut || walked.end == WalkEnd::Unreadable || walked.end == WalkEnd::Revisited ||
            walked.end == WalkEnd::Cap)
            ++cut_chains;
        if (list.sockets.size() >= kMaxUnixSockets)
            break;
    }
    if (cut_chains != 0 && list.problem.empty())
        list.problem = fmt::format("{} bucket chain(s) cut by a link to no readable UNIX socket, a loop or the cap: "
                                   "the sockets after each cut are not listed",
                                   cut_chains);
    return list;
}

} // namespace orvik::linux
