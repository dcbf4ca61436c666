#pragma once
// The one CSV quoting rule of the program's exports: a field is quoted only
// when it holds a comma, a double quote, CR or LF, with inner double quotes
// doubled. Lines end with CR LF.

#include <string>
#include <string_view>

namespace orvik {

std::string csv_quote(std::string_view field);

} // namespace orvik
