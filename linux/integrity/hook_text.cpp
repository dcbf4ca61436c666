#include "linux/integrity/hook_text.hpp"

#include "base/shown_name.hpp"
#include "linux/integrity/pointer_audit.hpp"

#include <fmt/format.h>

namespace orvik::linux {

std::string printable_text(std::string_view text) { return shown_name(text); }

std::string_view status_word(std::uint32_t status)
{
    switch (status) {
    case kPtrOk: return "OK";
    case kPtrNull: return "(null)";
    case kPtrSuspicious: return "SUSPICIOUS";
    case kPtrHooked: return "★ HOOKED";
    default: return "?";
    }
}

std::string pad_columns(std::string_view text, std::size_t columns)
{
    std::size_t width = 0;
    for (const char ch : text)
        width += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
    std::string out(text);
    if (width < columns)
        out.append(columns - width, ' ');
    return out;
}

} // namespace orvik::linux
