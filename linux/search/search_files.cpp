#include "linux/search/search_files.hpp"

#include "linux/search/pagecache_reports.hpp"

namespace orvik::linux {

namespace {

constexpr SystemFile kFiles[] = {
    {"sys/pagecache/index.txt", kNormalFile, format_pagecache_index},
    {"sys/pagecache/recovery.txt", kSystemInfoFile, format_pagecache_recovery},
    {"sys/pagecache/path_quality.txt", kSystemInfoFile, format_pagecache_path_quality},
};

} // namespace

std::span<const SystemFile> search_files() { return kFiles; }

} // namespace orvik::linux
