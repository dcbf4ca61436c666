// init_net.dev_base_head links every net_device of the initial namespace
// through net_device.dev_list. A device's IPv4 addresses hang off
// ip_ptr (struct in_device) as the in_ifaddr chain ifa_list/ifa_next; its
// IPv6 addresses off ip6_ptr (struct inet6_dev) as the list addr_list of
// inet6_ifaddr.if_list.

#include "linux/system/netstat_interfaces.hpp"

#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

// netdev_state_t bit: no carrier.
constexpr std::uint64_t kLinkStateNoCarrier = 2;
constexpr std::uint32_t kIffUp = 0x1;

// An interface's name as the kernel holds it, shown whole: a byte a
// terminal would act on is escaped, never passed on or cut off with the
// rest of the name. Empty when the name does not begin with a printable
// character (no device's name does).
std::string interface_name(std::string_view raw)
{
    if (raw.empty() || static_cast<unsigned char>(raw.front()) < 0x20 || static_cast<unsigned char>(raw.front()) > 0x7e)
        return {};
    return shown_name(raw);
}

std::vector<std::string> ipv4_addresses(const KernelView& view, const KernelObject& dev)
{
    std::vector<std::string> out;
    const KRead<KernelObject> in_dev = dev.deref("ip_ptr", "in_device");
    if (!in_dev)
        return out;
    const std::uint64_t first = in_dev->pointer("ifa_list").value_or(0);
    auto read_next = [&](std::uint64_t ifa) -> std::optional<std::uint64_t> {
        const KRead<std::uint64_t> next = KernelObject(view, "in_ifaddr", ifa).pointer("ifa_next");
        return next ? std::optional<std::uint64_t>(*next) : std::nullopt;
    };
    WalkOptions options;
    options.cap = kMaxAddressesPerInterface;
    walk_chain(
        first, read_next,
        [&](std::uint64_t ifa) {
            const KernelObject entry(view, "in_ifaddr", ifa);
            const KRead<std::string> local = entry.bytes("ifa_local", 4);
            const std::uint8_t prefix = entry.u8("ifa_prefixlen").value_or(0);
            if (local && (*local)[0] | (*local)[1] | (*local)[2] | (*local)[3]) {
                const auto* b = reinterpret_cast<const unsigned char*>(local->data());
                out.push_back(fmt::format("{}.{}.{}.{}/{}", b[0], b[1], b[2], b[3], prefix));
            }
            return WalkStep::Continue;
        },
        options);
    return out;
}

std::vector<std::string> ipv6_addresses(const KernelView& view, const KernelObject& dev)
{
    std::vector<std::string> out;
    const KRead<KernelObject> in6 = dev.deref("ip6_ptr", "inet6_dev");
    if (!in6)
        return out;
    const KRead<std::uint64_t> head = in6->member_address("addr_list");
    if (!head)
        return out;
    walk_kernel_list(
        view, *head, "inet6_ifaddr", "if_list",
        [&](const KernelObject& ifa) {
            const KRead<std::string> addr = ifa.bytes("addr", 16);
            const std::uint8_t prefix = ifa.u8("prefix_len").value_or(0);
            if (!addr)
                return WalkStep::Continue;
            const auto* b = reinterpret_cast<const unsigned char*>(addr->data());
            std::string text;
            for (int g = 0; g < 8; ++g) {
                if (g != 0)
                    text += ':';
                text += fmt::format("{:02x}{:02x}", b[2 * g], b[2 * g + 1]);
            }
            out.push_back(fmt::format("{}/{}", text, prefix));
            return WalkStep::Continue;
        },
        kMaxAddressesPerInterface);
    return out;
}

std::string hardware_address(const KernelObject& dev)
{
    const std::uint8_t length = dev.u8("addr_len").value_or(0);
    if (length == 0 || length > 32)
        return {};
    const std::uint64_t addr = dev.pointer("dev_addr").value_or(0);
    if (addr == 0)
        return {};
    std::string raw(length, '\0');
    if (!kva_read(dev.view(), addr, raw.data(), length))
        return {};
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (i != 0)
            text += ':';
        text += fmt::format("{:02x}", static_cast<unsigned char>(raw[i]));
    }
    return text;
}

} // namespace

std::string read_net_device_name(const KernelView& view, std::uint64_t dev)
{
    if (dev == 0)
        return {};
    return interface_name(KernelObject(view, "net_device", dev).chars("name", 16).value_or(""));
}

InterfaceList enumerate_interfaces(const KernelView& view)
{
    InterfaceList list;
    const KRead<std::uint64_t> init_net = symbol_address(view, "init_net");
    if (!init_net) {
        list.problem = "ISF lacks init_net";
        log::warn("netstat: ISF lacks init_net");
        return list;
    }
    const std::string missing = missing_members(view, {{"net", "dev_base_head"},
                                                      {"net_device", "dev_list"},
                                                      {"net_device", "name"},
                                                      {"net_device", "ifindex"},
                                                      {"net_device", "flags"},
                                                      {"net_device", "mtu"}});
    if (!missing.empty()) {
        list.problem = "ISF lacks " + missing;
        return list;
    }
    const std::uint64_t head = *KernelObject(view, "net", *init_net).member_address("dev_base_head");
    const KernelListResult walk = walk_kernel_list(
        view, head, "net_device", "dev_list",
        [&](const KernelObject& dev) {
            NetInterface nic;
            nic.ifindex = dev.i32("ifindex").value_or(0);
            nic.flags = dev.u32("flags").value_or(0);
            nic.mtu = dev.u32("mtu").value_or(0);
            nic.name = interface_name(dev.chars("name", 16).value_or(""));
            if (nic.ifindex < 1 || nic.ifindex > 100000 || nic.mtu > (1U << 24) || nic.name.empty())
                return WalkStep::Continue;
            nic.dev_va = dev.address();
            const KRead<std::uint64_t> state = dev.u64("state");
            nic.lower_up = (nic.flags & kIffUp) != 0 && state && ((*state >> kLinkStateNoCarrier) & 1) == 0;
            nic.mac = hardware_address(dev);
            nic.inet = ipv4_addresses(view, dev);
            nic.inet6 = ipv6_addresses(view, dev);
            list.interfaces.push_back(std::move(nic));
            return WalkStep::Continue;
        },
        kMaxInterfaces);
    switch (walk.walk.end) {
    case WalkEnd::Head: list.walked = true; break;
    case WalkEnd::Unreadable:
        list.walked = walk.walk.visited != 0;
        list.problem = fmt::format("device list unreadable at {:#x}", walk.walk.last);
        break;
    case WalkEnd::Cap:
        list.walked = true;
        list.problem = fmt::format("device list cut at {} entries", kMaxInterfaces);
        break;
    default:
        list.walked = true;
        list.problem = fmt::format("device list ended early ({})", walk_end_name(walk.walk.end));
        break;
    }
    log::info("netstat: {} network interface(s)", list.interfaces.size());
    return list;
}

std::string interface_flag_text(std::uint32_t flags, bool lower_up)
{
    static constexpr const char* kNames[] = {"UP",      "BROADCAST", "DEBUG",     "LOOPBACK", "POINTOPOINT",
                                             "NOTRAILERS", "RUNNING", "NOARP",     "PROMISC",  "ALLMULTI",
                                             "MASTER",  "SLAVE",     "MULTICAST", "PORTSEL",  "AUTOMEDIA",
                                             "DYNAMIC"};
    std::string text;
    for (std::size_t bit = 0; bit < std::size(kNames); ++bit) {
        if ((flags >> bit) & 1) {
            if (!text.empty())
                text += ',';
            text += kNames[bit];
        }
    }
    if (lower_up)
        text += text.empty() ? "LOWER_UP" : ",LOWER_UP";
    return text;
}

std::string render_interfaces(const InterfaceList& list)
{
    std::string out;
    out.reserve(2048);
    if (list.interfaces.empty()) {
        if (!list.walked)
            return fmt::format("; no interfaces enumerated: {}\n", list.problem);
        out = "; the device list of init_net is empty\n";
        if (!list.problem.empty())
            out += fmt::format("; {}\n", list.problem);
        return out;
    }
    out += fmt::format("# {} network interfaces (init namespace)\n", list.interfaces.size());
    if (!list.problem.empty())
        out += fmt::format("; {}\n", list.problem);
    for (const NetInterface& nic : list.interfaces) {
        out += fmt::format("\n{:>3}: {} <{}> mtu {}\n", nic.ifindex, nic.name,
                           interface_flag_text(nic.flags, nic.lower_up), nic.mtu);
        if (!nic.mac.empty())
            out += fmt::format("     link  {}\n", nic.mac);
        for (const std::string& a : nic.inet)
            out += fmt::format("     inet  {}\n", a);
        for (const std::string& a : nic.inet6)
            out += fmt::format("     inet6 {}\n", a);
    }
    return out;
}

std::string format_interfaces(const KernelView& view)
{
    return render_interfaces(enumerate_interfaces(view));
}

} // namespace orvik::linux
