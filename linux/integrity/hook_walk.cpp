#include "linux/integrity/hook_walk.hpp"

#include <fmt/format.h>

namespace orvik::linux {

std::string walk_damage(const WalkResult& walk, WalkEnd normal_end, std::string_view node,
                        std::uint64_t link_offset)
{
    if (walk.end == normal_end)
        return {};
    const std::uint64_t element = walk.last - link_offset;
    switch (walk.end) {
    case WalkEnd::Revisited:
        if (walk.self_link)
            return fmt::format("points to itself at the {} {:#x}", node, element);
        return fmt::format("loops back to the {} {:#x}", node, element);
    case WalkEnd::Unreadable:
        // Nothing visited: the link that could not be read is the head's.
        if (walk.visited == 0)
            return "breaks off: its head's link cannot be read";
        return fmt::format("breaks off: the link of the {} {:#x} cannot be read", node, element);
    case WalkEnd::Null: return "ends at a null link";
    case WalkEnd::Head:
    case WalkEnd::Cap:
    case WalkEnd::Stopped: return {};
    }
    return {};
}

std::string hook_walk_partial(bool cut, std::string_view cut_reason, std::string_view damaged)
{
    std::string why = cut ? std::string(cut_reason) : std::string();
    if (!damaged.empty())
        why += fmt::format("{}{}", why.empty() ? "" : "; ", damaged);
    return why;
}

} // namespace orvik::linux
