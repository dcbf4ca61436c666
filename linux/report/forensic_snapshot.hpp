#pragma once
// The forensic snapshot: the one-page triage report of a dump (environment,
// process and socket totals, one counter line per threat-hunting check,
// security products and a verdict), as /forensic/snapshot.txt and
// /forensic/snapshot.json. Each generation runs every check once.

#include "linux/integrity/threat_hunt_tally.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace orvik::linux {

struct SnapshotCounters {
    std::string banner;
    std::uint64_t direct_map_base = 0;
    std::uint64_t kaslr_phys_shift = 0;
    std::uint64_t proc_total = 0, proc_kernel = 0, proc_user = 0;
    std::map<std::uint32_t, std::uint64_t> by_uid;
    // Why the task list behind the process counts is not known whole
    // (task_list_shortfall): a walk that did not come back to init_task,
    // even when the walk back from it reached every task. Empty when whole.
    std::string task_list_gap;
    std::uint64_t tcp_total = 0, tcp_listen = 0, tcp_estab = 0;
    std::uint64_t udp_total = 0;
    // Socket tables that could not be walked, with the reason.
    std::map<std::string, std::string> network_not_checked;
    // Socket tables walked only in part (damaged or cut), with the reason:
    // their counts are lower bounds.
    std::map<std::string, std::string> network_partial;
    // Why the mount table was not read whole (the file paths of /fs and of
    // the cached-file readers are then partial); empty when it was.
    std::string mount_table_gap;
    // Mounts of the initial namespace hidden from its mount table, one line
    // each (unlinked_mount_finding); the tally counts them and says whether
    // the look for them was made whole.
    std::vector<std::string> hidden_mounts;
    ThreatHuntTally hunt;
};

SnapshotCounters compute_snapshot_counters(const KernelView& view);

std::string render_forensic_snapshot_txt(const SnapshotCounters& counters);
std::string render_forensic_snapshot_json(const SnapshotCounters& counters);

// /forensic/snapshot.txt and /forensic/snapshot.json.
std::string format_forensic_snapshot_txt(const KernelView& view);
std::string format_forensic_snapshot_json(const KernelView& view);

} // namespace orvik::linux
