#pragma once
// Indicators of compromise in the printable strings of every user process:
// URLs, IPv4 addresses, e-mail addresses, JSON Web Tokens and AWS access-key
// identifiers. The list is built once per Engine and shared by the reports.

#include "linux/process/vma.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct IocHit {
    std::string type; // "url", "ipv4", "email", "jwt" or "aws_key"
    std::string value;
    std::uint32_t pid = 0;
    std::string comm;
};

// The kinds, in their fixed order.
inline constexpr const char* kIocKinds[] = {"url", "ipv4", "email", "jwt", "aws_key"};

inline constexpr std::size_t kIocListCap = 50'000;
inline constexpr std::uint64_t kIocStringsPerProcess = 1'500;
inline constexpr std::int32_t kIocMinStringLength = 8;

// The recognisers: each looks at one string and yields at most one value.
std::optional<std::string> find_url(std::string_view text);
std::optional<std::string> find_ipv4(std::string_view text);
std::optional<std::string> find_email(std::string_view text);
std::optional<std::string> find_jwt(std::string_view text);
std::optional<std::string> find_aws_key(std::string_view text);

// Every indicator of one string, in kind order, as (kind, value).
std::vector<std::pair<const char*, std::string>> find_iocs(std::string_view text);

// The indicators of every user process, with what the search could not
// look at: processes whose areas could not be walked whole (their strings
// are those of the areas reached) and those whose page table was not found.
struct IocList {
    std::vector<IocHit> hits;
    AreaCoverage areas;
    std::vector<std::uint32_t> no_page_table_pids;

    // Why the list covers only part of the user memory, as "# PARTIAL: ..."
    // lines; empty when it covers all of it.
    std::string partial_text() const;
};

// The indicators of every user process of the task list, in discovery
// order: at most 1,500 strings of 8 characters or more per process; the
// list stops growing once it holds 50,000 hits (tested between strings).
IocList collect_global_ioc_list(const KernelView& view);
std::vector<IocHit> collect_global_iocs(const KernelView& view);

// The list, built once per Engine (through view.shared) on first demand.
const IocList& global_ioc_list(const KernelView& view);
// Its hits.
const std::vector<IocHit>& global_iocs(const KernelView& view);

} // namespace orvik::linux
