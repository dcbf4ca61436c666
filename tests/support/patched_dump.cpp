#include "tests/support/patched_dump.hpp"

#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "tests/support/corpus.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace tarvelin::test {

namespace fs = std::filesystem;
using namespace orvik::linux;

PatchedLayer::PatchedLayer(const orvik::PhysicalLayer& base, std::vector<Patch> patches)
    : base_(base), patches_(std::move(patches))
{
}

std::uint64_t PatchedLayer::max_address() const { return base_.max_address(); }

std::uint64_t PatchedLayer::read(std::uint64_t address, void* buffer, std::uint64_t length) const
{
    const std::uint64_t got = base_.read(address, buffer, length);
    auto* out = static_cast<char*>(buffer);
    for (const Patch& p : patches_) {
        const std::uint64_t lo = std::max(address, p.pa);
        const std::uint64_t hi = std::min(address + length, p.pa + p.bytes.size());
        if (lo < hi)
            std::memcpy(out + (lo - address), p.bytes.data() + (lo - p.pa), hi - lo);
    }
    return got;
}

const std::string& PatchedLayer::format_name() const { return base_.format_name(); }
const std::string& PatchedLayer::source_name() const { return base_.source_name(); }
std::vector<orvik::PhysicalLayer::Range> PatchedLayer::ranges() const { return base_.ranges(); }
std::vector<orvik::PhysicalLayer::Range> PatchedLayer::stored_ranges() const { return base_.stored_ranges(); }


PatchedGuest::PatchedGuest(const GuestParts& g, std::vector<Patch> patches, bool relist)
    : layer(*g.layer, std::move(patches)), view(g.view())
{
    view.layer = &layer;
    if (relist) {
        processes = orvik::linux::list_processes(view, &status);
        view.processes = &processes;
        view.task_list = &status;
    }
}

ScratchDir::ScratchDir(const std::string& tag)
    : path(fs::temp_directory_path() / ("tarvelin-" + tag + "-" + std::to_string(::getpid())))
{
    fs::create_directories(path);
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::uint64_t pa_of(const KernelView& view, std::uint64_t va)
{
    const KvaTranslation t = kva_translate(view, va);
    EXPECT_TRUE(t.ok) << std::hex << va;
    return t.pa;
}

std::uint64_t symbol_pa(const KernelView& view, const char* name)
{
    const std::uint64_t va = resolve_symbol_address(view, name);
    EXPECT_NE(va, 0u) << name;
    return pa_of(view, va);
}

std::uint64_t u64_at(const KernelView& view, std::uint64_t va) { return kva_read_u64(view, va).value_or(0); }

std::uint64_t isf_offset(const KernelView& view, const char* type, const char* member)
{
    const KRead<std::uint64_t> at = offset_of(view, type, member);
    EXPECT_TRUE(at.ok()) << at.missing();
    return at.value_or(0);
}

std::uint64_t isf_type_size(const KernelView& view, const char* type)
{
    const std::optional<StructLayout> layout = find_layout(view, type);
    EXPECT_TRUE(layout && layout->size() != 0) << type;
    return layout ? layout->size() : 0;
}

std::vector<Patch> loop_list(const KernelView& view, std::uint64_t head_va)
{
    const std::uint64_t first = kva_read_u64(view, head_va).value_or(0);
    const std::uint64_t second = kva_read_u64(view, first).value_or(0);
    const std::uint64_t third = kva_read_u64(view, second).value_or(0);
    EXPECT_TRUE(first != 0 && second != 0 && third != 0);
    return {{pa_of(view, third), le64(second)}};
}

std::uint64_t pid_allocator_slot(const KernelView& view, std::uint64_t pid)
{
    const std::uint64_t head = symbol_address(view, "init_pid_ns").value_or(0) +
                               isf_offset(view, "pid_namespace", "idr") + isf_offset(view, "idr", "idr_rt") +
                               isf_offset(view, "xarray", "xa_head");
    const std::uint64_t slots = isf_offset(view, "xa_node", "slots");
    // An xarray entry tagged 2 (and above the internal values) is a node
    // of 64 slots.
    std::vector<std::uint64_t> pending{head};
    for (int visited = 0; !pending.empty() && visited < 100000; ++visited) {
        const std::uint64_t at = pending.back();
        pending.pop_back();
        const std::uint64_t value = kva_read_u64(view, at).value_or(0);
        if (value == pid)
            return at;
        if ((value & 3) == 2 && value > 4096)
            for (std::uint64_t i = 0; i < 64; ++i)
                pending.push_back((value & ~std::uint64_t{3}) + slots + 8 * i);
    }
    return 0;
}

fs::path write_patched_copy(const fs::path& raw, const fs::path& dir, const std::string& name,
                            const std::vector<Patch>& patches)
{
    const fs::path copy = dir / name;
    fs::copy_file(raw, copy, fs::copy_options::overwrite_existing);
    std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
    for (const Patch& p : patches) {
        out.seekp(static_cast<std::streamoff>(p.pa));
        out.write(p.bytes.data(), static_cast<std::streamsize>(p.bytes.size()));
    }
    EXPECT_TRUE(out.good()) << "patching " << copy;
    return copy;
}

std::unique_ptr<orvik::Engine> open_corpus_engine(const fs::path& dump)
{
    orvik::Engine::Options options;
    options.dump = dump;
    options.symbols = corpus_isf();
    return orvik::Engine::create(options);
}

} // namespace tarvelin::test
