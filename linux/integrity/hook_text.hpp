#pragma once
// Small text helpers the hook reports share: names read from the dump made
// safe for one line of text, and the verdict words of a pointer audit
// padded by display columns (the star counts as one column).

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::linux {

// `text` made safe for one line (shown_name: control, bidirectional and
// non-UTF-8 bytes escaped).
std::string printable_text(std::string_view text);

// "OK", "(null)", "SUSPICIOUS" or "★ HOOKED" for a PtrAudit status.
std::string_view status_word(std::uint32_t status);

// `text` followed by blanks up to `columns` display columns (UTF-8
// characters); a longer text is returned whole.
std::string pad_columns(std::string_view text, std::size_t columns);

// status_word padded to `columns`.
inline std::string padded_status_word(std::uint32_t status, std::size_t columns)
{
    return pad_columns(status_word(status), columns);
}

} // namespace orvik::linux
