#pragma once
// The user namespace a task's credentials are relative to (cred->user_ns).
// The kernel checks a capability against the namespace that owns what is
// acted on: a set held in a user namespace other than the initial one (a
// rootless container, a browser or app sandbox) gives no power over the
// host, whatever uid runs it there.
//
// A namespace is taken for another one only on evidence the kernel itself
// relies on: a readable user_namespace whose parents lead, one level at a
// time, to init_user_ns. A pointer that cannot be followed so (unreadable,
// damaged, or pointing at something else) is no such evidence.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

// User namespaces nest at most this deep below the initial one: the kernel
// refuses a child only to a parent deeper than 32 levels, so a namespace of
// level 32 still has children, at level 33.
inline constexpr std::uint32_t kMaxUserNsLevel = 33;

enum class CredNamespace {
    Initial, // init_user_ns: the sets apply to the host
    Other,   // a namespace below the initial one: the sets apply inside it only
    Unknown, // not told (`why` says why): judge the sets as the host's
};

struct CredUserNs {
    CredNamespace kind = CredNamespace::Unknown;
    std::uint64_t address = 0; // cred->user_ns as read; 0 when not read
    std::uint32_t level = 0;   // Other: its depth below the initial namespace
    std::uint32_t inum = 0;    // Other: its number in /proc/<pid>/ns/user; 0 when not read
    std::string why;           // Unknown: why not
};

// The user namespace of the credentials at `cred_va`.
CredUserNs read_cred_user_ns(const KernelView& view, std::uint64_t cred_va);

// How a file names a namespace other than the initial one:
// "user:[4026532181] at 0xffff888004a1c000, level 1" (the number left out
// when it was not read).
std::string describe_user_ns(const CredUserNs& ns);

} // namespace orvik::linux
