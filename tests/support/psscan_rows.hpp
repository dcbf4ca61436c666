#pragma once
// Reading the rows of a hidden-task scan in tests.

#include "linux/integrity/psscan.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

namespace tarvelin::test {

// The row of the task at physical address `task_pa`; null when none.
inline const orvik::linux::PsScanHit* hit_at(const orvik::linux::PsScan& scan, std::uint64_t task_pa)
{
    const auto it = std::find_if(scan.hits.begin(), scan.hits.end(),
                                 [&](const orvik::linux::PsScanHit& h) { return h.task_pa == task_pa; });
    return it == scan.hits.end() ? nullptr : &*it;
}

// The row of the task at virtual address `task_va`; null when none.
inline const orvik::linux::PsScanHit* hit_at_va(const orvik::linux::PsScan& scan, std::uint64_t task_va)
{
    const auto it = std::find_if(scan.hits.begin(), scan.hits.end(),
                                 [&](const orvik::linux::PsScanHit& h) { return h.task_va == task_va; });
    return it == scan.hits.end() ? nullptr : &*it;
}

inline std::int64_t hidden_count(const orvik::linux::PsScan& scan)
{
    return std::count_if(scan.hits.begin(), scan.hits.end(),
                         [](const orvik::linux::PsScanHit& h) { return h.hidden(); });
}

// Each row's status by task physical address.
inline std::map<std::uint64_t, std::string> rows_of(const orvik::linux::PsScan& scan)
{
    std::map<std::uint64_t, std::string> rows;
    for (const orvik::linux::PsScanHit& h : scan.hits)
        rows[h.task_pa] = orvik::linux::psscan_status(h);
    return rows;
}

// The scan as psscan.txt shows it.
inline std::string text_of(const orvik::linux::PsScan& scan)
{
    return orvik::linux::render_vavuvero_psscan(scan.hits, scan.unavailable, scan.partial, scan.note);
}

} // namespace tarvelin::test
