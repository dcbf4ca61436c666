#pragma once
// A process's argument strings and environment, read from its own user
// memory between the addresses its memory descriptor records.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct KernelContext;
struct Process;

// One range is read up to this many bytes.
inline constexpr std::uint64_t kMaxUserRange = 16ULL * 1024 * 1024;

// Both files hold the bytes the kernel's own /proc files would: the range as
// the process left it in memory, trailing NULs included, cut short at the
// first page that is not mapped or not captured (where the kernel would stop
// reading too, or would fault in a page the dump does not have).

// The argument bytes [arg_start, arg_end); when the process overwrote the
// final NUL (setproctitle), the title from arg_start up to its first NUL,
// within one page and the argument and environment areas. Empty for a kernel
// thread, a process that has not set up its environment yet (env_end 0), an
// empty or unreadable range. Throws orvik::Error (the ISF's message) when the
// ISF lacks mm_struct.arg_start or arg_end, and what resolve_user_pgd throws.
std::string gen_cmdline(const KernelView& view, const Process& process);

// The argument bytes as one line, still the process's own bytes: each NUL
// (between arguments), TAB, LF and CR a blank, the blanks at the end
// dropped. A report shows the result with shown_name, so that what the
// process put in its arguments is shown and never acted on by a terminal.
std::string cmdline_one_line(std::string_view raw);

// The environment bytes [env_start, env_end), or one diagnostic line
// beginning "; " when they cannot be had (kernel thread, ISF without the env
// offsets, no page table, an invalid or empty range, a first page that
// cannot be read). Throws only what resolve_user_pgd throws.
std::string gen_environ(const KernelView& view, const Process& process);

} // namespace orvik::linux
