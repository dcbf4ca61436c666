#pragma once
// The reports of the global indicator list: /search/iocs.txt (grouped by
// kind, distinct counts, at most 500 rows a kind), iocs.csv and iocs.json
// (every hit, in list order). The rendering functions take the list, the
// generators the kernel view.

#include "linux/search/iocs.hpp"
#include "memory/kernel_view.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

// `partial`: the list's IocList::partial_text(), shown after the header
// (the CSV with CR LF line ends); empty for a list that covers everything.
std::string render_iocs_text(const std::vector<IocHit>& hits, std::string_view partial = {});
std::string render_iocs_csv(const std::vector<IocHit>& hits, std::string_view partial = {});
std::string render_iocs_json(const std::vector<IocHit>& hits);

std::string format_global_iocs(const KernelView& view);
std::string format_iocs_csv(const KernelView& view);
std::string format_iocs_json(const KernelView& view);
// iocs.coverage.json (linux/json_coverage.hpp): the CSV's notes on
// memory not searched, and a task list cut short.
std::string format_iocs_coverage_json(const KernelView& view);

} // namespace orvik::linux
