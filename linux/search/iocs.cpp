#include "linux/search/iocs.hpp"

#include "linux/search/strings_search.hpp"
#include "linux/shared_lists.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

namespace orvik::linux {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

bool url_stop(unsigned char c)
{
    return c < 0x20 || c >= 0x80 || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
           c == '|';
}

// Reads one octet at `i` (1 to 3 digits, greedy); empty when none or > 255.
std::optional<unsigned> read_octet(std::string_view text, std::size_t& i)
{
    if (i >= text.size() || !is_digit(text[i]))
        return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < 3 && i < text.size() && is_digit(text[i])) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        ++i;
        ++digits;
    }
    if (value > 255)
        return std::nullopt;
    return value;
}

std::optional<std::string> dotted_quad_at(std::string_view text, std::size_t start)
{
    std::size_t i = start;
    unsigned octets[4];
    for (int k = 0; k < 4; ++k) {
        const auto octet = read_octet(text, i);
        if (!octet)
            return std::nullopt;
        octets[k] = *octet;
        if (k < 3) {
            if (i >= text.size() || text[i] != '.')
                return std::nullopt;
            ++i;
        }
    }
    const bool zeros = octets[0] == 0 && octets[1] == 0 && octets[2] == 0 && octets[3] == 0;
    const bool ones = octets[0] == 255 && octets[1] == 255 && octets[2] == 255 && octets[3] == 255;
    if (zeros || ones)
        return std::nullopt;
    return std::string(text.substr(start, i - start));
}

} // namespace

std::optional<std::string> find_url(std::string_view text)
{
    std::size_t at = text.find("https://");
    if (at == std::string_view::npos)
        at = text.find("http://");
    if (at == std::string_view::npos)
        at = text.find("ftp://");
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t end = at;
    while (end < text.size() && !url_stop(static_cast<unsigned char>(text[end])))
        ++end;
    if (end - at < 10)
        return std::nullopt;
    return std::string(text.substr(at, end - at));
}

std::optional<std::string> find_ipv4(std::string_view text)
{
    // A quad neither starts nor ends inside a longer run of digits: the
    // tail of "1234.5.6.7" or the head of "10.0.0.1234" is no address.
    for (std::size_t i = 0; i + 7 <= text.size(); ++i) {
        if (i > 0 && is_digit(text[i - 1]))
            continue;
        if (auto quad = dotted_quad_at(text, i)) {
            const std::size_t end = i + quad->size();
            if (end < text.size() && is_digit(text[end]))
                continue;
            return quad;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_email(std::string_view text)
{
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || at < 2 || text.size() - at - 1 < 4)
        return std::nullopt;
    std::size_t local = at;
    while (local > 0) {
        const char c = text[local - 1];
        if (!(is_alnum(c) || c == '.' || c == '+' || c == '_' || c == '-'))
            break;
        --local;
    }
    if (local == at)
        return std::nullopt;
    std::size_t end = at + 1;
    while (end < text.size() && (is_alnum(text[end]) || text[end] == '-' || text[end] == '.'))
        ++end;
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    if (domain.size() < 3 || domain.find('.') == std::string_view::npos)
        return std::nullopt;
    return std::string(text.substr(local, end - local));
}

std::optional<std::string> find_jwt(std::string_view text)
{
    const std::size_t at = text.find("eyJ");
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t end = at;
    int dots = 0;
    while (end < text.size()) {
        const char c = text[end];
        if (is_alnum(c) || c == '_' || c == '-') {
            ++end;
        } else if (c == '.' && dots < 2) {
            ++dots;
            ++end;
        } else {
            break;
        }
    }
    if (dots != 2 || end - at < 30)
        return std::nullopt;
    return std::string(text.substr(at, end - at));
}

std::optional<std::string> find_aws_key(std::string_view text)
{
    const std::size_t at = text.find("AKIA");
    if (at == std::string_view::npos || text.size() - at < 20)
        return std::nullopt;
    for (std::size_t i = at + 4; i < at + 20; ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || is_digit(c)))
            return std::nullopt;
    }
    return std::string(text.substr(at, 20));
}

std::vector<std::pair<const char*, std::string>> find_iocs(std::string_view text)
{
    std::vector<std::pair<const char*, std::string>> found;
    using Recogniser = std::optional<std::string> (*)(std::string_view);
    constexpr Recogniser recognisers[] = {find_url, find_ipv4, find_email, find_jwt, find_aws_key};
    for (std::size_t k = 0; k < std::size(recognisers); ++k)
        if (auto value = recognisers[k](text))
            found.emplace_back(kIocKinds[k], std::move(*value));
    return found;
}

std::string IocList::partial_text() const
{
    std::string out;
    if (const std::string why = areas.partial(); !why.empty())
        out += fmt::format("# PARTIAL: {} (only the areas reached were searched)\n", why);
    if (!no_page_table_pids.empty())
        out += fmt::format("# PARTIAL: the user page table of pid(s) {} was not found (not searched)\n",
                           fmt::join(no_page_table_pids, ", "));
    return out;
}

IocList collect_global_ioc_list(const KernelView& view)
{
    IocList list;
    std::vector<IocHit>& hits = list.hits;
    if (view.processes == nullptr)
        return list;
    for (const Process& process : *view.processes) {
        if (process.mm == 0)
            continue;
        if (hits.size() >= kIocListCap)
            return list;
        StringExtractStats stats;
        const auto strings = extract_strings(view, process, kIocMinStringLength, kIocStringsPerProcess, &stats);
        list.areas.add(process, stats.areas);
        if (stats.no_page_table)
            list.no_page_table_pids.push_back(process.pid);
        for (const StringHit& s : strings) {
            for (auto& [kind, value] : find_iocs(s.text))
                hits.push_back(IocHit{kind, std::move(value), process.pid, process.comm});
            if (hits.size() >= kIocListCap)
                return list;
        }
    }
    return list;
}

std::vector<IocHit> collect_global_iocs(const KernelView& view) { return collect_global_ioc_list(view).hits; }

const IocList& global_ioc_list(const KernelView& view)
{
    if (view.shared == nullptr) {
        // Without the Engine's shared lists the result must still outlive
        // the call: one list per thread, rebuilt on each call.
        thread_local IocList scratch;
        scratch = collect_global_ioc_list(view);
        return scratch;
    }
    return view.shared->get<IocList>([&] { return collect_global_ioc_list(view); });
}

const std::vector<IocHit>& global_iocs(const KernelView& view) { return global_ioc_list(view).hits; }

} // namespace orvik::linux
