#pragma once
// Credential sharing across the task list: tasks grouped by the addresses of
// their credentials, both `cred` (what permission checks use) and
// `real_cred` (what the task is, as others see it); a task whose two
// pointers differ counts under each. Kernel threads legitimately share the
// initial root credentials; two or more processes with user memory sharing
// one root `cred` is the mark of a credential stealer, whether it was
// planted in `cred` alone or in both. Sharers are told apart by their task
// addresses, not their pids: a pid is one write away from init's. A pid
// held by two tasks, listed or threads of listed ones, is flagged in its
// own right. The tasks off the task list (hidden ones) are audited with
// the listed ones: those the kernel's children, thread and css_set lists
// hold, and every other task the hidden-task scan calls HIDDEN (carved out
// of memory, or named only by the PID allocator), and those it marks not
// reached by the walk of a cut task list, which count as listed ones do. A
// credential thief does not leave the audit by leaving every list, nor by
// a cut in the task list. The sharers are counted by
// process, a thread with its leader: a thread shares its leader's
// credentials by design. A task off the task list is a thread of an audited
// process only when that process's own thread list holds it, with a
// thread's structure; the words it carries (group_leader, signal, mm, tgid)
// are one write each, and never fold it into another process.
// A root cred or a pid that two tasks hold because the kernel was caught in
// a fork, a thread's making or de_thread (cred_transition.hpp) is read as
// that transition, not flagged; a fork's copy that a list already holds
// while its words are still its forker's is motion: the dump was copied
// while the machine ran. Two settled processes are never in one. A share
// is read as a cred handed on only on words a thief cannot write for
// nothing and still run: each task's start is judged as its place in fork
// order allows it (fork_order.hpp), a task the task list holds is never a
// fork the copy read its parent's children list before, and a task a
// neighbour's link still names after the other's fork had not exited.
// /sys/vavuvero/check_creds.txt.

#include "linux/integrity/cred_transition.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace orvik::linux {

struct Process;

struct CredShare {
    std::uint64_t cred_va = 0;
    std::uint32_t uid = 0; // 0 when unreadable
    std::uint32_t gid = 0; // 0 when unreadable
    // The uid could be read: a record whose uid was not read is never
    // taken for root (nor flagged), and leaves the check partial.
    bool uid_read = true;
    std::vector<std::uint32_t> pids;   // of each sharing task, in process-list order
    std::vector<std::uint64_t> tasks;  // the sharing tasks' addresses, in the same order, each once
    bool flagged = false;
    std::string note; // empty unless flagged
};

// A pid that two or more tasks hold, listed or on their leaders' thread
// lists: the kernel gives each task its own, so one of them took another's.
struct SharedPid {
    std::uint32_t pid = 0;
    std::vector<std::uint64_t> tasks; // in process-list order, then the threads
    std::vector<std::string> comms;   // of those tasks
    bool threads = false;             // a thread (not a listed task) is among them
};

// The tasks off the task list that the audit holds, as the hidden-task scan
// reads each: HIDDEN (or with no row of its own there), not reached by the
// walk of a cut task list (unknown), or another status word (exited,
// in-making, unknown, ...), with how many read so.
struct OffListCounts {
    // The task list reached no task (a list cut at init_task): the tasks
    // audited are only these, and the header calls none visible.
    bool none_listed = false;
    std::uint64_t hidden = 0;
    std::uint64_t unreached = 0;
    std::map<std::string, std::uint64_t> other;
};

// The records, with what could not be judged.
struct CredAudit {
    std::vector<CredShare> records;
    std::vector<SharedPid> shared_pids; // ascending by pid
    std::uint64_t tasks = 0;            // processes of the view looked at
    std::uint64_t unread_pointers = 0;  // tasks whose cred or real_cred pointer could not be read (not checked)
    std::uint64_t unread_uids = 0;      // records whose uid could not be read (not checked)
    std::uint64_t unlisted = 0;         // tasks off the task list audited with the listed ones
    OffListCounts off_list;             // the same, by what the hidden-task scan calls them
    // Listed leaders whose own threads say their ids are damaged: left out
    // of the pid comparison, and named (partial).
    std::vector<std::string> damaged_leaders;
    // Why the tasks off the task list were looked for only in part (a list
    // read in part, or tasks the hidden-task scan could not judge: a hidden
    // one may be missing from the audit); empty when whole.
    std::string hidden_partial;

    // Root creds and pids two tasks hold because the kernel was caught in a
    // transition that gives them so (cred_transition.hpp): not flagged,
    // each worded in check_creds.txt.
    std::vector<CredTransition> transitions;

    // Why the check covers only part of the tasks; empty when it covers all.
    std::string shortfall() const;
    // The transitions that only a copy taken while the machine ran gives
    // (CredTransition::motion), each worded; empty when none.
    std::vector<std::string> motion() const;
};

// At most this many pids are printed per record.
inline constexpr std::size_t kCredPidsShown = 12;

// What the audit flags, by kind, as check_creds.txt shows it row by row:
// root credentials shared by two or more processes with user memory, and
// pids held by two or more tasks. Every view that counts the check's
// flagged entries counts these.
struct CredFlags {
    std::uint64_t shared_root = 0;
    std::uint64_t shared_pid = 0;
    std::uint64_t total() const { return shared_root + shared_pid; }
};
CredFlags count_cred_flags(std::span<const CredShare> records, std::span<const SharedPid> shared_pids);

// One record per distinct cred of the view's processes: flagged first, then
// by uid, then by the number of sharers (larger first). Empty, with a
// warning, when the ISF lacks task_struct.cred or task_struct.real_cred.
std::vector<CredShare> audit_creds(const KernelView& view);
// The same, with the count of what could not be read.
CredAudit run_cred_audit(const KernelView& view);

// Marks the records whose root cred is shared by two or more processes with
// user memory (told apart by task address; a task of `thread_leaders`, a
// thread on its leader's thread list, counts as the leader it maps to), and
// sorts them (the producer's last step).
void flag_and_sort_creds(std::vector<CredShare>& records, std::span<const Process> processes,
                         const std::map<std::uint64_t, std::uint64_t>& thread_leaders = {});

// The pids two or more of the listed tasks hold; `threads` (each as a
// record of its own: tid as pid, its task address and name) are compared
// with them and with each other.
std::vector<SharedPid> find_shared_pids(std::span<const Process> processes, std::span<const Process> threads = {});

// `hidden_tasks`: how many tasks off the task list were audited, all of
// them hidden (named in the header when any).
std::string render_check_creds(std::span<const CredShare> records, std::span<const SharedPid> shared_pids = {},
                               std::uint64_t hidden_tasks = 0);
// `off_list`: the tasks off the task list audited, named in the header as
// the hidden-task scan calls them.
std::string render_check_creds(std::span<const CredShare> records, std::span<const SharedPid> shared_pids,
                               const OffListCounts& off_list);

// The transitions, worded under the rows of check_creds.txt; empty when
// none.
std::string render_cred_transitions(std::span<const CredTransition> transitions);

// /sys/vavuvero/check_creds.txt.
std::string format_check_creds(const KernelView& view);

} // namespace orvik::linux
