#include "symbols/kernel_object.hpp"

#include "base/error.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

namespace orvik::linux {

namespace {

std::string unreadable_at(std::uint64_t address) { return fmt::format("{:#x}", address); }

} // namespace

std::uint64_t StructLayout::size() const { return type_->size; }

const FieldInfo* StructLayout::field(std::string_view member) const
{
    const auto it = type_->fields.find(member);
    return it == type_->fields.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> StructLayout::offset(std::string_view member) const
{
    const FieldInfo* info = field(member);
    if (info == nullptr)
        return std::nullopt;
    return info->offset;
}

std::optional<StructLayout> find_layout(const KernelView& view, std::string_view type)
{
    if (view.symbols == nullptr)
        return std::nullopt;
    const auto it = view.symbols->types.find(type);
    if (it == view.symbols->types.end())
        return std::nullopt;
    return StructLayout(it->first, it->second);
}

KRead<std::uint64_t> offset_of(const KernelView& view, std::string_view type, std::string_view member)
{
    return KernelObject(view, type, 0).offset(member);
}

KernelObject::KernelObject(const KernelView& view, std::string_view type, std::uint64_t address)
    : view_(&view), type_(type), layout_(find_layout(view, type)), address_(address)
{
}

KRead<std::uint64_t> KernelObject::offset(std::string_view member) const
{
    if (!layout_)
        return KRead<std::uint64_t>::failure(KReadError::MissingType, type_);
    const auto off = layout_->offset(member);
    if (!off)
        return KRead<std::uint64_t>::failure(KReadError::MissingField, fmt::format("{}.{}", type_, member));
    return *off;
}

KRead<std::uint64_t> KernelObject::member_address(std::string_view member) const
{
    const KRead<std::uint64_t> off = offset(member);
    if (!off)
        return off;
    return address_ + *off;
}

template <typename T>
KRead<T> KernelObject::read_integer(std::string_view member) const
{
    const KRead<std::uint64_t> at = member_address(member);
    if (!at)
        return KRead<T>::from(at);
    T value{};
    if (!kva_read(*view_, *at, &value, sizeof value))
        return KRead<T>::failure(KReadError::Unreadable, unreadable_at(*at));
    return value;
}

KRead<std::uint64_t> KernelObject::u64(std::string_view member) const { return read_integer<std::uint64_t>(member); }
KRead<std::uint32_t> KernelObject::u32(std::string_view member) const { return read_integer<std::uint32_t>(member); }
KRead<std::uint16_t> KernelObject::u16(std::string_view member) const { return read_integer<std::uint16_t>(member); }
KRead<std::uint8_t> KernelObject::u8(std::string_view member) const { return read_integer<std::uint8_t>(member); }
KRead<std::int64_t> KernelObject::i64(std::string_view member) const { return read_integer<std::int64_t>(member); }
KRead<std::int32_t> KernelObject::i32(std::string_view member) const { return read_integer<std::int32_t>(member); }

KRead<std::string> KernelObject::bytes(std::string_view member, std::uint64_t length) const
{
    const KRead<std::uint64_t> at = member_address(member);
    if (!at)
        return KRead<std::string>::from(at);
    std::string out(length, '\0');
    if (length != 0 && !kva_read(*view_, *at, out.data(), length))
        return KRead<std::string>::failure(KReadError::Unreadable, unreadable_at(*at));
    return out;
}

KRead<std::string> KernelObject::chars(std::string_view member, std::uint64_t max) const
{
    KRead<std::string> raw = bytes(member, max);
    if (!raw)
        return raw;
    std::string text = *raw;
    if (const auto nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    return text;
}

KRead<std::string> KernelObject::c_string(std::string_view member, std::uint64_t max) const
{
    const KRead<std::uint64_t> pointer = u64(member);
    if (!pointer)
        return KRead<std::string>::from(pointer);
    if (*pointer == 0)
        return std::string();
    // kva_read_cstr reads up to the NUL page by page; a first byte that
    // cannot be read makes the string unreadable.
    std::uint8_t first = 0;
    if (!kva_read(*view_, *pointer, &first, 1))
        return KRead<std::string>::failure(KReadError::Unreadable, unreadable_at(*pointer));
    return kva_read_cstr(*view_, *pointer, max);
}

KRead<KernelObject> KernelObject::deref(std::string_view member, std::string_view type) const
{
    const KRead<std::uint64_t> pointer = u64(member);
    if (!pointer)
        return KRead<KernelObject>::from(pointer);
    KernelObject target(*view_, type, *pointer);
    if (!target.has_layout())
        return KRead<KernelObject>::failure(KReadError::MissingType, std::string(type));
    if (*pointer == 0)
        return KRead<KernelObject>::failure(KReadError::Unreadable, "null");
    return target;
}

KRead<KernelObject> KernelObject::embedded(std::string_view member, std::string_view type) const
{
    const KRead<std::uint64_t> at = member_address(member);
    if (!at)
        return KRead<KernelObject>::from(at);
    KernelObject target(*view_, type, *at);
    if (!target.has_layout())
        return KRead<KernelObject>::failure(KReadError::MissingType, std::string(type));
    return target;
}

KRead<KernelObject> container_of(const KernelView& view, std::uint64_t member_address, std::string_view type,
                                 std::string_view member)
{
    KernelObject probe(view, type, 0);
    const KRead<std::uint64_t> off = probe.offset(member);
    if (!off)
        return KRead<KernelObject>::from(off);
    return KernelObject(view, type, member_address - *off);
}

KRead<std::uint64_t> symbol_address(const KernelView& view, std::string_view symbol)
{
    const SymbolInfo* info = view.symbols ? view.symbols->find_symbol(symbol) : nullptr;
    if (info == nullptr || view.kernel == nullptr)
        return KRead<std::uint64_t>::failure(KReadError::MissingType, std::string(symbol));
    return view.kernel->running_address(info->address);
}

std::string missing_members(const KernelView& view,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> wanted)
{
    std::string out;
    for (const auto& [type, member] : wanted) {
        const std::optional<StructLayout> layout = find_layout(view, type);
        if (layout && layout->offset(member))
            continue;
        if (!out.empty())
            out += ", ";
        out += fmt::format("{}.{}", type, member);
    }
    return out;
}

void require_members(const KernelView& view,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> wanted)
{
    if (view.symbols == nullptr)
        throw_error("ISF: no symbols loaded");
    for (const auto& [type, member] : wanted)
        view.symbols->field_offset(type, member);
}

KernelListResult walk_kernel_list(const KernelView& view, std::uint64_t head, std::string_view type,
                                  std::string_view member,
                                  const std::function<WalkStep(const KernelObject&)>& visit, std::uint64_t cap,
                                  WalkBudget* budget)
{
    KernelListOptions options;
    options.cap = cap;
    options.budget = budget;
    return walk_kernel_list(view, head, type, member, visit, options);
}

KernelListResult walk_kernel_list(const KernelView& view, std::uint64_t head, std::string_view type,
                                  std::string_view member,
                                  const std::function<WalkStep(const KernelObject&)>& visit,
                                  const KernelListOptions& options)
{
    KernelListResult result;
    const KernelObject probe(view, type, 0);
    const KRead<std::uint64_t> off = probe.offset(member);
    if (!off) {
        result.missing = off.missing();
        result.walk = WalkResult{0, WalkEnd::Unreadable, head};
        return result;
    }
    // A list_head is {next, prev}.
    const std::uint64_t word = options.backward ? 8 : 0;
    auto read_link = [&](std::uint64_t link) { return kva_read_u64(view, link + word); };
    WalkOptions walk;
    walk.cap = options.cap;
    walk.budget = options.budget;
    walk.visited = options.visited;
    result.walk = walk_list(
        head, read_link,
        [&](std::uint64_t link) { return visit(KernelObject(view, type, link - *off)); }, walk);
    return result;
}

} // namespace orvik::linux
