#pragma once
// Reading the records of the shared-credentials check in tests.

#include "linux/integrity/check_creds.hpp"

#include <algorithm>
#include <cstdint>

namespace tarvelin::test {

// Whether the check flags a credential that the task at `thief` shares
// with the task at `victim`.
inline bool flagged_with(const orvik::linux::CredAudit& audit, std::uint64_t thief, std::uint64_t victim)
{
    return std::any_of(audit.records.begin(), audit.records.end(), [&](const orvik::linux::CredShare& r) {
        return r.flagged && std::count(r.tasks.begin(), r.tasks.end(), thief) == 1 &&
               std::count(r.tasks.begin(), r.tasks.end(), victim) == 1;
    });
}

} // namespace tarvelin::test
