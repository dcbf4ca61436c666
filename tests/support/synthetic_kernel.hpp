#pragma once
// A tiny, hand-made Linux kernel in memory for unit tests of kernel readers.
//
// It holds a physical address space (FakePhysical), a small ISF document
// built by the test, kernel page tables (FakePageTables) mapping the direct
// map, the kernel image and a module/vmalloc area, and the KernelContext that
// kernel identification would produce for it. init_task ("swapper/0"),
// init_mm, init_top_pgt and linux_banner sit in the kernel image at their
// ISF addresses moved by the two KASLR shifts, which differ by default.
//
//   SyntheticKernel k;                                   // default layout
//   auto mm = k.add_mm();
//   auto bash = k.add_task({.pid = 100, .comm = "bash", .uid = 1000, .mm = mm});
//   k.add_task({.pid = 101, .comm = "bash", .parent = bash});
//   auto engine = k.make_engine();                       // an orvik::Engine
//   orvik::linux::kva_read(*engine, bash, buf, 16);
//
// Addresses returned by the helpers are running kernel virtual addresses
// (direct map for heap objects, image for image symbols, module area for
// vmalloc allocations); `pa_of` translates any of them. The kernel page table
// maps everything the fixture allocates. Changes made after make_engine()
// are visible to that Engine (it reads the same bytes), but the Engine's
// KernelContext and ISF are copies taken at make_engine() time.

#include "memory/paging.hpp"
#include "symbols/kernel_resolver.hpp"
#include "tests/support/fake_page_tables.hpp"
#include "tests/support/fake_physical.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {
class Engine;
class IsfSymbols;
} // namespace orvik

namespace tarvelin::test {

// An ISF document assembled field by field. Types and members are kept in
// maps; json() renders a document IsfSymbols::parse accepts.
class SyntheticIsf {
public:
    // JSON type descriptions usable as `type_json` below.
    static constexpr const char* kU64 = R"({"kind": "base", "name": "long unsigned int"})";
    static constexpr const char* kU32 = R"({"kind": "base", "name": "unsigned int"})";
    static constexpr const char* kI32 = R"({"kind": "base", "name": "int"})";
    static constexpr const char* kPointer =
        R"({"kind": "pointer", "subtype": {"kind": "base", "name": "void"}})";
    static std::string struct_type(std::string_view name);    // {"kind": "struct", "name": ...}
    static std::string pointer_to(std::string_view name);     // pointer to struct `name`
    static std::string char_array(std::uint32_t count);      // char[count]

    // Creates or resizes a struct type (its members are kept).
    void set_type(const std::string& name, std::uint64_t size, const std::string& kind = "struct");
    // Adds or moves a member; creates the type (size 0) when missing.
    void set_field(const std::string& type, const std::string& field, std::uint64_t offset,
                   const std::string& type_json = kU64);
    void remove_field(const std::string& type, const std::string& field);
    void remove_type(const std::string& name);

    // Symbol addresses are ISF (link-time) addresses.
    void set_symbol(const std::string& name, std::uint64_t isf_address,
                    const std::string& type_json = "");
    void remove_symbol(const std::string& name);
    std::optional<std::uint64_t> symbol(const std::string& name) const;
    std::uint64_t offset(const std::string& type, const std::string& field) const; // throws when missing
    std::uint64_t size(const std::string& type) const;                              // throws when missing

    // Release in the metadata ("vmlinux-" is prepended); empty = no metadata.
    std::string release;

    std::string json() const;
    std::unique_ptr<orvik::IsfSymbols> parse() const;

private:
    struct Field {
        std::uint64_t offset = 0;
        std::string type_json;
    };
    struct Type {
        std::string kind = "struct";
        std::uint64_t size = 0;
        std::map<std::string, Field> fields;
    };
    struct Symbol {
        std::uint64_t address = 0;
        std::string type_json;
    };
    std::map<std::string, Type> types_;
    std::map<std::string, Symbol> symbols_;
};

class SyntheticKernel {
public:
    static constexpr std::uint64_t kLinkImageBase = 0xffffffff80000000ULL;
    static constexpr std::uint64_t kLinkText = 0xffffffff81000000ULL; // ISF address of _text
    // Offsets from _text (link time) of the fixed image objects.
    static constexpr std::uint64_t kBannerOffset = 0x200000;
    static constexpr std::uint64_t kTopPgtOffset = 0x400000;
    static constexpr std::uint64_t kInitTaskOffset = 0x410000;
    static constexpr std::uint64_t kInitMmOffset = 0x418000;
    static constexpr std::uint64_t kInitCredOffset = 0x419000;
    static constexpr std::uint64_t kImageDataOffset = 0x420000; // add_image_symbol() area
    static constexpr std::uint64_t kImageSize = 0x600000;
    static constexpr std::uint64_t kModuleAreaStart = 0xffffffffc0000000ULL;

    struct Layout {
        std::uint64_t memory_size = 64ULL << 20;
        // Physical: _text lies at (kLinkText - kLinkImageBase) + kaslr_phys.
        std::int64_t kaslr_phys = 0x1000000;
        // Virtual: _text runs at kLinkText + kaslr_virt.
        std::int64_t kaslr_virt = 0x3a00000;
        std::uint64_t direct_map_base = 0xffff9a0c40000000ULL; // must be 1 GiB aligned
        std::string banner =
            "Linux version 6.1.0-synthetic (tester@example.invalid) (gcc 12.2.0) #1 SMP PREEMPT_DYNAMIC";
        std::string release = "6.1.0-synthetic";
        // The ISF's symbol addresses are running addresses already (as in an
        // ISF built from kallsyms): identification then measures a virtual
        // shift of 0 and a physical shift of kaslr_phys - kaslr_virt.
        bool isf_running_addresses = false;
    };

    struct TaskSpec {
        std::uint32_t pid = 0;
        std::uint32_t tgid = 0; // 0: same as pid
        std::string comm = {};  // written into the 16-byte comm field (truncated)
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        std::uint64_t parent = 0; // task VA of real_parent and parent; 0: init_task
        std::uint64_t mm = 0;     // mm_struct VA; 0: kernel thread
        std::optional<std::uint64_t> pa = std::nullopt; // place the task_struct here; allocated when empty
        bool link = true;         // append to init_task's task list
        bool cred = true;         // allocate a cred holding uid/gid (else cred pointer 0)
    };

    SyntheticKernel();
    explicit SyntheticKernel(Layout layout);
    ~SyntheticKernel();
    SyntheticKernel(const SyntheticKernel&) = delete;
    SyntheticKernel& operator=(const SyntheticKernel&) = delete;

    const Layout& layout() const { return layout_; }
    FakePhysical& memory() { return *memory_; }
    const FakePhysical& memory() const { return *memory_; }
    FakePageTables& page_tables() { return *kernel_tables_; }
    SyntheticIsf& isf() { return isf_; }
    const SyntheticIsf& isf() const { return isf_; }

    // --- addresses -------------------------------------------------------
    std::uint64_t dtb_pa() const;                       // init_top_pgt
    std::uint64_t init_task_va() const;                 // running address
    std::uint64_t init_task_pa() const;
    std::uint64_t init_mm_va() const;
    std::uint64_t banner_pa() const;
    // ISF address -> running address / physical address, as context() says.
    std::uint64_t running(std::uint64_t isf_address) const;
    std::uint64_t image_pa(std::uint64_t isf_address) const;
    // Link-time address -> the ISF address the document holds for it.
    std::uint64_t isf_address(std::uint64_t link_address) const;
    std::uint64_t dm(std::uint64_t pa) const { return layout_.direct_map_base + pa; }
    // Physical address of any mapped kernel VA; throws std::logic_error when unmapped.
    std::uint64_t pa_of(std::uint64_t va) const;
    // Offset of a member in the current ISF (throws when missing).
    std::uint64_t off(const std::string& type, const std::string& field) const
    {
        return isf_.offset(type, field);
    }

    // The context kernel identification should find for this kernel. It is
    // fixed by the layout and lives as long as the fixture, so views may
    // point to it.
    const orvik::linux::KernelContext& context() const { return context_; }

    // --- memory ----------------------------------------------------------
    // Zeroed physical memory from the heap (outside image and tables).
    std::uint64_t alloc_pa(std::uint64_t size, std::uint64_t align = 64);
    // The same, returned as its direct-map address.
    std::uint64_t alloc(std::uint64_t size, std::uint64_t align = 64) { return dm(alloc_pa(size, align)); }
    // Page-backed memory in the module area, mapped 4 KiB page by page onto
    // separate heap pages; returns its VA.
    std::uint64_t alloc_vmalloc(std::uint64_t size);
    // Reserves `size` bytes in the image data area, names them `name` in the
    // ISF and returns their running address.
    std::uint64_t add_image_symbol(const std::string& name, std::uint64_t size,
                                   const std::string& type_json = "");

    void write(std::uint64_t va, const void* data, std::size_t length); // through the page table
    void write_u64(std::uint64_t va, std::uint64_t value);
    void write_u32(std::uint64_t va, std::uint32_t value);
    // Writes `text` and NUL padding up to `field_size` bytes (text truncated to fit).
    void write_str(std::uint64_t va, std::string_view text, std::size_t field_size);
    std::uint64_t read_u64(std::uint64_t va) const;
    std::uint32_t read_u32(std::uint64_t va) const;
    // Writes `value` into member `field` of the `type` object at `va`.
    void set_u64(std::uint64_t va, const std::string& type, const std::string& field, std::uint64_t value);
    void set_u32(std::uint64_t va, const std::string& type, const std::string& field, std::uint32_t value);

    // --- lists -----------------------------------------------------------
    void init_list_head(std::uint64_t head_va);        // next = prev = head
    void list_add_tail(std::uint64_t head_va, std::uint64_t node_va);
    // Makes head -> nodes[0] -> ... -> head, circular in both directions.
    void link_list(std::uint64_t head_va, const std::vector<std::uint64_t>& node_vas);

    // --- kernel objects --------------------------------------------------
    // A task_struct (see TaskSpec); returns its VA.
    std::uint64_t add_task(const TaskSpec& spec);
    // A cred with uid/gid (and the e/s/fs variants set alike); returns its VA.
    std::uint64_t add_cred(std::uint32_t uid, std::uint32_t gid);
    // One thread group: a signal_struct whose thread list holds `leader`
    // and then `threads`, each task's signal pointing at it.
    void add_thread_group(std::uint64_t leader, const std::vector<std::uint64_t>& threads);
    // An mm_struct whose pgd is `pgd_pa` (0: a fresh empty user page table,
    // reachable through user_tables()); returns its VA.
    std::uint64_t add_mm(std::uint64_t pgd_pa = 0);
    // Builder of the user page table that add_mm made for `mm_va`; null when
    // the mm was given its own pgd.
    FakePageTables* user_tables(std::uint64_t mm_va);
    // A fresh page-table builder with its own root and a pool of `pages` pages.
    FakePageTables& add_page_tables(std::uint64_t pages = 64);

    // --- engine ----------------------------------------------------------
    // The ISF as the Engine sees it.
    std::unique_ptr<orvik::IsfSymbols> symbols() const { return isf_.parse(); }
    // A ready Engine over this kernel: layer (a view of memory()), the parsed
    // ISF, the kernel page table and `context` (default: context()). Its
    // task list is empty; the fixture must outlive it.
    std::unique_ptr<orvik::Engine> make_engine() const;
    std::unique_ptr<orvik::Engine> make_engine(const orvik::linux::KernelContext& context) const;
    // A physical layer that reads memory() (for code that takes ownership of one).
    std::unique_ptr<orvik::PhysicalLayer> layer_view() const;

private:
    orvik::linux::KernelContext build_context() const;
    void build();
    void fill_default_isf();
    std::uint64_t take(std::uint64_t size, std::uint64_t align);

    Layout layout_;
    orvik::linux::KernelContext context_; // from layout_ alone
    std::unique_ptr<FakePhysical> memory_;
    std::unique_ptr<FakePageTables> kernel_tables_;
    std::deque<FakePageTables> extra_tables_;
    std::map<std::uint64_t, FakePageTables*> mm_tables_;
    SyntheticIsf isf_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> heap_; // free [start, end) ranges
    std::uint64_t image_data_next_ = kImageDataOffset;
    std::uint64_t vmalloc_next_ = kModuleAreaStart + 0x1000000;
};

} // namespace tarvelin::test
