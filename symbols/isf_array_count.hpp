#pragma once
// The element count of an array as the ISF describes it: a member's or a
// symbol's type text ("char[16]", "fn*[451]").

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik::linux {

// The element count N of an array type text "...[N]"; empty when the type
// is no array or N is no number. An array declared without a size
// ("extern T x[]") has the count 0.
std::optional<std::uint64_t> isf_array_count(std::string_view type_text);

// The same for the type of a member, and of a symbol; empty when the ISF
// lacks it.
std::optional<std::uint64_t> member_array_count(const KernelView& view, std::string_view type,
                                                std::string_view member);
std::optional<std::uint64_t> symbol_array_count(const KernelView& view, std::string_view symbol);

} // namespace orvik::linux
