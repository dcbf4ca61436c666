#pragma once
// The program's one exception type and the one way to throw it.

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace orvik {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <typename... Args>
[[noreturn]] void throw_error(fmt::format_string<Args...> format, Args&&... args)
{
    throw Error(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace orvik
