#include "symbols/isf_array_count.hpp"

#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"

#include <charconv>

namespace orvik::linux {

std::optional<std::uint64_t> isf_array_count(std::string_view type_text)
{
    if (type_text.size() < 3 || type_text.back() != ']')
        return std::nullopt;
    const std::size_t open = type_text.rfind('[');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::uint64_t count = 0;
    const char* first = type_text.data() + open + 1;
    const char* last = type_text.data() + type_text.size() - 1;
    if (first == last || std::from_chars(first, last, count).ptr != last)
        return std::nullopt;
    return count;
}

std::optional<std::uint64_t> member_array_count(const KernelView& view, std::string_view type,
                                                std::string_view member)
{
    const std::optional<StructLayout> layout = find_layout(view, type);
    const FieldInfo* field = layout ? layout->field(member) : nullptr;
    return field ? isf_array_count(field->type) : std::nullopt;
}

std::optional<std::uint64_t> symbol_array_count(const KernelView& view, std::string_view symbol)
{
    const SymbolInfo* info = view.symbols ? view.symbols->find_symbol(symbol) : nullptr;
    return info ? isf_array_count(info->type) : std::nullopt;
}

} // namespace orvik::linux
