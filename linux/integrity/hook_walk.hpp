#pragma once
// How the walk of a list of hooks (the keyboard notifier chain, the tty
// driver list, a kprobe hash chain) ended when it did not end where the
// kernel ends that list. The hook checks keep and judge every record read
// before the damage, so that one overwritten link cannot take a hook out of
// the verdict, and call the list partial, since what followed the damage
// was not read.

#include "base/list_walk.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::linux {

// The damage that ended `walk`, as the end of a sentence about the list
// ("points to itself at the block 0x...", "loops back to the block 0x...",
// "breaks off: ...", "ends at a null link"), `node` naming one element
// ("block", "driver", "kprobe"); empty when the walk ended at `normal_end`,
// at its cap or at the visitor's request. The address given is the
// element's: the walk's node less `link_offset`, where the element holds the
// link the walk follows. A self-link is damage too: the kernel's own walk of
// the list would never end, so the node's real successor was overwritten.
std::string walk_damage(const WalkResult& walk, WalkEnd normal_end, std::string_view node,
                        std::uint64_t link_offset = 0);

// Why a hook list was audited only in part: `cut_reason` when the walk was
// cut at its cap, then the damage that ended it (`damaged`, empty when
// none), joined; empty when neither.
std::string hook_walk_partial(bool cut, std::string_view cut_reason, std::string_view damaged);

} // namespace orvik::linux
