#include "tests/support/synthetic_kernel.hpp"

#include "symbols/isf_symbols.hpp"
#include "vfs/engine.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarvelin::test {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t k2MiB = 2ULL << 20;
constexpr std::uint64_t kPage = 4096;

std::uint64_t align_up(std::uint64_t value, std::uint64_t align)
{
    return (value + align - 1) / align * align;
}

// A layer that reads another layer it does not own.
class LayerView : public orvik::PhysicalLayer {
public:
    explicit LayerView(const orvik::PhysicalLayer& target) : target_(target) {}
    std::uint64_t max_address() const override { return target_.max_address(); }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        return target_.read(address, buffer, length);
    }
    const std::string& format_name() const override { return target_.format_name(); }
    const std::string& source_name() const override { return target_.source_name(); }
    std::vector<Range> ranges() const override { return target_.ranges(); }

private:
    const orvik::PhysicalLayer& target_;
};

} // namespace

// ---------------------------------------------------------------- SyntheticIsf

std::string SyntheticIsf::struct_type(std::string_view name)
{
    return Json{{"kind", "struct"}, {"name", std::string(name)}}.dump();
}

std::string SyntheticIsf::pointer_to(std::string_view name)
{
    return Json{{"kind", "pointer"}, {"subtype", {{"kind", "struct"}, {"name", std::string(name)}}}}.dump();
}

std::string SyntheticIsf::char_array(std::uint32_t count)
{
    return Json{{"kind", "array"}, {"count", count}, {"subtype", {{"kind", "base"}, {"name", "char"}}}}
        .dump();
}

void SyntheticIsf::set_type(const std::string& name, std::uint64_t size, const std::string& kind)
{
    Type& type = types_[name];
    type.size = size;
    type.kind = kind;
}

void SyntheticIsf::set_field(const std::string& type, const std::string& field, std::uint64_t offset,
                             const std::string& type_json)
{
    types_[type].fields[field] = Field{offset, type_json};
}

void SyntheticIsf::remove_field(const std::string& type, const std::string& field)
{
    if (auto it = types_.find(type); it != types_.end())
        it->second.fields.erase(field);
}

void SyntheticIsf::remove_type(const std::string& name) { types_.erase(name); }

void SyntheticIsf::set_symbol(const std::string& name, std::uint64_t isf_address, const std::string& type_json)
{
    symbols_[name] = Symbol{isf_address, type_json};
}

void SyntheticIsf::remove_symbol(const std::string& name) { symbols_.erase(name); }

std::optional<std::uint64_t> SyntheticIsf::symbol(const std::string& name) const
{
    if (auto it = symbols_.find(name); it != symbols_.end())
        return it->second.address;
    return std::nullopt;
}

std::uint64_t SyntheticIsf::offset(const std::string& type, const std::string& field) const
{
    const auto it = types_.find(type);
    if (it == types_.end())
        throw std::logic_error("SyntheticIsf: no type " + type);
    const auto member = it->second.fields.find(field);
    if (member == it->second.fields.end())
        throw std::logic_error("SyntheticIsf: no field " + type + "." + field);
    return member->second.offset;
}

std::uint64_t SyntheticIsf::size(const std::string& type) const
{
    const auto it = types_.find(type);
    if (it == types_.end())
        throw std::logic_error("SyntheticIsf: no type " + type);
    return it->second.size;
}

std::string SyntheticIsf::json() const
{
    nlohmann::json doc;
    doc["metadata"] = {{"format", "6.2.0"}};
    if (!release.empty())
        doc["metadata"]["linux"] = {{"symbols", Json::array({{{"kind", "dwarf"}, {"name", "vmlinux-" + release}}})}};
    doc["base_types"] = {
        {"char", {{"size", 1}, {"signed", true}, {"kind", "char"}, {"endian", "little"}}},
        {"int", {{"size", 4}, {"signed", true}, {"kind", "int"}, {"endian", "little"}}},
        {"unsigned int", {{"size", 4}, {"signed", false}, {"kind", "int"}, {"endian", "little"}}},
        {"long int", {{"size", 8}, {"signed", true}, {"kind", "int"}, {"endian", "little"}}},
        {"long unsigned int", {{"size", 8}, {"signed", false}, {"kind", "int"}, {"endian", "little"}}},
        {"pointer", {{"size", 8}, {"signed", false}, {"kind", "int"}, {"endian", "little"}}},
    };
    nlohmann::json user = nlohmann::json::object();
    for (const auto& [name, type] : types_) {
        nlohmann::json fields = nlohmann::json::object();
        for (const auto& [field, info] : type.fields)
            fields[field] = {{"offset", info.offset}, {"type", nlohmann::json::parse(info.type_json)}};
        user[name] = {{"kind", type.kind}, {"size", type.size}, {"fields", fields}};
    }
    doc["user_types"] = user;
    doc["enums"] = nlohmann::json::object();
    nlohmann::json symbols = nlohmann::json::object();
    for (const auto& [name, symbol] : symbols_) {
        symbols[name] = {{"address", symbol.address}};
        if (!symbol.type_json.empty())
            symbols[name]["type"] = nlohmann::json::parse(symbol.type_json);
    }
    doc["symbols"] = symbols;
    return doc.dump();
}

std::unique_ptr<orvik::IsfSymbols> SyntheticIsf::parse() const
{
    return orvik::IsfSymbols::parse(json(), "synthetic.json");
}

// ------------------------------------------------------------- SyntheticKernel

SyntheticKernel::SyntheticKernel() : SyntheticKernel(Layout{}) {}

SyntheticKernel::SyntheticKernel(Layout layout) : layout_(std::move(layout))
{
    context_ = build_context();
    build();
    // Where init_mm keeps its root, as identifying the kernel finds it in
    // the ISF just built.
    if (const auto init_mm = isf_.symbol("init_mm"))
        context_.init_mm_pgd_isf = *init_mm + isf_.offset("mm_struct", "pgd");
}

SyntheticKernel::~SyntheticKernel() = default;

std::uint64_t SyntheticKernel::isf_address(std::uint64_t link_address) const
{
    return layout_.isf_running_addresses ? link_address + static_cast<std::uint64_t>(layout_.kaslr_virt)
                                         : link_address;
}

std::uint64_t SyntheticKernel::running(std::uint64_t isf_address) const
{
    return isf_address + static_cast<std::uint64_t>(context().kaslr_virt);
}

std::uint64_t SyntheticKernel::image_pa(std::uint64_t isf_address) const
{
    return isf_address - kLinkImageBase + static_cast<std::uint64_t>(context().kaslr_phys);
}

std::uint64_t SyntheticKernel::dtb_pa() const { return image_pa(isf_address(kLinkText + kTopPgtOffset)); }
std::uint64_t SyntheticKernel::init_task_va() const { return running(isf_address(kLinkText + kInitTaskOffset)); }
std::uint64_t SyntheticKernel::init_task_pa() const { return image_pa(isf_address(kLinkText + kInitTaskOffset)); }
std::uint64_t SyntheticKernel::init_mm_va() const { return running(isf_address(kLinkText + kInitMmOffset)); }
std::uint64_t SyntheticKernel::banner_pa() const { return image_pa(isf_address(kLinkText + kBannerOffset)); }

orvik::linux::KernelContext SyntheticKernel::build_context() const
{
    orvik::linux::KernelContext ctx;
    const std::int64_t virt = layout_.isf_running_addresses ? 0 : layout_.kaslr_virt;
    const std::int64_t phys =
        layout_.isf_running_addresses ? layout_.kaslr_phys - layout_.kaslr_virt : layout_.kaslr_phys;
    ctx.kaslr_phys = phys;
    ctx.kaslr_virt = virt;
    const std::uint64_t init_task_isf = isf_address(kLinkText + kInitTaskOffset);
    ctx.init_task_va = init_task_isf + static_cast<std::uint64_t>(virt);
    ctx.init_task_pa = init_task_isf - kLinkImageBase + static_cast<std::uint64_t>(phys);
    ctx.dtb_pa = isf_address(kLinkText + kTopPgtOffset) - kLinkImageBase + static_cast<std::uint64_t>(phys);
    ctx.direct_map_base = layout_.direct_map_base;
    ctx.banner = layout_.banner;
    ctx.dtb_validated = true;
    ctx.dtb_strategy = "banner-anchored";
    return ctx;
}

std::uint64_t SyntheticKernel::take(std::uint64_t size, std::uint64_t align)
{
    if (size == 0)
        size = 1;
    for (auto& [start, end] : heap_) {
        const std::uint64_t at = align_up(start, align);
        if (at <= end && end - at >= size) {
            start = at + size;
            return at;
        }
    }
    throw std::logic_error("SyntheticKernel: out of heap memory");
}

std::uint64_t SyntheticKernel::alloc_pa(std::uint64_t size, std::uint64_t align)
{
    const std::uint64_t pa = take(size, std::max<std::uint64_t>(align, 1));
    memory_->fill(pa, 0, size);
    return pa;
}

std::uint64_t SyntheticKernel::alloc_vmalloc(std::uint64_t size)
{
    const std::uint64_t pages = std::max<std::uint64_t>(1, align_up(size, kPage) / kPage);
    const std::uint64_t va = vmalloc_next_;
    for (std::uint64_t i = 0; i < pages; ++i)
        kernel_tables_->map_4k(va + i * kPage, alloc_pa(kPage, kPage));
    vmalloc_next_ += (pages + 1) * kPage; // a guard page between allocations
    return va;
}

std::uint64_t SyntheticKernel::add_image_symbol(const std::string& name, std::uint64_t size,
                                                const std::string& type_json)
{
    const std::uint64_t offset = align_up(image_data_next_, 64);
    if (offset + size > kImageSize)
        throw std::logic_error("SyntheticKernel: image data area full");
    image_data_next_ = offset + size;
    const std::uint64_t isf = isf_address(kLinkText + offset);
    isf_.set_symbol(name, isf, type_json);
    memory_->fill(image_pa(isf), 0, size);
    return running(isf);
}

std::uint64_t SyntheticKernel::pa_of(std::uint64_t va) const
{
    const orvik::x86_64::PageTable table{memory_.get(), dtb_pa()};
    const auto pa = table.translate(va);
    if (!pa)
        throw std::logic_error("SyntheticKernel: address not mapped");
    return *pa;
}

void SyntheticKernel::write(std::uint64_t va, const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = va + done;
        const std::size_t piece = std::min<std::size_t>(length - done, kPage - (at & (kPage - 1)));
        memory_->write(pa_of(at), bytes + done, piece);
        done += piece;
    }
}

void SyntheticKernel::write_u64(std::uint64_t va, std::uint64_t value) { write(va, &value, 8); }
void SyntheticKernel::write_u32(std::uint64_t va, std::uint32_t value) { write(va, &value, 4); }

void SyntheticKernel::write_str(std::uint64_t va, std::string_view text, std::size_t field_size)
{
    std::vector<std::uint8_t> bytes(field_size, 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), field_size));
    write(va, bytes.data(), bytes.size());
}

std::uint64_t SyntheticKernel::read_u64(std::uint64_t va) const
{
    std::uint64_t value = 0;
    std::memcpy(&value, memory_->data() + pa_of(va), 8);
    return value;
}

std::uint32_t SyntheticKernel::read_u32(std::uint64_t va) const
{
    std::uint32_t value = 0;
    std::memcpy(&value, memory_->data() + pa_of(va), 4);
    return value;
}

void SyntheticKernel::set_u64(std::uint64_t va, const std::string& type, const std::string& field,
                              std::uint64_t value)
{
    write_u64(va + isf_.offset(type, field), value);
}

void SyntheticKernel::set_u32(std::uint64_t va, const std::string& type, const std::string& field,
                              std::uint32_t value)
{
    write_u32(va + isf_.offset(type, field), value);
}

void SyntheticKernel::init_list_head(std::uint64_t head_va)
{
    write_u64(head_va, head_va);
    write_u64(head_va + 8, head_va);
}

void SyntheticKernel::list_add_tail(std::uint64_t head_va, std::uint64_t node_va)
{
    const std::uint64_t last = read_u64(head_va + 8);
    write_u64(node_va, head_va);
    write_u64(node_va + 8, last);
    write_u64(last, node_va);
    write_u64(head_va + 8, node_va);
}

void SyntheticKernel::link_list(std::uint64_t head_va, const std::vector<std::uint64_t>& node_vas)
{
    init_list_head(head_va);
    for (const std::uint64_t node : node_vas)
        list_add_tail(head_va, node);
}

void SyntheticKernel::add_thread_group(std::uint64_t leader, const std::vector<std::uint64_t>& threads)
{
    const std::uint64_t signal = alloc(isf_.size("signal_struct"), 64);
    const std::uint64_t head = signal + off("signal_struct", "thread_head");
    init_list_head(head);
    std::vector<std::uint64_t> group{leader};
    group.insert(group.end(), threads.begin(), threads.end());
    for (const std::uint64_t task : group) {
        set_u64(task, "task_struct", "signal", signal);
        list_add_tail(head, task + off("task_struct", "thread_node"));
    }
    // A thread's group_leader is its leader, and it shares the leader's mm.
    for (const std::uint64_t task : threads) {
        set_u64(task, "task_struct", "group_leader", leader);
        set_u64(task, "task_struct", "mm", read_u64(leader + off("task_struct", "mm")));
    }
}

std::uint64_t SyntheticKernel::add_cred(std::uint32_t uid, std::uint32_t gid)
{
    const std::uint64_t cred = alloc(std::max<std::uint64_t>(isf_.size("cred"), 8), 64);
    // A test may have removed some of these members from the ISF.
    auto set_if = [&](const char* field, std::uint32_t value) {
        try {
            set_u32(cred, "cred", field, value);
        } catch (const std::logic_error&) {
        }
    };
    for (const char* field : {"uid", "suid", "euid", "fsuid"})
        set_if(field, uid);
    for (const char* field : {"gid", "sgid", "egid", "fsgid"})
        set_if(field, gid);
    set_if("usage", 1);
    return cred;
}

std::uint64_t SyntheticKernel::add_mm(std::uint64_t pgd_pa)
{
    FakePageTables* tables = nullptr;
    if (pgd_pa == 0) {
        tables = &add_page_tables();
        pgd_pa = tables->root();
    }
    const std::uint64_t mm = alloc(std::max<std::uint64_t>(isf_.size("mm_struct"), 8), 64);
    set_u64(mm, "mm_struct", "pgd", dm(pgd_pa));
    if (tables != nullptr)
        mm_tables_[mm] = tables;
    return mm;
}

FakePageTables* SyntheticKernel::user_tables(std::uint64_t mm_va)
{
    const auto it = mm_tables_.find(mm_va);
    return it == mm_tables_.end() ? nullptr : it->second;
}

FakePageTables& SyntheticKernel::add_page_tables(std::uint64_t pages)
{
    const std::uint64_t root = alloc_pa(kPage, kPage);
    const std::uint64_t pool = alloc_pa(pages * kPage, kPage);
    return extra_tables_.emplace_back(*memory_, root, pool);
}

std::uint64_t SyntheticKernel::add_task(const TaskSpec& spec)
{
    const std::uint64_t size = std::max<std::uint64_t>(isf_.size("task_struct"), 8);
    std::uint64_t task = 0;
    if (spec.pa) {
        task = dm(*spec.pa);
        memory_->fill(*spec.pa, 0, size);
    } else {
        task = alloc(size, 64);
    }
    auto set_if = [&](const char* field, std::uint64_t value, bool wide) {
        std::uint64_t offset = 0;
        try {
            offset = isf_.offset("task_struct", field);
        } catch (const std::logic_error&) {
            return;
        }
        if (wide)
            write_u64(task + offset, value);
        else
            write_u32(task + offset, static_cast<std::uint32_t>(value));
    };
    set_if("pid", spec.pid, false);
    set_if("tgid", spec.tgid != 0 ? spec.tgid : spec.pid, false);
    write_str(task + isf_.offset("task_struct", "comm"), spec.comm, 16);
    const std::uint64_t parent = spec.parent != 0 ? spec.parent : init_task_va();
    set_if("real_parent", parent, true);
    set_if("parent", parent, true);
    set_if("group_leader", task, true);
    set_if("mm", spec.mm, true);
    set_if("active_mm", spec.mm, true);
    if (spec.cred) {
        const std::uint64_t cred = add_cred(spec.uid, spec.gid);
        set_if("cred", cred, true);
        set_if("real_cred", cred, true);
    }
    // A task's own lists start empty, pointing at themselves.
    for (const char* list : {"children", "sibling"}) {
        try {
            init_list_head(task + isf_.offset("task_struct", list));
        } catch (const std::logic_error&) {
        }
    }
    const std::uint64_t tasks = task + isf_.offset("task_struct", "tasks");
    if (spec.link) {
        list_add_tail(init_task_va() + isf_.offset("task_struct", "tasks"), tasks);
        // A listed process is on its parent's children list too.
        try {
            list_add_tail(parent + isf_.offset("task_struct", "children"), task + isf_.offset("task_struct", "sibling"));
        } catch (const std::logic_error&) {
        }
    } else {
        init_list_head(tasks);
    }
    return task;
}

void SyntheticKernel::fill_default_isf()
{
    isf_.release = layout_.release;
    isf_.set_type("list_head", 16);
    isf_.set_field("list_head", "next", 0, SyntheticIsf::pointer_to("list_head"));
    isf_.set_field("list_head", "prev", 8, SyntheticIsf::pointer_to("list_head"));

    isf_.set_type("task_struct", 0x1000);
    isf_.set_field("task_struct", "tasks", 0x80, SyntheticIsf::struct_type("list_head"));
    isf_.set_field("task_struct", "mm", 0xa0, SyntheticIsf::pointer_to("mm_struct"));
    isf_.set_field("task_struct", "active_mm", 0xa8, SyntheticIsf::pointer_to("mm_struct"));
    isf_.set_field("task_struct", "pid", 0x100, SyntheticIsf::kI32);
    isf_.set_field("task_struct", "tgid", 0x104, SyntheticIsf::kI32);
    isf_.set_field("task_struct", "real_parent", 0x110, SyntheticIsf::pointer_to("task_struct"));
    isf_.set_field("task_struct", "parent", 0x118, SyntheticIsf::pointer_to("task_struct"));
    isf_.set_field("task_struct", "children", 0x120, SyntheticIsf::struct_type("list_head"));
    isf_.set_field("task_struct", "sibling", 0x130, SyntheticIsf::struct_type("list_head"));
    isf_.set_field("task_struct", "group_leader", 0x140, SyntheticIsf::pointer_to("task_struct"));
    isf_.set_field("task_struct", "thread_group", 0x150, SyntheticIsf::struct_type("list_head"));
    isf_.set_field("task_struct", "thread_node", 0x160, SyntheticIsf::struct_type("list_head"));
    isf_.set_field("task_struct", "signal", 0x170, SyntheticIsf::pointer_to("signal_struct"));
    isf_.set_field("task_struct", "real_cred", 0x1f0, SyntheticIsf::pointer_to("cred"));
    isf_.set_field("task_struct", "cred", 0x1f8, SyntheticIsf::pointer_to("cred"));
    isf_.set_field("task_struct", "comm", 0x200, SyntheticIsf::char_array(16));

    isf_.set_type("cred", 0xa8);
    isf_.set_field("cred", "usage", 0x0, SyntheticIsf::kI32);
    isf_.set_field("cred", "uid", 0x4, SyntheticIsf::kU32);
    isf_.set_field("cred", "gid", 0x8, SyntheticIsf::kU32);
    isf_.set_field("cred", "suid", 0xc, SyntheticIsf::kU32);
    isf_.set_field("cred", "sgid", 0x10, SyntheticIsf::kU32);
    isf_.set_field("cred", "euid", 0x14, SyntheticIsf::kU32);
    isf_.set_field("cred", "egid", 0x18, SyntheticIsf::kU32);
    isf_.set_field("cred", "fsuid", 0x1c, SyntheticIsf::kU32);
    isf_.set_field("cred", "fsgid", 0x20, SyntheticIsf::kU32);

    isf_.set_type("signal_struct", 0x100);
    isf_.set_field("signal_struct", "thread_head", 0x10, SyntheticIsf::struct_type("list_head"));

    isf_.set_type("mm_struct", 0x400);
    isf_.set_field("mm_struct", "pgd", 0x50, SyntheticIsf::kPointer);

    isf_.set_symbol("_text", isf_address(kLinkText));
    isf_.set_symbol("linux_banner", isf_address(kLinkText + kBannerOffset), SyntheticIsf::char_array(512));
    isf_.set_symbol("init_top_pgt", isf_address(kLinkText + kTopPgtOffset));
    isf_.set_symbol("init_task", isf_address(kLinkText + kInitTaskOffset),
                    SyntheticIsf::struct_type("task_struct"));
    isf_.set_symbol("init_mm", isf_address(kLinkText + kInitMmOffset), SyntheticIsf::struct_type("mm_struct"));
    isf_.set_symbol("init_cred", isf_address(kLinkText + kInitCredOffset), SyntheticIsf::struct_type("cred"));
}

void SyntheticKernel::build()
{
    const Layout& l = layout_;
    if (l.direct_map_base % (1ULL << 30) != 0 || l.memory_size % kPage != 0)
        throw std::logic_error("SyntheticKernel: direct-map base or memory size misaligned");
    if (l.kaslr_phys % static_cast<std::int64_t>(kPage) != 0 || l.kaslr_virt % static_cast<std::int64_t>(kPage) != 0)
        throw std::logic_error("SyntheticKernel: KASLR shifts must be page aligned");
    memory_ = std::make_unique<FakePhysical>(l.memory_size);

    const std::uint64_t text_pa = (kLinkText - kLinkImageBase) + static_cast<std::uint64_t>(l.kaslr_phys);
    const std::uint64_t image_end = text_pa + kImageSize;
    const std::uint64_t pool = align_up(image_end, k2MiB);
    const std::uint64_t pool_end = pool + k2MiB;
    if (text_pa < 0x100000 || pool_end > l.memory_size)
        throw std::logic_error("SyntheticKernel: the image does not fit the memory");
    heap_ = {{0x100000, text_pa}, {pool_end, l.memory_size}};

    fill_default_isf();
    kernel_tables_ = std::make_unique<FakePageTables>(*memory_, dtb_pa(), pool);

    // Direct map of all memory (2 MiB pages, the tail in 4 KiB pages).
    std::uint64_t pa = 0;
    for (; pa + k2MiB <= l.memory_size; pa += k2MiB)
        kernel_tables_->map_2m(dm(pa), pa);
    for (; pa < l.memory_size; pa += kPage)
        kernel_tables_->map_4k(dm(pa), pa);
    // Kernel image, 4 KiB pages (the shifts need only be page aligned).
    const std::uint64_t text_va = kLinkText + static_cast<std::uint64_t>(l.kaslr_virt);
    for (std::uint64_t off = 0; off < kImageSize; off += kPage)
        kernel_tables_->map_4k(text_va + off, text_pa + off);

    // Banner, init_mm, init_cred, init_task.
    write_str(running(*isf_.symbol("linux_banner")), l.banner, l.banner.size() + 1);
    const std::uint64_t init_mm = init_mm_va();
    set_u64(init_mm, "mm_struct", "pgd", running(*isf_.symbol("init_top_pgt")));
    const std::uint64_t init_cred = running(*isf_.symbol("init_cred"));

    const std::uint64_t task = init_task_va();
    set_u32(task, "task_struct", "pid", 0);
    set_u32(task, "task_struct", "tgid", 0);
    write_str(task + off("task_struct", "comm"), "swapper/0", 16);
    init_list_head(task + off("task_struct", "tasks"));
    init_list_head(task + off("task_struct", "children"));
    set_u64(task, "task_struct", "real_parent", task);
    set_u64(task, "task_struct", "parent", task);
    set_u64(task, "task_struct", "group_leader", task);
    set_u64(task, "task_struct", "active_mm", init_mm);
    set_u64(task, "task_struct", "cred", init_cred);
    set_u64(task, "task_struct", "real_cred", init_cred);
}

std::unique_ptr<orvik::PhysicalLayer> SyntheticKernel::layer_view() const
{
    return std::make_unique<LayerView>(*memory_);
}

std::unique_ptr<orvik::Engine> SyntheticKernel::make_engine() const { return make_engine(context()); }

std::unique_ptr<orvik::Engine> SyntheticKernel::make_engine(const orvik::linux::KernelContext& context) const
{
    auto engine = std::make_unique<orvik::Engine>();
    engine->layer = layer_view();
    engine->symbols = isf_.parse();
    engine->kernel_page_table =
        std::make_unique<orvik::x86_64::PageTable>(orvik::x86_64::PageTable{engine->layer.get(), context.dtb_pa});
    engine->kernel = context;
    // init_mm's place as the Engine's own copy of the ISF says (a test may
    // have removed it after the fixture was made).
    engine->kernel.init_mm_pgd_isf = orvik::linux::init_mm_pgd_isf_address(*engine->symbols);
    return engine;
}

} // namespace tarvelin::test
