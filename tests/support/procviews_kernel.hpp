#pragma once
// A synthetic kernel with processes for tests of the process views: the
// SyntheticKernel fixture plus the task, memory-descriptor, memory-area and
// maple-tree layout those readers need, and builders for area trees and
// user memory.
//
//   ProcViewsKernel pk;
//   auto proc = pk.add_process({.pid = 100, .comm = "cat"});
//   pk.set_areas(proc, {{0x400000, 0x401000, kVmaRead, 0, 0}});
//   pk.write_user(proc, 0x7ffd0000, "a\0b\0"sv);
//   auto isf = pk.symbols();
//   auto vmas = orvik::linux::enumerate_vmas(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record);

#include "linux/process/vma.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/synthetic_kernel.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::test {

class ProcViewsKernel {
public:
    struct ProcessSpec {
        std::uint32_t pid = 100;
        std::uint32_t ppid = 1;
        std::string comm = "proc";
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        bool user = true;           // false: a kernel thread (no mm)
    };

    struct Proc {
        orvik::linux::Process record; // pid, tgid, ppid, uid, gid, comm, task_va, mm
        std::uint64_t task = 0;
        std::uint64_t mm = 0;
        FakePageTables* tables = nullptr; // user page tables (null for a kernel thread)
    };

    // One slot of a maple node: the entry and the last index it covers.
    struct Slot {
        std::uint64_t entry = 0;
        std::uint64_t last = 0;
    };

    // Maple node type numbers.
    static constexpr unsigned kLeaf = 1;
    static constexpr unsigned kRange = 2;
    static constexpr unsigned kArange = 3;

    explicit ProcViewsKernel(std::uint64_t memory_size = 128ULL << 20);

    SyntheticKernel& kernel() { return kernel_; }
    SyntheticIsf& isf() { return kernel_.isf(); }
    const orvik::PhysicalLayer& layer() const { return kernel_.memory(); }
    FakePhysical& memory() { return kernel_.memory(); }
    const orvik::linux::KernelContext& context() const { return kernel_.context(); }
    // The ISF as the readers see it (parse after the last ISF change).
    std::unique_ptr<orvik::IsfSymbols> symbols() const { return kernel_.symbols(); }

    Proc add_process(const ProcessSpec& spec);

    // Direct-map helpers (fast: no page-table walk).
    std::uint64_t alloc(std::uint64_t size, std::uint64_t align = 64) { return kernel_.alloc(size, align); }
    void put64(std::uint64_t va, std::uint64_t value);
    void put32(std::uint64_t va, std::uint32_t value);
    void set64(std::uint64_t object, const char* type, const char* field, std::uint64_t value);
    void set32(std::uint64_t object, const char* type, const char* field, std::uint32_t value);

    // A vm_area_struct holding `vma`; returns its address.
    std::uint64_t add_vma(const orvik::linux::Vma& vma);

    // A maple node of `type` covering [min, max] with the given slots (at
    // most 16 for leaf and range nodes, 10 for allocation-range nodes): the
    // pivots are the slots' `last` values (as many as the node has pivots);
    // the metadata end is slots.size() - 1 unless `meta_end` says otherwise
    // (not written for a full 16-slot node, whose last slot holds it).
    // Returns the encoded child entry (address | type << 3 | 4).
    std::uint64_t add_node(unsigned type, const std::vector<Slot>& slots, int meta_end = -1);
    // Raw node: writes the 256 bytes at a fresh 256-aligned address and
    // returns that address.
    std::uint64_t add_raw_node(const std::uint8_t (&bytes)[256]);
    static std::uint64_t encode(std::uint64_t node, unsigned type) { return node | (type << 3) | 4; }
    // Stores the node `entry` (from add_node) as the mm's tree root, marked
    // as a root node, and makes the node name the mm's tree as its parent;
    // 0 empties the tree.
    void set_root(const Proc& proc, std::uint64_t entry);
    // Stores `root` in the mm's ma_root unchanged.
    void set_raw_root(const Proc& proc, std::uint64_t root);

    // Builds the area tree of `proc` from `areas` (sorted, non-overlapping)
    // as the kernel would: leaves of up to `per_leaf` slots with the gaps as
    // empty slots, and allocation-range inner nodes above them.
    void set_areas(const Proc& proc, const std::vector<orvik::linux::Vma>& areas, unsigned per_leaf = 10);

    // Maps fresh pages at [va, va + size) of the process and returns their
    // physical address (contiguous).
    std::uint64_t map_user(const Proc& proc, std::uint64_t va, std::uint64_t size);
    // Writes bytes into mapped user memory (mapping fresh pages first where
    // nothing is mapped).
    void write_user(const Proc& proc, std::uint64_t va, std::string_view bytes);

    // Memory-descriptor fields (mm_struct members by name).
    void set_mm(const Proc& proc, const char* field, std::uint64_t value) { set64(proc.mm, "mm_struct", field, value); }
    void set_task64(const Proc& proc, const char* field, std::uint64_t value)
    {
        set64(proc.task, "task_struct", field, value);
    }
    void set_task32(const Proc& proc, const char* field, std::uint32_t value)
    {
        set32(proc.task, "task_struct", field, value);
    }

private:
    void extend_isf();
    std::uint64_t dm_pa(std::uint64_t va) const;

    SyntheticKernel kernel_;
};

} // namespace tarvelin::test
