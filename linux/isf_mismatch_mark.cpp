#include "linux/isf_mismatch_mark.hpp"

#include "base/json_text.hpp"
#include "memory/kernel_context.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvik::linux {

namespace {

constexpr std::string_view kNotProduced =
    "this file reads kernel structures through the ISF's layouts, which do not fit this dump: it was not "
    "produced, and nothing in it is checked";

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::string isf_mismatch_reason(const KernelView& view)
{
    return view.kernel != nullptr ? view.kernel->isf_mismatch : std::string();
}

std::string isf_mismatch_file(const KernelView& view, std::string_view name)
{
    const std::string reason = isf_mismatch_reason(view);
    if (reason.empty())
        return {};
    if (ends_with(name, ".csv"))
        return fmt::format("# ISF MISMATCH: {}\r\n# unavailable: {}\r\n", reason, kNotProduced);
    if (ends_with(name, ".json"))
        return dump_json(nlohmann::json{{"isf_mismatch", reason}, {"status", "not checked"}, {"why", std::string(kNotProduced)}});
    return fmt::format("; ISF MISMATCH: {}.\n; unavailable: {}.\n", reason, kNotProduced);
}

} // namespace orvik::linux
