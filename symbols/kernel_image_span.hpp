#pragma once
// Where the running kernel image lies: the running addresses of _text and
// _end (KernelContext::image_start, image_end). The kernel maps that span
// linearly onto its physical copy; below _text its page table maps nothing
// and above _end only what its page table says, so the kernel reader takes
// the linear rule for the span alone.

#include "memory/kernel_context.hpp"

namespace orvik {
class IsfSymbols;
} // namespace orvik

namespace orvik::linux {

struct KallsymsResult;

// Places the span from the ISF's _text and _end moved by the virtual shift
// or, when the ISF lacks either, from the kallsyms table's (running
// addresses already). A span is taken only when it lies in the image region
// and holds init_task's running address (a table of a damaged or crafted
// dump cannot then cut the kernel's own data out of it); otherwise it stays
// unknown and the whole image region is read linearly as before. A span
// already placed is kept. resolve_kernel places it from the ISF; the Engine
// tries again with kallsyms once the table is extracted.
void place_kernel_image_span(KernelContext& kernel, const IsfSymbols& isf,
                             const KallsymsResult* kallsyms = nullptr);

} // namespace orvik::linux
