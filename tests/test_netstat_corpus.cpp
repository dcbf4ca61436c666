// Network state of the real guest dumps against what the guests reported of
// themselves: /proc/net/{tcp,tcp6,udp,udp6,arp,route,unix}, `ip addr` and
// `ss`. Every expected value is read from the truth files.

#include "linux/system/netstat_arp.hpp"
#include "linux/system/netstat_interfaces.hpp"
#include "linux/system/netstat_netfilter.hpp"
#include "linux/system/netstat_routes.hpp"
#include "linux/system/netstat_socket_reports.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "linux/system/netstat_unix.hpp"
#include "linux/system/netstat_unix_owners.hpp"
#include "tests/support/corpus.hpp"
#include "vfs/engine.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvik::linux;
using tarvelin::test::corpus_isf;
using tarvelin::test::read_lines;

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// A /proc/net address "0100007F:1F90" (IPv4, host-order words) as our
// endpoint text.
std::string proc_endpoint(const std::string& field, bool v6)
{
    const std::size_t colon = field.find(':');
    const std::string hex = field.substr(0, colon);
    const unsigned port = std::stoul(field.substr(colon + 1), nullptr, 16);
    std::array<std::uint8_t, 16> ip{};
    // Each 32-bit word is printed as a host-order (little-endian) number.
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const std::uint32_t value = std::stoul(hex.substr(word * 8, 8), nullptr, 16);
        for (int b = 0; b < 4; ++b)
            ip[word * 4 + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
    return format_endpoint(v6 ? 10 : 2, ip, static_cast<std::uint16_t>(port));
}

struct TruthSocket {
    std::string local, remote;
    unsigned state = 0;
    std::uint32_t uid = 0;
    std::uint64_t ino = 0;
    auto tied() const { return std::tie(local, remote, state, uid, ino); }
    bool operator<(const TruthSocket& o) const { return tied() < o.tied(); }
    bool operator==(const TruthSocket& o) const { return tied() == o.tied(); }
};

std::set<TruthSocket> truth_sockets(const fs::path& truth, const std::string& name, bool v6)
{
    std::set<TruthSocket> out;
    const auto lines = read_lines(truth / "proc" / "net" / name);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto w = words(lines[i]);
        if (w.size() < 10)
            continue;
        TruthSocket s;
        s.local = proc_endpoint(w[1], v6);
        s.remote = proc_endpoint(w[2], v6);
        s.state = std::stoul(w[3], nullptr, 16);
        s.uid = std::stoul(w[7]);
        s.ino = std::stoull(w[9]);
        out.insert(s);
    }
    return out;
}

std::set<TruthSocket> our_sockets(const SocketIndex& index, SocketInfo::Proto proto, std::uint16_t family)
{
    std::set<TruthSocket> out;
    for (const SocketInfo& s : index.sockets()) {
        if (s.proto != proto || s.family != family)
            continue;
        out.insert({format_endpoint(s.family, s.local_ip, s.local_port),
                    format_endpoint(s.family, s.remote_ip, s.remote_port), s.state, s.uid, s.ino});
    }
    return out;
}

std::string full_ipv6(const std::string& compressed)
{
    in6_addr addr{};
    EXPECT_EQ(inet_pton(AF_INET6, compressed.c_str(), &addr), 1) << compressed;
    std::string text;
    for (int g = 0; g < 8; ++g)
        text += fmt::format("{}{:02x}{:02x}", g == 0 ? "" : ":", addr.s6_addr[2 * g], addr.s6_addr[2 * g + 1]);
    return text;
}

void PrintTo(const TruthSocket& s, std::ostream* out)
{
    *out << s.local << " " << s.remote << " st=" << s.state << " uid=" << s.uid << " ino=" << s.ino;
}

class NetstatCorpus : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        TARVELIN_REQUIRE_CORPUS();
        dir_ = tarvelin::test::corpus_dir()->parent_path() / GetParam();
        if (!fs::exists(dir_ / (GetParam() + ".raw")))
            GTEST_SKIP() << GetParam() << " not materialised";
        truth_ = dir_ / "truth";
        // One Engine per guest for the whole suite (and so one socket index).
        static std::map<std::string, std::unique_ptr<orvik::Engine>> engines;
        std::unique_ptr<orvik::Engine>& engine = engines[GetParam()];
        if (!engine) {
            orvik::Engine::Options options;
            options.dump = dir_ / (GetParam() + ".raw");
            options.symbols = corpus_isf();
            engine = orvik::Engine::create(options);
        }
        view_ = engine->view();
    }

    fs::path dir_, truth_;
    KernelView view_;
};

TEST_P(NetstatCorpus, SocketsEqualProcNet)
{
    const auto index = socket_index(view_);
    EXPECT_TRUE(index->list().tcp.walked && index->list().tcp.problem.empty()) << index->list().tcp.problem;
    EXPECT_TRUE(index->list().udp.walked && index->list().udp.problem.empty()) << index->list().udp.problem;
    EXPECT_EQ(our_sockets(*index, SocketInfo::Proto::TCP, 2), truth_sockets(truth_, "tcp", false));
    EXPECT_EQ(our_sockets(*index, SocketInfo::Proto::TCP, 10), truth_sockets(truth_, "tcp6", true));
    EXPECT_EQ(our_sockets(*index, SocketInfo::Proto::UDP, 2), truth_sockets(truth_, "udp", false));
    EXPECT_EQ(our_sockets(*index, SocketInfo::Proto::UDP, 10), truth_sockets(truth_, "udp6", true));
    // Every record is found by its address, and the shared index is one.
    for (const SocketInfo& s : index->sockets())
        EXPECT_EQ(find_socket(*index, s.sock_va), &s);
    EXPECT_EQ(socket_index(view_).get(), index.get());
}

TEST_P(NetstatCorpus, ListeningEqualsSsListening)
{
    std::multiset<std::string> expected;
    for (const std::string& line : read_lines(truth_ / "cmd" / "ss.txt")) {
        const auto w = words(line);
        if (w.size() < 5 || !((w[0] == "tcp" && w[1] == "LISTEN") || (w[0] == "udp" && w[1] == "UNCONN")))
            continue;
        std::string local = w[4];
        const std::size_t colon = local.rfind(':');
        std::string host = local.substr(0, colon);
        const std::string port = local.substr(colon + 1);
        if (host.front() == '[')
            host = "[" + full_ipv6(host.substr(1, host.size() - 2)) + "]";
        expected.insert(fmt::format("{} {}:{}", w[0] == "tcp" ? "TCP" : "UDP", host, port));
    }
    ASSERT_FALSE(expected.empty());
    std::multiset<std::string> got;
    const std::string report = format_listening(view_);
    for (const std::string& line : [&] {
             std::vector<std::string> v;
             std::istringstream in(report);
             for (std::string l; std::getline(in, l);)
                 v.push_back(l);
             return v;
         }()) {
        const auto w = words(line);
        if (w.size() == 5 && (w[0] == "TCP" || w[0] == "UDP"))
            got.insert(w[0] + " " + w[2]);
    }
    EXPECT_EQ(got, expected) << report;
    EXPECT_EQ(report.find("fully passive"), std::string::npos);
}

TEST_P(NetstatCorpus, InterfacesEqualIpAddr)
{
    struct Nic {
        std::string name, flags;
        int index = 0;
        unsigned mtu = 0;
        std::set<std::string> inet, inet6;
        bool operator==(const Nic& o) const
        {
            return std::tie(name, flags, index, mtu, inet, inet6) ==
                   std::tie(o.name, o.flags, o.index, o.mtu, o.inet, o.inet6);
        }
    };
    auto flag_set = [](std::string text) {
        std::set<std::string> out;
        std::istringstream in(text);
        for (std::string f; std::getline(in, f, ',');)
            if (f != "RUNNING") // `ip` does not show it
                out.insert(f);
        std::string joined;
        for (const auto& f : out)
            joined += f + ",";
        return joined;
    };
    std::map<int, Nic> expected;
    int current = 0;
    for (const std::string& line : read_lines(truth_ / "cmd" / "ip-addr.txt")) {
        const auto w = words(line);
        if (w.empty())
            continue;
        if (line[0] != ' ') {
            Nic nic;
            current = std::stoi(w[0]);
            nic.index = current;
            nic.name = w[1].substr(0, w[1].size() - 1);
            nic.flags = flag_set(w[2].substr(1, w[2].size() - 2));
            nic.mtu = std::stoul(w[4]);
            expected[current] = nic;
        } else if (w[0] == "inet") {
            expected[current].inet.insert(w[1]);
        } else if (w[0] == "inet6") {
            const std::size_t slash = w[1].find('/');
            expected[current].inet6.insert(full_ipv6(w[1].substr(0, slash)) + w[1].substr(slash));
        }
    }
    const InterfaceList list = enumerate_interfaces(view_);
    EXPECT_TRUE(list.walked && list.problem.empty()) << list.problem;
    std::map<int, Nic> got;
    for (const NetInterface& n : list.interfaces) {
        Nic nic{n.name, flag_set(interface_flag_text(n.flags, n.lower_up)), n.ifindex, n.mtu,
                {n.inet.begin(), n.inet.end()}, {n.inet6.begin(), n.inet6.end()}};
        got[n.ifindex] = nic;
    }
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [index, nic] : expected) {
        EXPECT_TRUE(got[index] == nic) << nic.name << ": flags " << got[index].flags << " vs " << nic.flags;
    }
}

TEST_P(NetstatCorpus, ArpEqualsProcNetArp)
{
    std::set<std::string> expected;
    const auto lines = read_lines(truth_ / "proc" / "net" / "arp");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto w = words(lines[i]);
        if (w.size() >= 6)
            expected.insert(w[0] + " " + w[3] + " " + w[5]);
    }
    const ArpTable table = enumerate_arp(view_);
    EXPECT_TRUE(table.walked) << table.problem;
    std::set<std::string> got;
    for (const ArpEntry& e : table.entries) {
        // /proc/net/arp lists only entries with a hardware address.
        if (e.nud_state == 0x01 || e.nud_state == 0x20)
            continue;
        got.insert(fmt::format("{}.{}.{}.{} {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} {}", e.ip[0], e.ip[1], e.ip[2],
                               e.ip[3], e.mac[0], e.mac[1], e.mac[2], e.mac[3], e.mac[4], e.mac[5], e.device));
    }
    for (const std::string& entry : expected)
        EXPECT_EQ(got.count(entry), 1U) << entry << "\n" << render_arp(table);
}

TEST_P(NetstatCorpus, RoutesIncludeProcNetRoute)
{
    const RouteTable table = enumerate_routes(view_);
    EXPECT_TRUE(table.walked && table.problem.empty()) << table.problem;
    std::set<std::string> got;
    for (const RouteEntry& r : table.routes) {
        if (r.table != 254)
            continue;
        got.insert(fmt::format("{} {}.{}.{}.{}/{} {}.{}.{}.{}", r.device, r.destination[0], r.destination[1],
                               r.destination[2], r.destination[3], r.prefix_len, r.gateway[0], r.gateway[1],
                               r.gateway[2], r.gateway[3]));
    }
    const auto lines = read_lines(truth_ / "proc" / "net" / "route");
    std::size_t checked = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto w = words(lines[i]);
        if (w.size() < 8)
            continue;
        auto dotted = [](const std::string& hex) {
            const std::uint32_t v = std::stoul(hex, nullptr, 16);
            return fmt::format("{}.{}.{}.{}", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
        };
        const int prefix = __builtin_popcount(std::stoul(w[7], nullptr, 16));
        const std::string row = fmt::format("{} {}/{} {}", w[0], dotted(w[1]), prefix, dotted(w[2]));
        EXPECT_EQ(got.count(row), 1U) << row << "\n" << render_routes(table);
        ++checked;
    }
    EXPECT_GT(checked, 0U);
}

TEST_P(NetstatCorpus, UnixSocketsEqualProcNetUnix)
{
    std::set<std::string> expected;
    const auto lines = read_lines(truth_ / "proc" / "net" / "unix");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto w = words(lines[i]);
        if (w.size() >= 7)
            expected.insert(fmt::format("{} {} {} {}", w[6], w.size() >= 8 ? w[7] : "-", std::stoul(w[4], nullptr, 16),
                                        std::stoul(w[5], nullptr, 16)));
    }
    const UnixSocketList list = enumerate_unix_sockets(view_);
    EXPECT_TRUE(list.walked && list.problem.empty()) << list.problem;
    std::set<std::string> got;
    for (const UnixSocket& s : list.sockets)
        got.insert(fmt::format("{} {} {} {}", s.ino, s.path.empty() ? "-" : s.path, s.type, s.state));
    EXPECT_EQ(got, expected);
}

TEST_P(NetstatCorpus, NetfilterHooksOfTheKernelAreNotForeign)
{
    const NetfilterHooks hooks = enumerate_netfilter_hooks(view_);
    EXPECT_TRUE(hooks.walked && hooks.problem.empty()) << hooks.problem;
    EXPECT_TRUE(hooks.text_range_known);
    for (const NetfilterHook& h : hooks.hooks)
        EXPECT_NE(h.owner, CodeOwner::Foreign) << render_netfilter(hooks);
}

TEST_P(NetstatCorpus, SocketDescriptorsOfProcessesAreKnownSockets)
{
    // Every socket:[ino] descriptor of the truth is a TCP/UDP record or a
    // UNIX socket with that inode (netlink and packet sockets aside).
    const auto index = socket_index(view_);
    std::set<std::uint64_t> known;
    for (const SocketInfo& s : index->sockets())
        known.insert(s.ino);
    for (const UnixSocket& s : enumerate_unix_sockets(view_).sockets)
        known.insert(s.ino);
    std::set<std::uint64_t> netlink;
    for (const char* name : {"netlink", "packet"}) {
        const auto lines = read_lines(truth_ / "proc" / "net" / name);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto w = words(lines[i]);
            if (!w.empty())
                netlink.insert(std::stoull(w.back()));
        }
    }
    std::size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(truth_ / "processes")) {
        for (const std::string& line : read_lines(entry.path() / "fd.txt")) {
            const std::size_t at = line.find("socket:[");
            if (at == std::string::npos)
                continue;
            const std::uint64_t ino = std::stoull(line.substr(at + 8));
            if (netlink.count(ino) != 0)
                continue;
            EXPECT_EQ(known.count(ino), 1U) << entry.path() << ": " << line;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0U);
}

// /sys/net/unix names, for every UNIX socket a process of the truth holds,
// that process among the socket file's users.
TEST_P(NetstatCorpus, UnixSocketFilesNameTheProcessesHoldingThem)
{
    std::set<std::uint64_t> unix_inodes;
    for (const UnixSocket& s : enumerate_unix_sockets(view_).sockets)
        unix_inodes.insert(s.ino);
    const UnixSocketOwners owners = collect_unix_socket_owners(view_);
    EXPECT_EQ(owners.processes_scanned, view_.processes->size());
    EXPECT_EQ(owners.processes_unreadable, 0U);
    const std::string text = render_unix_socket_owners(owners);
    EXPECT_NE(text.find(fmt::format("# {} processes scanned; {} distinct UNIX sockets seen.\n",
                                    view_.processes->size(), owners.files.size())),
              std::string::npos)
        << text;
    std::size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(truth_ / "processes")) {
        const std::string pid = entry.path().filename().string();
        for (const std::string& line : read_lines(entry.path() / "fd.txt")) {
            const std::size_t at = line.find("socket:[");
            if (at == std::string::npos || unix_inodes.count(std::stoull(line.substr(at + 8))) == 0)
                continue;
            // The entry of that socket: its target line, then its users line.
            const std::string target = line.substr(at, line.find(']', at) + 1 - at);
            const std::size_t row = text.find("(" + target + ")\n");
            ASSERT_NE(row, std::string::npos) << pid << ": " << line << "\n" << text;
            const std::size_t users = text.find('\n', row) + 1;
            const std::string users_line = text.substr(users, text.find('\n', users) - users);
            EXPECT_EQ(users_line.rfind("                      users: ", 0), 0U) << users_line;
            EXPECT_NE((users_line + ",").find(" " + pid + "/"), std::string::npos) << pid << ": " << users_line;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0U);
}

INSTANTIATE_TEST_SUITE_P(Guests, NetstatCorpus, ::testing::Values("guest-a", "guest-c"));

} // namespace
