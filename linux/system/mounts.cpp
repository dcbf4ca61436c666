#include "linux/system/mounts.hpp"

#include "linux/process/mountinfo.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace orvik::linux {

namespace {

// The kernel's mangle(): these bytes become \ooo.
std::string mangle(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            fmt::format_to(std::back_inserter(out), "\\{:03o}", static_cast<unsigned char>(c));
        else
            out.push_back(c);
    }
    return out;
}

constexpr int kMntReadonly = 0x40;
constexpr std::uint64_t kSbReadonly = 0x1;

} // namespace

std::string format_mount_line(const MountInfo& m)
{
    static constexpr std::pair<std::uint64_t, const char*> kSbOptions[] = {
        {1u << 4, ",sync"}, {1u << 7, ",dirsync"}, {1u << 6, ",mand"}, {1u << 25, ",lazytime"}};
    static constexpr std::pair<int, const char*> kMntOptions[] = {
        {0x01, ",nosuid"},     {0x02, ",nodev"},    {0x04, ",noexec"},      {0x08, ",noatime"},
        {0x10, ",nodiratime"}, {0x20, ",relatime"}, {0x80, ",nosymfollow"},
    };
    std::string options = ((m.mnt_flags & kMntReadonly) != 0 || (m.sb_flags & kSbReadonly) != 0) ? "ro" : "rw";
    for (const auto& [bit, text] : kSbOptions)
        if ((m.sb_flags & bit) != 0)
            options += text;
    for (const auto& [bit, text] : kMntOptions)
        if ((m.mnt_flags & bit) != 0)
            options += text;
    return fmt::format("{} {} {} {} 0 0\n", mangle(m.device.empty() ? "none" : m.device),
                       mangle(m.path.empty() ? "/" : m.path), mangle(m.fstype.empty() ? "unknown" : m.fstype),
                       options);
}

std::string format_mounts(const KernelView& view)
{
    const MountList list = collect_mounts(view);
    if (list.mounts.empty())
        return "(no mounts enumerated — see /sys/mountinfo for diagnostics)\n" + mount_table_mark(list);
    std::string out;
    out.reserve(8192);
    out += mount_table_mark(list);
    for (const MountInfo& m : list.mounts)
        out += format_mount_line(m);
    return out;
}

} // namespace orvik::linux
