// Interfaces, netfilter hook owners, UNIX addresses and open-file socket
// texts over a hand-made kernel.

#include "linux/system/netstat_dns.hpp"
#include "linux/system/netstat_fd_socket.hpp"
#include "linux/system/netstat_interfaces.hpp"
#include "linux/system/netstat_netfilter.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

std::string array_of_pointers(int count)
{
    return std::string(R"({"kind": "array", "count": )") + std::to_string(count) +
           R"(, "subtype": {"kind": "pointer", "subtype": {"kind": "struct", "name": "nf_hook_entries"}}})";
}

class NetKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& isf = k_.isf();
        isf.set_type("net", 4096);
        isf.set_field("net", "dev_base_head", 144, SyntheticIsf::struct_type("list_head"));
        isf.set_field("net", "nf", 1024, SyntheticIsf::struct_type("netns_nf"));
        isf.set_type("netns_nf", 264);
        isf.set_field("netns_nf", "hooks_ipv4", 104, array_of_pointers(5));
        isf.set_field("netns_nf", "hooks_ipv6", 144, array_of_pointers(5));
        isf.set_type("nf_hook_entries", 8);
        isf.set_field("nf_hook_entries", "num_hook_entries", 0);
        isf.set_field("nf_hook_entries", "hooks", 8);
        isf.set_type("nf_hook_entry", 16);
        isf.set_field("nf_hook_entry", "hook", 0);
        isf.set_field("nf_hook_entry", "priv", 8);
        isf.set_type("net_device", 2048);
        isf.set_field("net_device", "name", 0, SyntheticIsf::char_array(16));
        isf.set_field("net_device", "mtu", 56);
        isf.set_field("net_device", "state", 64);
        isf.set_field("net_device", "flags", 176);
        isf.set_field("net_device", "ifindex", 224);
        isf.set_field("net_device", "dev_list", 344, SyntheticIsf::struct_type("list_head"));
        isf.set_field("net_device", "ip_ptr", 976);
        isf.set_field("net_device", "ip6_ptr", 984);
        isf.set_type("in_device", 64);
        isf.set_field("in_device", "ifa_list", 16);
        isf.set_type("in_ifaddr", 80);
        isf.set_field("in_ifaddr", "ifa_next", 16);
        isf.set_field("in_ifaddr", "ifa_local", 48);
        isf.set_field("in_ifaddr", "ifa_prefixlen", 69);
        isf.set_type("module", 1024);
        isf.set_field("module", "list", 8, SyntheticIsf::struct_type("list_head"));
        isf.set_field("module", "name", 24, SyntheticIsf::char_array(56));
        isf.set_field("module", "core_layout", 320, SyntheticIsf::struct_type("module_layout"));
        isf.set_type("module_layout", 64);
        isf.set_field("module_layout", "base", 0);
        isf.set_field("module_layout", "size", 8);
        init_net_ = k_.add_image_symbol("init_net", 4096);
        k_.init_list_head(init_net_ + 144);
        modules_ = k_.add_image_symbol("modules", 16);
        k_.init_list_head(modules_);
    }

    std::uint64_t add_device(const char* name, std::int32_t ifindex, std::uint32_t flags, std::uint32_t mtu)
    {
        const std::uint64_t dev = k_.alloc(2048);
        k_.write_str(dev, name, 16);
        k_.write_u32(dev + 56, mtu);
        k_.write_u32(dev + 176, flags);
        k_.write_u32(dev + 224, static_cast<std::uint32_t>(ifindex));
        k_.list_add_tail(init_net_ + 144, dev + 344);
        return dev;
    }

    KernelView view()
    {
        engine_ = k_.make_engine();
        return engine_->view();
    }

    SyntheticKernel k_;
    std::uint64_t init_net_ = 0, modules_ = 0;
    std::unique_ptr<orvik::Engine> engine_;
};

TEST_F(NetKernel, InterfacesEndAtTheRunningHeadAndDropImplausibleDevices)
{
    const std::uint64_t lo = add_device("lo", 1, 0x9, 65536);
    add_device("bad", 0, 0x1, 1500);              // index 0
    add_device("\x01junk", 7, 0x1, 1500);         // unprintable name
    const std::uint64_t eth = add_device("eth\x02x", 2, 0x1003, 1500);
    // lo: two IPv4 entries, the first with address 0 (left out).
    const std::uint64_t in_dev = k_.alloc(64);
    const std::uint64_t ifa1 = k_.alloc(80), ifa2 = k_.alloc(80);
    k_.write_u64(lo + 976, in_dev);
    k_.write_u64(in_dev + 16, ifa1);
    k_.write_u64(ifa1 + 16, ifa2);
    const std::uint8_t local[4] = {127, 0, 0, 1};
    k_.write(ifa2 + 48, local, 4);
    const std::uint8_t prefix = 8;
    k_.write(ifa2 + 69, &prefix, 1);
    k_.write_u64(eth + 64, 1ULL << 2); // no carrier

    const InterfaceList list = enumerate_interfaces(view());
    EXPECT_TRUE(list.walked);
    EXPECT_EQ(list.problem, ""); // ended at the head (a running image address)
    ASSERT_EQ(list.interfaces.size(), 2U);
    EXPECT_EQ(list.interfaces[0].inet, std::vector<std::string>{"127.0.0.1/8"});
    EXPECT_TRUE(list.interfaces[0].lower_up);
    EXPECT_EQ(list.interfaces[1].name, "eth\\x02x"); // whole, what a terminal would act on escaped
    EXPECT_FALSE(list.interfaces[1].lower_up);
    EXPECT_EQ(render_interfaces(list), "# 2 network interfaces (init namespace)\n"
                                       "\n  1: lo <UP,LOOPBACK,LOWER_UP> mtu 65536\n"
                                       "     inet  127.0.0.1/8\n"
                                       "\n  2: eth\\x02x <UP,BROADCAST,MULTICAST> mtu 1500\n");
    EXPECT_EQ(interface_flag_text(0, false), "");
}

TEST_F(NetKernel, InterfaceReportNamesWhatWasMissing)
{
    k_.isf().remove_symbol("init_net");
    EXPECT_EQ(format_interfaces(view()), "; no interfaces enumerated: ISF lacks init_net\n");
    SetUp();
    k_.isf().remove_field("net_device", "dev_list");
    EXPECT_EQ(format_interfaces(view()), "; no interfaces enumerated: ISF lacks net_device.dev_list\n");
}

TEST_F(NetKernel, HookOwnersComeFromAddressRangesNotNames)
{
    // Kernel text: _stext.._etext of the ISF (no kallsyms here).
    const std::uint64_t link = SyntheticKernel::kLinkText;
    k_.isf().set_symbol("_stext", k_.isf_address(link));
    k_.isf().set_symbol("_etext", k_.isf_address(link + 0x100000));
    const std::uint64_t text = k_.running(k_.isf_address(link));
    // A listed module of 0x2000 bytes.
    const std::uint64_t module = k_.alloc(1024);
    const std::uint64_t core = k_.alloc_vmalloc(0x2000);
    k_.write_str(module + 24, "tvmod", 56);
    k_.write_u64(module + 320, core);
    k_.write_u32(module + 328, 0x2000);
    k_.list_add_tail(modules_, module + 8);
    // ipv4 hook 4 (POST_ROUTING): a kernel function, a module function and
    // code in neither; ipv6 hook 0 empty.
    const std::uint64_t entries = k_.alloc(8 + 3 * 16);
    k_.write_u32(entries, 3);
    k_.write_u64(entries + 8, text + 0x1234);
    k_.write_u64(entries + 24, core + 0x10);
    const std::uint64_t stray = k_.alloc_vmalloc(0x1000);
    k_.write_u64(entries + 40, stray);
    k_.write_u64(init_net_ + 1024 + 104 + 4 * 8, entries);

    const NetfilterHooks hooks = enumerate_netfilter_hooks(view());
    EXPECT_TRUE(hooks.walked);
    EXPECT_EQ(hooks.problem, "");
    ASSERT_EQ(hooks.hooks.size(), 3U);
    EXPECT_EQ(hooks.hooks[0].owner, CodeOwner::Kernel);
    EXPECT_EQ(hooks.hooks[0].owner_name, "kernel text+0x1234");
    EXPECT_EQ(hooks.hooks[1].owner, CodeOwner::Module);
    EXPECT_EQ(hooks.hooks[1].owner_name, "tvmod+0x10");
    EXPECT_EQ(hooks.hooks[2].owner, CodeOwner::Foreign);
    EXPECT_NE(render_netfilter(hooks).find("3 hook(s), 1 foreign"), std::string::npos);

    // Without text bounds, code outside modules is unknown, never foreign.
    k_.isf().remove_symbol("_etext");
    const NetfilterHooks blind = enumerate_netfilter_hooks(view());
    ASSERT_EQ(blind.hooks.size(), 3U);
    EXPECT_EQ(blind.hooks[0].owner, CodeOwner::Unknown);
    EXPECT_EQ(blind.hooks[1].owner, CodeOwner::Module);
    EXPECT_EQ(blind.hooks[2].owner, CodeOwner::Unknown);
}

// UNIX, netlink and unreadable sockets as open-file texts.
class FdSocketTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& isf = k_.isf();
        isf.set_type("socket_alloc", 768);
        isf.set_field("socket_alloc", "socket", 0);
        isf.set_field("socket_alloc", "vfs_inode", 128);
        isf.set_type("socket", 128);
        isf.set_field("socket", "sk", 24);
        isf.set_type("inode", 600);
        isf.set_field("inode", "i_mode", 0);
        isf.set_type("sock_common", 136);
        isf.set_field("sock_common", "skc_family", 16);
        isf.set_type("sock", 768);
        isf.set_field("sock", "sk_protocol", 416);
        isf.set_type("unix_sock", 1024);
        isf.set_field("unix_sock", "addr", 776);
        isf.set_type("unix_address", 8);
        isf.set_field("unix_address", "len", 4);
        isf.set_field("unix_address", "name", 8);
        isf.set_type("packet_sock", 1024);
        isf.set_field("packet_sock", "num", 900);
    }

    // A socket inode whose sock has `family`; returns the inode address.
    // `protocol` is sk_protocol as stored, `packet_num` packet_sock.num.
    std::uint64_t add(std::uint16_t family, std::uint16_t protocol = 0, const std::string& sun_path = {},
                      bool has_address = false, std::uint16_t packet_num = 0)
    {
        const std::uint64_t alloc = k_.alloc(768);
        const std::uint64_t sk = k_.alloc(1024);
        k_.write_u64(alloc + 24, sk);
        k_.write(sk + 16, &family, 2);
        k_.write(sk + 416, &protocol, 2);
        k_.write(sk + 900, &packet_num, 2);
        if (has_address) {
            const std::uint64_t addr = k_.alloc(8 + 2 + 108);
            k_.write_u32(addr + 4, static_cast<std::uint32_t>(2 + sun_path.size()));
            k_.write(addr + 10, sun_path.data(), sun_path.size());
            k_.write_u64(sk + 776, addr);
        }
        const std::uint16_t mode = 0xC1FF;
        k_.write(alloc + 128, &mode, 2);
        return alloc + 128;
    }

    SyntheticKernel k_;
};

TEST_F(FdSocketTexts, FamiliesAndUnixAddresses)
{
    const SocketIndex empty;
    struct Case {
        std::uint64_t inode;
        const char* text;
    };
    // Packet sockets keep their protocol (ETH_P_*) in network byte order:
    // 0x0300 as stored is ETH_P_ALL (3). packet_sock.num is what bind()
    // set; sk_protocol is 0 on 6.1 (the protocol given at creation on later
    // kernels).
    const Case cases[] = {
        {add(1, 0, "/run/x.sock", true), "socket:UNIX path=/run/x.sock"},
        {add(1, 0, std::string("\0abc", 4), true), "socket:UNIX abstract=@abc"},
        {add(1), "socket:UNIX (no path)"},
        {add(16, 0), "socket:NETLINK proto=0"},
        {add(17, 0, {}, false, 0x0300), "socket:PACKET proto=3 (ETH_P_ALL)"},
        {add(17, 0x0008, {}, false, 0x0008), "socket:PACKET proto=2048 (ETH_P_IP)"},
        {add(17, 0x0300, {}, false, 0xcc88), "socket:PACKET proto=35020 (ETH_P_LLDP)"},
        {add(17, 0, {}, false, 0x3412), "socket:PACKET proto=4660"},
        {add(17), "socket:PACKET proto=0"},
        {add(99, 5), "socket:? proto=5"},
    };
    auto engine = k_.make_engine();
    const KernelView v = engine->view();
    for (const Case& c : cases) {
        EXPECT_TRUE(is_socket_inode(v, c.inode));
        EXPECT_EQ(describe_socket_for_fd(v, c.inode, empty), c.text);
    }
    // Without packet_sock in the ISF (a kernel with packet sockets in a
    // module), the protocol stored in the sock is what there is.
    const std::uint64_t without_num = add(17, 0x0300);
    k_.isf().remove_field("packet_sock", "num");
    auto no_packet_sock = k_.make_engine();
    EXPECT_EQ(describe_socket_for_fd(no_packet_sock->view(), without_num, empty), "socket:PACKET proto=3 (ETH_P_ALL)");
    // A socket without a struct sock.
    const std::uint64_t orphan = k_.alloc(768);
    EXPECT_EQ(describe_socket_for_fd(v, orphan + 128, empty), fmt::format("socket:[<unread> sk @ {:#x}]", orphan));
    EXPECT_FALSE(is_socket_inode(v, 0));
}

} // namespace

namespace {

TEST(DnsReport, ResolverFilesBySizeAndEnding)
{
    const std::string big(orvik::linux::kMaxResolverFileSize + 1, 'x');
    const std::string exact(orvik::linux::kMaxResolverFileSize - 1, 'y');
    const std::map<std::string, std::string, std::less<>> files = {
        {"/fs/etc/resolv.conf", "# \x1b[2J\r\nnameserver 192.0.2.53"}, // control bytes, no final line feed
        {"/fs/run/systemd/resolve/resolv.conf", big},                // too large
        {"/fs/run/systemd/resolve/stub-resolv.conf", exact + "\n"},  // exactly the limit
    };
    const std::string text = orvik::linux::render_dns([&](std::string_view path, std::uint64_t max) {
        const auto it = files.find(path);
        if (it == files.end() || it->second.size() > max)
            return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    });
    EXPECT_EQ(text, "# /sys/dns.txt — DNS resolver configuration\n"
                    "# Sourced from the reconstructed page-cache files; kernel has\n"
                    "# no DNS state of its own.\n\n"
                    "[/fs/etc/resolv.conf]\n# \\x1b[2J\nnameserver 192.0.2.53\n\n"
                    "[/fs/run/systemd/resolve/resolv.conf]\n(file not in page cache or path unreachable)\n\n"
                    "[/fs/run/systemd/resolve/stub-resolv.conf]\n" +
                        exact + "\n\n");
}

} // namespace
