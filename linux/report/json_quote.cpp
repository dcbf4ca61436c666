#include "linux/report/json_quote.hpp"

#include <nlohmann/json.hpp>

namespace orvik::linux {

std::string json_quote(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace orvik::linux
