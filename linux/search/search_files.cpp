#include "linux/search/search_files.hpp"

#include "linux/search/ioc_reports.hpp"
#include "linux/search/pagecache_reports.hpp"
#include "linux/search/strings_search.hpp"
#include "linux/search/yara_reports.hpp"

namespace orvik::linux {

namespace {

constexpr SystemFile kFiles[] = {
    {"sys/pagecache/index.txt", kNormalFile, format_pagecache_index},
    {"sys/pagecache/recovery.txt", kSystemInfoFile, format_pagecache_recovery},
    {"sys/pagecache/path_quality.txt", kSystemInfoFile, format_pagecache_path_quality},
    {"csv/iocs.csv", kExportFile, format_iocs_csv},
    {"json/iocs.json", kExportFile, format_iocs_json},
    {"json/iocs.coverage.json", kExportFile, format_iocs_coverage_json},
    {"csv/yara.csv", kExportFile, format_yara_csv},
    {"json/yara.json", kExportFile, format_yara_json},
    {"json/yara.coverage.json", kExportFile, format_yara_coverage_json},
    {"search/iocs.txt", kNormalFile, format_global_iocs},
    {"search/iocs.csv", kNormalFile, format_iocs_csv},
    {"search/iocs.json", kNormalFile, format_iocs_json},
    {"search/iocs.coverage.json", kNormalFile, format_iocs_coverage_json},
    {"search/yara.txt", kNormalFile, format_yara_global},
    {"search/yara.csv", kNormalFile, format_yara_csv},
    {"search/yara.json", kNormalFile, format_yara_json},
    {"search/yara.coverage.json", kNormalFile, format_yara_coverage_json},
};

constexpr FileCost kLargeExpensive{2, 1, WarmCategory::None};
constexpr FileCost kYaraScanFile{2, 0, WarmCategory::Yara};

constexpr ProcessFile kProcessFiles[] = {
    {"strings.txt", kLargeExpensive, format_proc_strings, true},
    {"yara.txt", kYaraScanFile, format_yara_per_pid, true},
};

} // namespace

std::span<const SystemFile> search_files() { return kFiles; }
std::span<const ProcessFile> search_process_files() { return kProcessFiles; }

} // namespace orvik::linux
