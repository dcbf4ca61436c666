#pragma once
// A reader of the files of the tree (e.g. "/fs/etc/resolv.conf"), handed to
// the few analyses that show a recovered file: the analyses do not reach
// the file tree themselves, the tree builder supplies the reader.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::linux {

// Reads a regular file of the tree whole; empty when there is no such file,
// it is empty or it is larger than `max` bytes.
using TreeFileReader = std::function<std::optional<std::string>(std::string_view path, std::uint64_t max)>;

} // namespace orvik::linux
