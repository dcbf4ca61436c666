#pragma once
// Picking lines out of a report's text in tests.

#include <algorithm>
#include <string>

namespace tarvelin::test {

// Whether `text` holds `part`.
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` that hold `part`, each with its line feed.
inline std::string lines_with(const std::string& text, const std::string& part)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.find(part) != std::string::npos)
            out += line + "\n";
        at = end + 1;
    }
    return out;
}

} // namespace tarvelin::test
