#pragma once
// Reading the records of the shared-credentials check in tests.

#include "linux/integrity/check_creds.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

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

// The audit as check_creds.txt shows it, with the transitions under it.
inline std::string audit_text(const orvik::linux::CredAudit& audit)
{
    return orvik::linux::render_check_creds(audit.records, audit.shared_pids, audit.off_list) +
           orvik::linux::render_cred_transitions(audit.transitions);
}

} // namespace tarvelin::test
