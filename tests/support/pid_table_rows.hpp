#pragma once
// Reading the tasks /sys/pidhashtable names off the task list in tests,
// and holding them against the hidden-task scan's rows of the same tasks.

#include "linux/integrity/psscan.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tarvelin::test {

// Each task the file lists as missing from pslist, by task address:
// "suspect" under the ★ heading, "unknown" under the cut list's one.
inline std::map<std::uint64_t, std::string> pid_table_verdicts(const std::string& text)
{
    std::map<std::uint64_t, std::string> verdicts;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.rfind("★ TASKS in PID xarray but missing from pslist (suspect)", 0) == 0)
            section = "suspect";
        else if (line.rfind("TASKS in PID xarray but missing from pslist (unknown", 0) == 0)
            section = "unknown";
        else if (line.empty())
            section.clear();
        else if (const std::size_t at = line.find(" task 0x"); !section.empty() && at != std::string::npos)
            verdicts[std::stoull(line.substr(at + 6), nullptr, 16)] = section;
    }
    return verdicts;
}

// Where the two readers disagree: a task the file calls suspect that the
// scan does not read HIDDEN, one it calls unknown that the scan does not
// read unknown, or one the scan has no row for. Empty when they agree.
inline std::vector<std::string> pid_table_disagreements(const orvik::linux::PsScan& scan, const std::string& text)
{
    std::vector<std::string> out;
    for (const auto& [task, verdict] : pid_table_verdicts(text)) {
        const orvik::linux::PsScanHit* row = nullptr;
        for (const orvik::linux::PsScanHit& h : scan.hits)
            if (h.task_va == task)
                row = &h;
        const std::string status = row != nullptr ? orvik::linux::psscan_status(*row) : "no row";
        if (status != (verdict == "suspect" ? "HIDDEN" : "unknown"))
            out.push_back(fmt::format("task {:#x}: {} in the PID table, {} in psscan", task, verdict, status));
    }
    return out;
}

} // namespace tarvelin::test
