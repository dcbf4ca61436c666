#pragma once
// Start-up builds some hundred thousand small heap objects (the ISF's type
// and symbol maps, the kallsyms table); on virtual machines every first
// touch of a 4 KiB page is an expensive fault. Backing the main heap with
// transparent huge pages, where the system allows it (the "madvise" mode
// most distributions ship), cuts those faults by an order of magnitude.

#include <cstddef>

namespace orvik {

// Reserves the first stretch of the main heap in one piece and asks for
// huge pages on it. Call once at the start of main, before any thread
// starts. Does nothing where the system refuses; never fails.
void prefer_huge_pages_for_main_heap();

// Once start-up is done: the heap grows and shrinks by the usual small pad
// again, so that memory freed later (a large report read through the mount)
// is handed back instead of being kept as the reserve.
void settle_main_heap_after_startup();

} // namespace orvik

namespace orvik {

// For a long-running server whose requests each allocate and free a buffer
// of up to `largest` bytes (the mount's reads): such buffers come from the
// heap and are reused, instead of a fresh mapping (and a fault per page)
// for every request. At most about twice `largest` stays held.
void reuse_request_buffers(std::size_t largest);

} // namespace orvik
