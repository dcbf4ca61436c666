// The host name lives in init_uts_ns.name.nodename (a 65-byte array of
// struct new_utsname), the boot CPU's identification in boot_cpu_data (a
// struct cpuinfo_x86) and the RAM page count in _totalram_pages (an
// atomic_long_t; totalram_pages on older kernels). Member offsets come from
// the ISF; where it lacks one, the offset these members had for many
// releases is used instead.

#include "linux/system/sysinfo.hpp"

#include "base/shown_name.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kPageSize = 4096;
constexpr std::size_t kNodenameBytes = 64;
constexpr std::size_t kVendorIdBytes = 16;
constexpr std::size_t kModelIdBytes = 64;

// The bytes of a fixed-size text field up to its first NUL (all of them
// when it has none).
template <std::size_t N>
std::string_view field_text(const std::array<unsigned char, N>& bytes)
{
    const std::string_view all(reinterpret_cast<const char*>(bytes.data()), N);
    return all.substr(0, all.find('\0'));
}

// The field shown with shown_name; "(unknown)" when it is empty.
template <std::size_t N>
std::string printable_text(const std::array<unsigned char, N>& bytes)
{
    const std::string_view text = field_text(bytes);
    return text.empty() ? std::string("(unknown)") : shown_name(text);
}

template <typename T>
T read_value(const KernelView& view, std::uint64_t va)
{
    T value{};
    kva_read(view, va, &value, sizeof value);
    return value;
}

} // namespace

std::string format_hostname(const KernelView& view)
{
    const std::uint64_t uts = resolve_symbol_address(view, "init_uts_ns", SymbolLookup::Strict);
    if (uts == 0)
        return "(unknown — `init_uts_ns` symbol not in ISF/kallsyms)\n";
    std::uint64_t name_off = 24;
    std::uint64_t nodename_off = 65;
    if (const auto name = offset_of(view, "uts_namespace", "name")) {
        if (const auto nodename = offset_of(view, "new_utsname", "nodename")) {
            name_off = *name;
            nodename_off = *nodename;
        }
    }
    std::array<unsigned char, kNodenameBytes> bytes{};
    if (!kva_read(view, uts + name_off + nodename_off, bytes.data(), bytes.size()))
        return "(read of uts_namespace.name.nodename failed)\n";
    // Whatever the bytes, one line: control bytes and bytes that are no
    // UTF-8 are shown escaped, never cut off or passed on.
    return shown_name(field_text(bytes)) + "\n";
}

std::string format_cpuinfo(const KernelView& view)
{
    const std::uint64_t cpu = resolve_symbol_address(view, "boot_cpu_data");
    if (cpu == 0)
        return "(unknown — `boot_cpu_data` symbol not in ISF/kallsyms)\n";

    // The identification members are taken from the ISF all together or
    // not at all; the cache size only when the ISF names it.
    struct Member {
        const char* name;
        std::uint64_t fallback;
        std::uint64_t offset = 0;
    };
    std::array<Member, 6> members = {{{"x86", 0},
                                      {"x86_vendor", 1},
                                      {"x86_model", 2},
                                      {"x86_stepping", 3},
                                      {"x86_vendor_id", 40},
                                      {"x86_model_id", 96}}};
    std::uint64_t cache_off = 0;
    bool all_found = true;
    for (std::size_t i = 0; i < members.size() && all_found; ++i) {
        if (i == 4) // the cache size is looked up between stepping and vendor id
            cache_off = offset_of(view, "cpuinfo_x86", "x86_cache_size").value_or(0);
        const auto off = offset_of(view, "cpuinfo_x86", members[i].name);
        if (!off)
            all_found = false;
        else
            members[i].offset = *off;
    }
    for (Member& m : members)
        if (!all_found)
            m.offset = m.fallback;

    const auto family = read_value<std::uint8_t>(view, cpu + members[0].offset);
    const auto vendor = read_value<std::uint8_t>(view, cpu + members[1].offset);
    const auto model = read_value<std::uint8_t>(view, cpu + members[2].offset);
    const auto stepping = read_value<std::uint8_t>(view, cpu + members[3].offset);
    const std::int32_t cache_kb = cache_off != 0 ? read_value<std::int32_t>(view, cpu + cache_off) : 0;
    std::array<unsigned char, kVendorIdBytes> vendor_id{};
    kva_read(view, cpu + members[4].offset, vendor_id.data(), vendor_id.size());
    std::array<unsigned char, kModelIdBytes> model_id{};
    kva_read(view, cpu + members[5].offset, model_id.data(), model_id.size());

    std::string out;
    out += "# /sys/cpuinfo — boot CPU summary (read from `boot_cpu_data`)\n";
    out += "# Identical content to /proc/cpuinfo's first \"processor\" block on\n";
    out += "# SMP systems where all cores share the same model. Per-CPU walks\n";
    out += "# (`per_cpu_offset[]` + `cpuinfo_x86`) are not currently extracted.\n";
    out += "\n";
    out += fmt::format("vendor_id\t: {}\n", printable_text(vendor_id));
    out += fmt::format("cpu family\t: {}\n", unsigned{family});
    out += fmt::format("model\t\t: {}\n", unsigned{model});
    out += fmt::format("model name\t: {}\n", printable_text(model_id));
    out += fmt::format("stepping\t: {}\n", unsigned{stepping});
    out += fmt::format("cache size\t: {} KB\n", cache_kb);
    out += fmt::format("x86_vendor_enum\t: {}\n", unsigned{vendor});
    return out;
}

std::string format_meminfo(const KernelView& view)
{
    std::uint64_t counter = resolve_symbol_address(view, "_totalram_pages");
    if (counter == 0)
        counter = resolve_symbol_address(view, "totalram_pages");
    if (counter == 0)
        return "(unknown — neither `_totalram_pages` nor `totalram_pages` in ISF/kallsyms)\n";
    const auto pages = read_value<std::uint64_t>(view, counter);
    const std::uint64_t kb = pages * kPageSize / 1024;
    std::string out;
    out += "# /sys/meminfo — minimal counters from kernel state\n";
    out += "# Full /proc/meminfo (Buffers / Cached / Slab / etc.) requires\n";
    out += "# enumeration of per-zone vm_stat counters whose index ordering\n";
    out += "# changes across kernel versions. We ship MemTotal today; expand\n";
    out += "# later if a per-stat reader is worth the maintenance burden.\n";
    out += "\n";
    out += fmt::format("MemTotal:       {:>10} kB     ({} pages × 4 KiB)\n", kb, static_cast<std::int64_t>(pages));
    return out;
}

} // namespace orvik::linux
