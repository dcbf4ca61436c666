#include "linux/search/inode_times.hpp"

#include "base/log.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace orvik::linux {

namespace {

std::atomic<bool> g_logged{false};

struct TimeField {
    std::string_view name = "(none)";
    std::optional<std::uint64_t> offset;
};

TimeField first_field(const std::optional<StructLayout>& inode, std::initializer_list<std::string_view> names)
{
    if (inode)
        for (const std::string_view name : names)
            if (const auto off = inode->offset(name))
                return {name, off};
    return {};
}

} // namespace

InodeMacTimes read_inode_mac_times(const KernelView& view, std::uint64_t inode_va)
{
    InodeMacTimes out;
    if (inode_va == 0)
        return out;
    const std::optional<StructLayout> inode = find_layout(view, "inode");
    const TimeField a = first_field(inode, {"i_atime_sec", "i_atime", "__i_atime"});
    const TimeField m = first_field(inode, {"i_mtime_sec", "i_mtime", "__i_mtime"});
    const TimeField c = first_field(inode, {"__i_ctime_sec", "i_ctime_sec", "__i_ctime", "i_ctime"});
    if (!g_logged.exchange(true))
        log::debug("inode MAC time fields: atime={} mtime={} ctime={}", a.name, m.name, c.name);
    auto read = [&](const TimeField& f, std::int64_t& into) {
        if (!f.offset)
            return;
        if (const auto v = kva_read_u64(view, inode_va + *f.offset))
            into = static_cast<std::int64_t>(*v);
    };
    read(a, out.atime);
    read(m, out.mtime);
    read(c, out.ctime);
    out.valid = out.atime != 0 || out.mtime != 0 || out.ctime != 0;
    return out;
}

} // namespace orvik::linux
