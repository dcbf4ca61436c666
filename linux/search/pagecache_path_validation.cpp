#include "linux/search/pagecache_path_validation.hpp"

#include "base/utf8.hpp"

#include <cstdint>

namespace orvik::linux {

namespace {

constexpr std::size_t kMaxPath = 4096;

PathValidation reject(const char* reason) { return {false, reason}; }

const char* check_component(std::string_view c)
{
    if (c == "." || c == "..")
        return "path traversal component";
    for (std::size_t i = 0; i < c.size();) {
        const auto b = static_cast<unsigned char>(c[i]);
        if (b >= 0x80) {
            std::uint32_t cp = 0;
            const std::size_t n = utf8_sequence_length(c, i, cp);
            if (n == 0)
                return "invalid UTF-8 in path component";
            if (cp >= 0x80 && cp <= 0x9F)
                return "control codepoint in path component";
            i += n;
            continue;
        }
        if (b == 0)
            return "embedded NUL in path component";
        if (b < 0x20 || b == 0x7F)
            return "control byte in path component";
        switch (b) {
        case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
            return "host-forbidden character in path component";
        default: break;
        }
        ++i;
    }
    if (c.back() == ' ' || c.back() == '.')
        return "component has trailing space or dot";
    return nullptr;
}

} // namespace

PathValidation validate_recovered_fs_path(std::string_view path)
{
    if (path.empty())
        return reject("empty path");
    if (path == "(null)")
        return reject("null dentry path");
    if (path.front() != '/')
        return reject("not an absolute path");
    if (path.size() > kMaxPath)
        return reject("path too long");
    const std::vector<std::string_view> parts = path_components(path);
    if (parts.empty())
        return reject("root path has no leaf component");
    for (const std::string_view part : parts)
        if (const char* why = check_component(part))
            return reject(why);
    return {true, {}};
}

std::vector<std::string_view> path_components(std::string_view path)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(path.find('/', i), path.size());
        out.push_back(path.substr(i, end - i));
        i = end;
    }
    return out;
}

} // namespace orvik::linux
