#include "linux/search/pagecache_symlink.hpp"

#include "linux/search/pagecache_recovery.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <algorithm>
#include <optional>

namespace orvik::linux {

namespace {

constexpr std::size_t kMaxTarget = 4096;

bool printable_target(std::string_view text)
{
    if (text.empty() || text.size() > kMaxTarget)
        return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

} // namespace

SymlinkTarget recover_symlink_target(const KernelView& view, const CachedInode& inode)
{
    SymlinkTarget out;
    if ((inode.mode & kModeTypeMask) != kModeSymlink) {
        out.reason = "inode is not a symlink";
        return out;
    }
    const std::optional<StructLayout> layout = find_layout(view, "inode");
    const std::optional<std::uint64_t> link_off = layout ? layout->offset("i_link") : std::nullopt;
    if (!link_off) {
        out.reason = "ISF has no inode.i_link field";
    } else {
        const std::uint64_t ptr = kva_read_u64(view, inode.inode_va + *link_off).value_or(0);
        if (ptr == 0) {
            out.reason = "inode.i_link pointer was absent or unreadable";
        } else {
            // One read of the whole window: a text that runs into an
            // unreadable page reads as nothing.
            std::string buffer(kMaxTarget, '\0');
            std::string text;
            if (kva_read(view, ptr, buffer.data(), buffer.size()))
                text.assign(buffer.data(), std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());
            if (printable_target(text)) {
                out.ok = true;
                out.target = std::move(text);
                out.source = "inode.i_link";
                return out;
            }
            out.reason = "inode.i_link was present but did not contain a readable target";
        }
    }
    // Only the first page can hold a target: the recovery is bounded to it
    // whatever size the inode claims.
    CachedInode first_page = inode;
    if (first_page.size == 0 || first_page.size > kMaxTarget)
        first_page.size = kMaxTarget;
    const RecoveredFile file = recover_file_with_stats(view, first_page);
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({file.stats.logical_size, kMaxTarget, file.data.size()}));
    std::string candidate(file.data.begin(), file.data.begin() + static_cast<std::ptrdiff_t>(take));
    candidate.resize(std::find(candidate.begin(), candidate.end(), '\0') - candidate.begin());
    while (!candidate.empty() && (candidate.back() == '\n' || candidate.back() == '\r' || candidate.back() == '\0'))
        candidate.pop_back();
    if (printable_target(candidate)) {
        out.ok = true;
        out.target = std::move(candidate);
        out.source = "page-cache content";
        out.reason.clear();
        return out;
    }
    out.reason += "; no cached symlink content";
    return out;
}

} // namespace orvik::linux
