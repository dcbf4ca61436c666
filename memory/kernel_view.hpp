#pragma once
// What an analysis reads the dumped kernel through: the dump's physical
// layer, the ISF, the identified kernel, its page table, the task list and
// kallsyms. The Engine owns all of these and hands out a view of them
// (Engine::view(), or implicitly wherever a view is asked for); a view is a
// handful of pointers, cheap to copy, and never owns what it points to.
//
// Kernel memory is read through the view with kva_read and its siblings
// (memory/kva_reader.hpp); kernel structures by name through the typed layer
// (symbols/kernel_object.hpp).

#include <atomic>
#include <cstdint>
#include <vector>

namespace orvik {
class PhysicalLayer;
class IsfSymbols;
namespace x86_64 {
struct PageTable;
}
} // namespace orvik

namespace orvik::linux {

struct KernelContext;
struct Process;
struct TaskListStatus;
struct KallsymsResult;
struct SharedLists;

struct KernelView {
    const PhysicalLayer* layer = nullptr;
    const IsfSymbols* symbols = nullptr;
    const KernelContext* kernel = nullptr;
    // The kernel's own page table; null when none was made.
    const x86_64::PageTable* kernel_page_table = nullptr;
    // Where the physical address of init_mm's page table is kept once looked
    // up (all ones until then); null: looked up on every use.
    std::atomic<std::uint64_t>* init_mm_pgd_cache = nullptr;
    // The task list and kallsyms of start-up; null when not available.
    const std::vector<Process>* processes = nullptr;
    // How the walk that made `processes` ended; null when not known.
    const TaskListStatus* task_list = nullptr;
    const KallsymsResult* kallsyms = nullptr;
    // Lists built once and shared (linux/shared_lists.hpp); null: none.
    SharedLists* shared = nullptr;
};

// A view of parts that do not come from an Engine (tests, tools). The view
// points to the parts, so each must outlive it: temporaries are refused (see
// the deleted overloads below); keep a context returned by value in a
// variable first.
inline KernelView kernel_view_of(const PhysicalLayer& layer, const IsfSymbols& isf, const KernelContext& kernel,
                                 const x86_64::PageTable* kernel_page_table = nullptr)
{
    KernelView view;
    view.layer = &layer;
    view.symbols = &isf;
    view.kernel = &kernel;
    view.kernel_page_table = kernel_page_table;
    return view;
}

// A view of a temporary would point to freed memory once the full
// expression ends.
KernelView kernel_view_of(const PhysicalLayer&& layer, const IsfSymbols& isf, const KernelContext& kernel,
                          const x86_64::PageTable* kernel_page_table = nullptr) = delete;
KernelView kernel_view_of(const PhysicalLayer& layer, const IsfSymbols&& isf, const KernelContext& kernel,
                          const x86_64::PageTable* kernel_page_table = nullptr) = delete;
KernelView kernel_view_of(const PhysicalLayer& layer, const IsfSymbols& isf, const KernelContext&& kernel,
                          const x86_64::PageTable* kernel_page_table = nullptr) = delete;

} // namespace orvik::linux
