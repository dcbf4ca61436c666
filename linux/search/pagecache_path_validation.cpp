#include "linux/search/pagecache_path_validation.hpp"

#include <cstdint>

namespace orvik::linux {

namespace {

constexpr std::size_t kMaxPath = 4096;

PathValidation reject(const char* reason) { return {false, reason}; }

// The length of the well-formed UTF-8 sequence at `s[i]` (a byte >= 0x80)
// and its code point; 0 when malformed or cut by the component's end.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return n;
}

const char* check_component(std::string_view c)
{
    if (c == "." || c == "..")
        return "path traversal component";
    for (std::size_t i = 0; i < c.size();) {
        const auto b = static_cast<unsigned char>(c[i]);
        if (b >= 0x80) {
            std::uint32_t cp = 0;
            const std::size_t n = utf8_sequence(c, i, cp);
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
    bool any = false;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(path.find('/', i), path.size());
        any = true;
        if (const char* why = check_component(path.substr(i, end - i)))
            return reject(why);
        i = end;
    }
    if (!any)
        return reject("root path has no leaf component");
    return {true, {}};
}

} // namespace orvik::linux
