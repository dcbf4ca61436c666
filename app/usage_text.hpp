#pragma once
// The usage text of the command line.

#include <string_view>

namespace orvik::cli {

// The whole usage text, every line ending in a newline.
std::string_view usage_text();

} // namespace orvik::cli
