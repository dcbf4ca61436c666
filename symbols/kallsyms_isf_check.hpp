#pragma once
// The recovered kallsyms table held against the ISF. Both describe the same
// kernel build: a symbol's running address is its ISF address moved by the
// KASLR shift that kernel identification measured. A table whose offsets or
// relative base were overwritten can still look sorted and self-consistent
// (every address moved by the same few bytes), so its addresses are trusted
// only where they agree with the ISF on the symbols every kernel has
// (`_text`, `_stext`, `_etext`, `sys_call_table`, `init_task`) and on a
// spread of text symbols across the table.
//
// Where the table cannot be trusted (it disagrees with the ISF, or fails the
// plausibility rules of kallsyms_plausibility.hpp, or holds names only) and
// the ISF has symbol addresses, the table's names are given the ISF's
// addresses plus the shift: the hook checks then name pointers and bound the
// kernel text from the ISF. Without them the table keeps its
// address_problem, and the checks that place pointers are not checked.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvik {
class IsfSymbols;
}

namespace orvik::linux {

struct KallsymsResult;
struct KernelContext;

// Text symbols of the table compared with the ISF besides the fixed ones.
inline constexpr std::size_t kKallsymsIsfSample = 64;
// Above this many disagreeing sampled symbols (in thousandths of those
// compared) the table disagrees with the ISF; any disagreeing fixed symbol
// is enough.
inline constexpr unsigned kKallsymsIsfMismatchPerMille = 125;

// Why the ISF's addresses cannot be compared with the table's, without a
// line feed: the ISF has no kernel-image addresses for `_text`/`_stext` or
// `init_task`, or the KASLR shift was not measured (init_task not found in
// the dump). Empty when they can.
std::string isf_addresses_unusable(const IsfSymbols& isf, const KernelContext& kernel);

// The running address of the ISF symbol `name`: its ISF address moved by the
// shift when it lies in the kernel image; per-CPU offsets and other small
// values unchanged. 0 when the ISF lacks it or gives 0.
std::uint64_t isf_running_address(const IsfSymbols& isf, const KernelContext& kernel, const char* name);

// Why the table's addresses disagree with the ISF's plus the shift, without a
// line feed; empty when they agree, when the table holds names only, or when
// the ISF cannot be compared (isf_addresses_unusable).
std::string cross_check_kallsyms(const KallsymsResult& kallsyms, const IsfSymbols& isf,
                                 const KernelContext& kernel);

// Holds an ISF of another build of the dump's release whose addresses all
// fit (KernelContext::isf_other_build, a caveat) to the table too: where the
// table disagrees, that build's code lies elsewhere than the running
// kernel's, and the caveat becomes an ISF mismatch. Nothing changes when
// there is no such caveat or the table cannot be compared.
void hold_other_build_to_kallsyms(KernelContext& kernel, const KallsymsResult& kallsyms, const IsfSymbols& isf);

// Holds the table against the ISF and, when its addresses cannot be trusted,
// replaces them by the ISF's (see the file comment): `addresses_from_isf` is
// then set, `address_problem` emptied and `isf_note` says why. When the ISF
// cannot stand in, `address_problem` says why the table was refused and why
// the ISF could not replace it. A table that was not extracted is left as
// it is.
void reconcile_kallsyms_with_isf(KallsymsResult& kallsyms, const IsfSymbols& isf, const KernelContext& kernel);

} // namespace orvik::linux
