#pragma once
// The one line a text report prints when what it lists is not all there
// is: a walk that could not read the whole structure, a bound that cut a
// table short. Every report that shows the result of such a walk prints its
// shortfall through this helper, so that no file shows a cut list as whole.

#include <string>
#include <string_view>

namespace orvik {

// "; partial: <why>.\n" (no second full stop when `why` ends with one);
// empty when `why` is empty.
inline std::string partial_line(std::string_view why)
{
    if (why.empty())
        return {};
    std::string line = "; partial: ";
    line += why;
    if (line.back() != '.')
        line += '.';
    line += '\n';
    return line;
}

} // namespace orvik
