#pragma once
// A process's argument strings and environment, read from its own user
// memory between the addresses its memory descriptor records.

#include <cstdint>
#include <vector>

namespace orvik {
class PhysicalLayer;
class IsfSymbols;
} // namespace orvik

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
std::vector<std::uint8_t> gen_cmdline(const PhysicalLayer& layer, const IsfSymbols& isf,
                                      const KernelContext& kctx, const Process& process);

// The environment bytes [env_start, env_end), or one diagnostic line
// beginning "; " when they cannot be had (kernel thread, ISF without the env
// offsets, no page table, an invalid or empty range, a first page that
// cannot be read). Throws only what resolve_user_pgd throws.
std::vector<std::uint8_t> gen_environ(const PhysicalLayer& layer, const IsfSymbols& isf,
                                      const KernelContext& kctx, const Process& process);

} // namespace orvik::linux
