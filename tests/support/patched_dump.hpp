#pragma once
// Damaged copies of a real guest for tests: a few bytes of the dump
// replaced, either laid over the opened dump in memory (PatchedLayer, no
// copy made) or written into a copy of the dump file in a scratch folder
// that an Engine then opens.

#include "memory/kernel_view.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "memory/physical_layer.hpp"
#include "tests/test_formats_support.hpp" // le64
#include "vfs/engine.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvelin::test {

// Bytes that replace the dump's at one physical address.
struct Patch {
    std::uint64_t pa = 0;
    std::string bytes;
};

// A dump with bytes replaced, as a copy would read, without copying it.
class PatchedLayer : public orvik::PhysicalLayer {
public:
    PatchedLayer(const orvik::PhysicalLayer& base, std::vector<Patch> patches);
    std::uint64_t max_address() const override;
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override;
    const std::string& format_name() const override;
    const std::string& source_name() const override;
    std::vector<Range> ranges() const override;
    std::vector<Range> stored_ranges() const override;

private:
    const orvik::PhysicalLayer& base_;
    std::vector<Patch> patches_;
};

// The view of a guest with its dump patched in memory; with `relist`, its
// task list read again from the patched dump (a task taken off it is then
// no longer listed), with how that walk went.
struct PatchedGuest {
    PatchedLayer layer;
    std::vector<orvik::linux::Process> processes;
    orvik::linux::TaskListStatus status;
    orvik::linux::KernelView view;
    PatchedGuest(const GuestParts& g, std::vector<Patch> patches, bool relist = false);
};

// A temporary folder removed with everything in it, whatever the test did.
struct ScratchDir {
    explicit ScratchDir(const std::string& tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path path;
};

// The physical address of a kernel address (a test failure when unmapped).
std::uint64_t pa_of(const orvik::linux::KernelView& view, std::uint64_t va);
// The physical address of a kernel symbol (a test failure when unknown).
std::uint64_t symbol_pa(const orvik::linux::KernelView& view, const char* name);
// The 8-byte word at a kernel address; 0 when it cannot be read.
std::uint64_t u64_at(const orvik::linux::KernelView& view, std::uint64_t va);
// The offset of an ISF member and the size of an ISF type; a test failure
// (and 0) when the ISF lacks them.
std::uint64_t isf_offset(const orvik::linux::KernelView& view, const char* type, const char* member);
std::uint64_t isf_type_size(const orvik::linux::KernelView& view, const char* type);
// The third node of the circular list at `head_va` made to point back at
// the second: a walk loops before it comes back to its head.
std::vector<Patch> loop_list(const orvik::linux::KernelView& view, std::uint64_t head_va);

// The word of the PID allocator (init_pid_ns's xarray) that holds the
// struct pid at `pid`; 0 when no slot does.
std::uint64_t pid_allocator_slot(const orvik::linux::KernelView& view, std::uint64_t pid);

// Copies a raw dump into `dir` under `name` and writes the patches into the
// copy (a raw dump's file offset is its physical address); the copy's path.
std::filesystem::path write_patched_copy(const std::filesystem::path& raw, const std::filesystem::path& dir,
                                         const std::string& name, const std::vector<Patch>& patches);

// An Engine over a dump with the corpus ISF.
std::unique_ptr<orvik::Engine> open_corpus_engine(const std::filesystem::path& dump);

} // namespace tarvelin::test
