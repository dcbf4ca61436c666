#pragma once
// The words list_del leaves in an entry it takes off a list: LIST_POISON1
// in next and LIST_POISON2 in prev (list_del_rcu leaves only the prev
// one), with x86-64's poison offset (CONFIG_ILLEGAL_POINTER_VALUE, which
// distribution kernels set) or, in a kernel built without it, bare.

#include <cstdint>

namespace orvik::linux {

inline constexpr std::uint64_t kListPoison1 = 0xdead000000000100ULL;
inline constexpr std::uint64_t kListPoison2 = 0xdead000000000122ULL;
inline constexpr std::uint64_t kListPoison1Bare = 0x100;
inline constexpr std::uint64_t kListPoison2Bare = 0x122;

constexpr bool is_list_poison1(std::uint64_t word) { return word == kListPoison1 || word == kListPoison1Bare; }
constexpr bool is_list_poison2(std::uint64_t word) { return word == kListPoison2 || word == kListPoison2Bare; }

} // namespace orvik::linux
