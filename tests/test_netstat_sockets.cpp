// The socket-table walk over a hand-made kernel: nulls-terminated TCP
// chains, the listening hash, UDP slots, mini-sockets, damaged chains, and
// what the reports say when a table could not be walked.

#include "linux/system/netstat_fd_socket.hpp"
#include "linux/system/netstat_socket_reports.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticKernel;

constexpr std::uint64_t kNullsEnd = 0x1; // an odd nulls marker

// A kernel with a TCP established hash of 4 buckets, a listening hash of
// 2 and a UDP table of 2 slots, all empty.
struct SocketKernel {
    SocketKernel()
    {
        auto& isf = k_.isf();
        isf.set_type("sock_common", 136);
        isf.set_field("sock_common", "skc_daddr", 0);
        isf.set_field("sock_common", "skc_rcv_saddr", 4);
        isf.set_field("sock_common", "skc_dport", 12);
        isf.set_field("sock_common", "skc_num", 14);
        isf.set_field("sock_common", "skc_family", 16);
        isf.set_field("sock_common", "skc_state", 18);
        isf.set_field("sock_common", "skc_v6_daddr", 56);
        isf.set_field("sock_common", "skc_v6_rcv_saddr", 72);
        isf.set_field("sock_common", "skc_nulls_node", 104);
        isf.set_field("sock_common", "skc_node", 104);
        isf.set_type("sock", 768);
        isf.set_field("sock", "sk_uid", 400);
        isf.set_field("sock", "sk_socket", 408);
        isf.set_field("sock", "sk_protocol", 416);
        isf.set_type("inet_hashinfo", 80);
        isf.set_field("inet_hashinfo", "ehash", 0);
        isf.set_field("inet_hashinfo", "ehash_mask", 16);
        isf.set_field("inet_hashinfo", "lhash2_mask", 60);
        isf.set_field("inet_hashinfo", "lhash2", 64);
        isf.set_type("inet_ehash_bucket", 8);
        isf.set_field("inet_ehash_bucket", "chain", 0);
        isf.set_type("inet_listen_hashbucket", 16);
        isf.set_field("inet_listen_hashbucket", "nulls_head", 8);
        isf.set_type("udp_table", 24);
        isf.set_field("udp_table", "hash", 0);
        isf.set_field("udp_table", "mask", 16);
        isf.set_type("udp_hslot", 16);
        isf.set_field("udp_hslot", "head", 0);
        isf.set_type("socket_alloc", 768);
        isf.set_field("socket_alloc", "socket", 0);
        isf.set_field("socket_alloc", "vfs_inode", 128);
        isf.set_type("socket", 128);
        isf.set_field("socket", "sk", 24);
        isf.set_type("inode", 600);
        isf.set_field("inode", "i_mode", 0);
        isf.set_field("inode", "i_ino", 64);
        tcp_ = k_.add_image_symbol("tcp_hashinfo", 80);
        udp_ = k_.add_image_symbol("udp_table", 24);
        ehash_ = k_.alloc(8 * 4);
        lhash_ = k_.alloc(16 * 2);
        slots_ = k_.alloc(16 * 2);
        k_.write_u64(tcp_ + 0, ehash_);
        k_.write_u32(tcp_ + 16, 3);
        k_.write_u64(tcp_ + 64, lhash_);
        k_.write_u32(tcp_ + 60, 1);
        k_.write_u64(udp_ + 0, slots_);
        k_.write_u32(udp_ + 16, 1);
        for (int i = 0; i < 4; ++i)
            k_.write_u64(ehash_ + 8 * i, kNullsEnd + 2 * i);
        for (int i = 0; i < 2; ++i)
            k_.write_u64(lhash_ + 16 * i + 8, kNullsEnd);
    }

    // A socket (IPv4 unless `v6`); its node's next is `next`. A full
    // socket gets a socket_alloc with inode number `ino` and uid `uid`.
    std::uint64_t add_sock(std::uint8_t state, std::uint16_t local_port, std::uint16_t remote_port,
                           std::uint64_t next, bool v6 = false, std::uint64_t ino = 0, std::uint32_t uid = 0)
    {
        const std::uint64_t sk = k_.alloc(768);
        const std::uint16_t family = v6 ? 10 : 2;
        const std::uint16_t dport = static_cast<std::uint16_t>((remote_port >> 8) | (remote_port << 8));
        k_.write(sk + 16, &family, 2);
        k_.write(sk + 18, &state, 1);
        k_.write(sk + 14, &local_port, 2);
        k_.write(sk + 12, &dport, 2);
        const std::uint8_t local4[4] = {127, 0, 0, 1};
        const std::uint8_t remote4[4] = {10, 0, 0, 9};
        k_.write(sk + 4, local4, 4);
        k_.write(sk + 0, remote4, 4);
        if (v6) {
            std::uint8_t loop6[16] = {};
            loop6[15] = 1;
            k_.write(sk + 72, loop6, 16);
        }
        k_.write_u64(sk + 104, next);
        if (ino != 0) {
            const std::uint64_t alloc = k_.alloc(768);
            k_.write_u64(alloc + 24, sk);
            k_.write_u64(alloc + 128 + 64, ino);
            k_.write_u64(sk + 408, alloc);
            k_.write_u32(sk + 400, uid);
            const std::uint16_t mode = 0xC1FF;
            k_.write(alloc + 128, &mode, 2);
            inode_of_[sk] = alloc + 128;
        }
        return sk;
    }
    static std::uint64_t node(std::uint64_t sk) { return sk + 104; }

    KernelView view()
    {
        engine_ = k_.make_engine();
        return engine_->view();
    }

    SyntheticKernel k_;
    std::uint64_t tcp_ = 0, udp_ = 0, ehash_ = 0, lhash_ = 0, slots_ = 0;
    std::map<std::uint64_t, std::uint64_t> inode_of_;
    std::unique_ptr<orvik::Engine> engine_;
};

class SocketTables : public ::testing::Test, public SocketKernel {};

TEST_F(SocketTables, WalksEveryTableAndIndexesBySockAddress)
{
    // Bucket 1: an established socket, then a TIME_WAIT mini-socket.
    const std::uint64_t tw = add_sock(6, 8080, 56802, kNullsEnd);
    const std::uint64_t est = add_sock(1, 5433, 54664, node(tw), false, 10811, 1001);
    k_.write_u64(ehash_ + 8, node(est));
    // Bucket 3: an IPv6 socket ending in a nulls marker.
    const std::uint64_t v6 = add_sock(1, 8443, 33176, kNullsEnd, true, 10819);
    k_.write_u64(ehash_ + 24, node(v6));
    // Listening bucket 1, found after the established ones.
    const std::uint64_t listener = add_sock(10, 22, 0, kNullsEnd, false, 500);
    k_.write_u64(lhash_ + 16 + 8, node(listener));
    // UDP slot 0, NULL-terminated.
    const std::uint64_t udp = add_sock(7, 53, 0, 0, false, 600);
    k_.write_u64(slots_, node(udp));

    const KernelView v = view();
    const SocketList tcp = enumerate_tcp_sockets(v);
    ASSERT_EQ(tcp.sockets.size(), 4U);
    EXPECT_TRUE(tcp.tcp.walked);
    EXPECT_EQ(tcp.tcp.problem, "");
    EXPECT_EQ(tcp.sockets[0].sock_va, est);
    EXPECT_EQ(tcp.sockets[0].ino, 10811U);
    EXPECT_EQ(tcp.sockets[0].uid, 1001U);
    EXPECT_EQ(tcp.sockets[1].sock_va, tw);
    EXPECT_EQ(tcp.sockets[1].ino, 0U); // a mini-socket has no inode
    EXPECT_EQ(format_endpoint(2, tcp.sockets[0].local_ip, tcp.sockets[0].local_port), "127.0.0.1:5433");
    EXPECT_EQ(format_endpoint(2, tcp.sockets[0].remote_ip, tcp.sockets[0].remote_port), "10.0.0.9:54664");
    EXPECT_EQ(format_endpoint(10, tcp.sockets[2].local_ip, tcp.sockets[2].local_port),
              "[0000:0000:0000:0000:0000:0000:0000:0001]:8443");
    // A family-10 record carries the IPv6 bytes, not the IPv4 ones.
    EXPECT_EQ(tcp.sockets[2].remote_ip, (std::array<std::uint8_t, 16>{}));

    const SocketIndex index = build_socket_index(v);
    ASSERT_EQ(index.sockets().size(), 5U);
    EXPECT_EQ(index.sockets()[0].sock_va, listener); // listeners first
    EXPECT_EQ(index.sockets()[4].proto, SocketInfo::Proto::UDP);
    EXPECT_EQ(find_socket(index, udp), &index.sockets()[4]);
    EXPECT_EQ(find_socket(index, 0), nullptr);
    EXPECT_EQ(find_socket(index, udp + 8), nullptr);

    // Open-file texts through the index.
    EXPECT_TRUE(is_socket_inode(v, inode_of_[est]));
    EXPECT_EQ(describe_socket_for_fd(v, inode_of_[est], index), "socket:TCP 127.0.0.1:5433 -> 10.0.0.9:54664 ESTABLISHED");
    EXPECT_EQ(describe_socket_for_fd(v, inode_of_[udp], index), "socket:UDP 127.0.0.1:53 -> 10.0.0.9:0 CLOSE");

    const std::string listening = render_listening(index);
    EXPECT_NE(listening.find("# 1 TCP LISTEN sockets + 1 UDP-bound sockets."), std::string::npos) << listening;
    EXPECT_NE(listening.find("127.0.0.1:22"), std::string::npos);
    EXPECT_EQ(listening.find("passive"), std::string::npos);
}

TEST_F(SocketTables, DamagedChainsEndWithoutLoopingOrInventingRecords)
{
    // A two-node loop (a -> b -> a) is cut at the revisit.
    const std::uint64_t b = add_sock(1, 2, 2, 0);
    const std::uint64_t a = add_sock(1, 1, 1, node(b));
    k_.write_u64(node(b), node(a));
    k_.write_u64(ehash_, node(a));
    // An unreadable next pointer ends the chain after its node.
    const std::uint64_t c = add_sock(1, 3, 3, 0x00007fff00000000ULL);
    k_.write_u64(ehash_ + 8, node(c));
    // A first pointer that is a nulls marker with another bucket number.
    k_.write_u64(ehash_ + 16, 0x7);
    // A node that points to itself is recorded once.
    const std::uint64_t d = add_sock(1, 4, 4, 0);
    k_.write_u64(node(d), node(d));
    k_.write_u64(ehash_ + 24, node(d));
    const SocketList tcp = enumerate_tcp_sockets(view());
    ASSERT_EQ(tcp.sockets.size(), 4U);
    EXPECT_EQ(tcp.sockets[0].local_port, 1);
    EXPECT_EQ(tcp.sockets[1].local_port, 2);
    EXPECT_EQ(tcp.sockets[2].local_port, 3);
    EXPECT_EQ(tcp.sockets[3].local_port, 4);
    // Three chains were cut: the walk is partial, not complete.
    EXPECT_EQ(tcp.tcp.cut_chains, 3U);
    EXPECT_FALSE(socket_table_complete(tcp.tcp));
    EXPECT_NE(socket_table_gap(tcp.tcp).find("3 TCP chains cut"), std::string::npos) << tcp.tcp.problem;
}

// Tables damaged so that a plain walk would repeat or invent sockets: each
// socket is counted once, records that are no IPv4/IPv6 socket are left
// out, and the walk says it is partial wherever its counts are shown.
TEST_F(SocketTables, DamagedTablesNeitherRepeatNorInventSockets)
{
    struct Case {
        const char* name;
        std::function<std::uint64_t(SocketKernel&)> damage; // returns the one real socket (or 0)
        std::size_t tcp, udp;                               // records expected
        const char* gap;                                    // part of the partial reason
        bool udp_damaged;
    };
    const std::vector<Case> cases = {
        {"every established bucket points at one socket",
         [](SocketKernel& t) {
             const std::uint64_t sk = t.add_sock(1, 443, 5000, kNullsEnd);
             for (int i = 0; i < 4; ++i)
                 t.k_.write_u64(t.ehash_ + 8 * i, node(sk));
             return sk;
         },
         1, 0, "3 links to TCP sockets already recorded", false},
        {"a socket in both the established and the listening hash",
         [](SocketKernel& t) {
             const std::uint64_t sk = t.add_sock(10, 22, 0, kNullsEnd);
             t.k_.write_u64(t.ehash_, node(sk));
             t.k_.write_u64(t.lhash_ + 8, node(sk));
             return sk;
         },
         1, 0, "1 links to TCP sockets already recorded", false},
        {"a UDP slot pointing at itself",
         [](SocketKernel& t) {
             t.k_.write_u64(t.slots_, t.slots_);
             return std::uint64_t{0};
         },
         0, 0, "1 UDP records of no IPv4/IPv6 family left out", true},
        {"a socket of family 1 in a UDP slot",
         [](SocketKernel& t) {
             const std::uint64_t sk = t.add_sock(7, 53, 0, 0);
             const std::uint16_t unix_family = 1;
             t.k_.write(sk + 16, &unix_family, 2);
             t.k_.write_u64(t.slots_ + 16, node(sk));
             return std::uint64_t{0};
         },
         0, 0, "1 UDP records of no IPv4/IPv6 family left out", true},
        {"a user-space pointer as a chain's first node",
         [](SocketKernel& t) {
             t.k_.write_u64(t.slots_, 0x0000000000601000ULL);
             return std::uint64_t{0};
         },
         0, 0, "1 UDP chains cut", true},
        {"an established mask that is no power of two less one",
         [](SocketKernel& t) {
             t.k_.write_u32(t.tcp_ + 16, 5);
             const std::uint64_t sk = t.add_sock(10, 22, 0, kNullsEnd);
             t.k_.write_u64(t.lhash_ + 8, node(sk));
             return sk;
         },
         1, 0, "established hash mask 0x5 is implausible", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketKernel fresh;
        const std::uint64_t real = c.damage(fresh);
        const SocketIndex index = build_socket_index(fresh.view());
        std::size_t tcp = 0, udp = 0;
        for (const SocketInfo& s : index.sockets())
            ++(s.proto == SocketInfo::Proto::TCP ? tcp : udp);
        EXPECT_EQ(tcp, c.tcp);
        EXPECT_EQ(udp, c.udp);
        if (real != 0) {
            ASSERT_FALSE(index.sockets().empty());
            EXPECT_EQ(index.sockets()[0].sock_va, real);
        }
        const SocketSource& damaged = c.udp_damaged ? index.list().udp : index.list().tcp;
        const SocketSource& intact = c.udp_damaged ? index.list().tcp : index.list().udp;
        EXPECT_TRUE(damaged.walked);
        EXPECT_FALSE(socket_table_complete(damaged));
        EXPECT_NE(socket_table_gap(damaged).find(c.gap), std::string::npos) << socket_table_gap(damaged);
        EXPECT_TRUE(socket_table_complete(intact)) << socket_table_gap(intact);
        // The reports say the table was walked in part.
        const char* label = c.udp_damaged ? "; UDP socket table partly walked: " : "; TCP socket table partly walked: ";
        const std::string table = c.udp_damaged ? render_proc_net_udp(index) : render_proc_net_tcp(index);
        EXPECT_NE(table.find(label), std::string::npos) << table;
        EXPECT_NE(render_netstat_summary(index).find(label), std::string::npos);
        EXPECT_EQ(render_listening(index).find("host is fully passive"), std::string::npos);
    }
}

// A bucket type from the ISF too small for the list head read in it (or
// absurdly large) leaves its table unwalked with the reason; nothing is
// read past the buckets.
TEST_F(SocketTables, BucketTypesTooSmallForTheirHeadAreRefused)
{
    struct Case {
        const char* type;
        std::uint64_t size;
        bool refused;
        bool udp;
    };
    const std::vector<Case> cases = {
        {"udp_hslot", 0, true, true},          {"udp_hslot", 4, true, true},
        {"udp_hslot", 8, false, true},         {"udp_hslot", 1ULL << 20, true, true},
        {"inet_listen_hashbucket", 8, true, false}, {"inet_listen_hashbucket", 12, true, false},
        {"inet_ehash_bucket", 0, true, false}, {"inet_ehash_bucket", 7, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} size {}", c.type, c.size));
        SocketKernel fresh;
        const std::uint64_t udp = fresh.add_sock(7, 53, 0, 0);
        fresh.k_.write_u64(fresh.slots_, node(udp));
        fresh.k_.isf().set_type(c.type, c.size);
        const SocketIndex index = build_socket_index(fresh.view());
        const SocketSource& source = c.udp ? index.list().udp : index.list().tcp;
        const bool named = source.problem.find(fmt::format("ISF type {} has size {}", c.type, c.size)) !=
                           std::string::npos;
        EXPECT_EQ(named, c.refused) << source.problem;
        EXPECT_EQ(socket_table_complete(source), !c.refused) << source.problem;
        if (c.udp) {
            EXPECT_EQ(source.walked, !c.refused);
        }
    }
}

TEST_F(SocketTables, ImplausibleOrMissingTablesAreNamedNotReportedEmpty)
{
    struct Case {
        const char* name;
        std::function<void(SocketKernel&)> damage;
        const char* tcp_problem; // part of the TCP problem text
        bool tcp_walked;
    };
    const std::vector<Case> cases = {
        {"no tcp_hashinfo", [](SocketKernel& t) { t.k_.isf().remove_symbol("tcp_hashinfo"); },
         "ISF lacks tcp_hashinfo", false},
        {"no nulls node member", [](SocketKernel& t) { t.k_.isf().remove_field("sock_common", "skc_nulls_node"); },
         "sock_common.skc_nulls_node", false},
        {"ehash mask 2^28", [](SocketKernel& t) { t.k_.write_u32(t.tcp_ + 16, 1U << 28); },
         "established hash mask 0x10000000 is implausible", true},
        {"ehash NULL", [](SocketKernel& t) { t.k_.write_u64(t.tcp_, 0); }, "established hash pointer is NULL", true},
        {"unreadable ehash", [](SocketKernel& t) { t.k_.write_u64(t.tcp_, 0xffffc90000100000ULL); },
         "4 TCP buckets unreadable", true},
    };
    for (const Case& c : cases) {
        SocketKernel fresh;
        const std::uint64_t listener = fresh.add_sock(10, 22, 0, kNullsEnd);
        fresh.k_.write_u64(fresh.lhash_ + 8, node(listener));
        c.damage(fresh);
        const KernelView v = fresh.view();
        const SocketIndex index = build_socket_index(v);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(index.list().tcp.walked, c.tcp_walked);
        EXPECT_NE(index.list().tcp.problem.find(c.tcp_problem), std::string::npos) << index.list().tcp.problem;
        EXPECT_TRUE(index.list().udp.walked); // UDP does not depend on TCP
        const std::string listening = render_listening(index);
        EXPECT_EQ(listening.find("host is fully passive"), std::string::npos) << listening;
        EXPECT_NE(listening.find("; TCP socket table"), std::string::npos) << listening;
        // The listening hash is still walked when only the established one is bad.
        EXPECT_EQ(index.sockets().size(), c.tcp_walked ? 1U : 0U);
    }
}

TEST_F(SocketTables, EmptyTablesThatWereWalkedSayHostIsPassive)
{
    const SocketIndex index = build_socket_index(view());
    EXPECT_TRUE(index.sockets().empty());
    EXPECT_NE(render_listening(index).find("(no listeners — host is fully passive)"), std::string::npos);
    EXPECT_EQ(render_proc_net_tcp(index),
              "# 0 TCP sockets\n"
              "# state         local                              remote                             family  sock_va\n"
              "#-------------+----------------------------------+----------------------------------+-------+----------\n");
}

TEST(SocketNames, StatesAndEndpoints)
{
    EXPECT_STREQ(tcp_state_name(10), "LISTEN");
    EXPECT_STREQ(tcp_state_name(12), "NEW_SYN_RECV");
    EXPECT_STREQ(tcp_state_name(13), "?");
    EXPECT_STREQ(tcp_state_name(0xffffffff), "?");
    EXPECT_EQ(format_endpoint(10, {}, 22), "[0000:0000:0000:0000:0000:0000:0000:0000]:22");
    EXPECT_EQ(format_endpoint(2, {}, 22), "0.0.0.0:22");
}

} // namespace
