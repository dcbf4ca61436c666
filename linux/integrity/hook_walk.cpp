#include "linux/integrity/hook_walk.hpp"

#include <fmt/format.h>

namespace orvik::linux {

std::string walk_damage(const WalkResult& walk, WalkEnd normal_end, std::string_view node)
{
    if (walk.end == normal_end)
        return {};
    switch (walk.end) {
    case WalkEnd::Revisited:
        if (walk.self_link)
            return fmt::format("points to itself at the {} {:#x}", node, walk.last);
        return fmt::format("loops back to the {} {:#x}", node, walk.last);
    case WalkEnd::Unreadable:
        return fmt::format("breaks off: the link of the {} {:#x} cannot be read", node, walk.last);
    case WalkEnd::Null: return "ends at a null link instead of coming back to its head";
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
