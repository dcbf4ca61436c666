#include "linux/integrity/indicators.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/entropy.hpp"
#include "linux/integrity/malfind.hpp"
#include "linux/integrity/kernel_start.hpp"
#include "linux/integrity/threat_hunt_tally.hpp"
#include "linux/process/cmdline_environ.hpp"
#include "linux/process/cred_user_ns.hpp"
#include "linux/process/fdtable.hpp"
#include "linux/process/process_dir_name.hpp"
#include "memory/kernel_context.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "symbols/task_list_coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <unordered_map>

namespace orvik::linux {

namespace {

constexpr std::size_t kCmdlineTextMax = 220;

constexpr std::array<std::string_view, 12> kJitWords = {"firefox",  "chrome", "chromium", "node",
                                                        "java",     "qemu",   "electron", "code",
                                                        "gnome-shell", "webkit", "python", "gjs"};
constexpr std::array<std::string_view, 8> kShells = {"bash", "zsh", "fish", "sh", "dash", "ksh", "tcsh", "csh"};
constexpr std::array<std::string_view, 15> kAdminTools = {"sudo",    "su",   "doas", "pkexec", "avml",
                                                          "insmod",  "modprobe", "rmmod", "apt", "apt-get",
                                                          "dnf",     "dnf5", "yum",  "rpm",    "pacman"};
constexpr std::array<std::string_view, 12> kNetworkTools = {"nc",  "ncat", "socat",   "curl",   "wget", "ssh",
                                                            "sshd", "python", "python3", "perl", "ruby", "openssl"};

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The per-process stages, each reported as a source of its own.
constexpr const char* kProcessStageSources[] = {"malfind", "credentials", "process_context", "fd_table"};

// The sources that go through, or compare with, every task of the task list.
constexpr std::array<std::string_view, 6> kTaskListSources = {"malfind",  "credentials", "process_context",
                                                              "fd_table", "check_creds", "psscan"};

template <std::size_t N>
bool equals_any(std::string_view word, const std::array<std::string_view, N>& list)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

Finding process_finding(const Process& process, std::string_view severity, std::string_view confidence,
                        std::string_view type, std::string_view source)
{
    Finding f;
    f.severity = severity;
    f.confidence = confidence;
    f.type = type;
    f.source = source;
    f.pid = process.pid;
    f.tgid = process.tgid;
    f.uid = process.uid;
    f.comm = process.comm;
    return f;
}

// The per-process stages' progress, summed over all processes.
struct ProcessStageTally {
    std::size_t scanned = 0;      // processes with user memory
    std::size_t malfind_failed = 0;
    std::size_t entropy_failed = 0;
    AreaCoverage areas;           // how malfind walked each process's areas
    std::size_t caps_unreadable = 0;
    std::size_t fds_failed = 0;
    std::string caps_missing;     // the ISF member the capability stage lacks
};

std::string read_cmdline_text(const KernelView& view, const Process& process)
{
    try {
        return indicator_cmdline_text(gen_cmdline(view, process));
    } catch (const std::exception& e) {
        log::debug("vavuvero: pid {} command line: {}", process.pid, e.what());
        return "-";
    }
}

void add_malfind_findings(const KernelView& view, const Process& process, std::string_view dir,
                          std::string_view cmdline, ProcessStageTally& tally, std::vector<Finding>& out)
{
    std::vector<MalfindHit> hits;
    VmaWalk walk;
    try {
        hits = find_malfind(view, process, &walk);
    } catch (const std::exception& e) {
        log::debug("vavuvero: pid {} malfind: {}", process.pid, e.what());
        ++tally.malfind_failed;
        return;
    }
    tally.areas.add(process, walk);
    if (hits.empty())
        return;
    std::uint64_t entropy_hits = 0;
    try {
        for (const EntropyHit& hit : scan_entropy(view, process))
            entropy_hits += is_high_entropy(hit) ? 1 : 0;
    } catch (const std::exception& e) {
        log::debug("vavuvero: pid {} entropy: {}", process.pid, e.what());
        ++tally.entropy_failed;
    }
    for (Finding& f : findings_from_malfind(process, dir, hits, entropy_hits, cmdline))
        out.push_back(std::move(f));
}

void add_capability_findings(const KernelView& view, const Process& process, std::string_view dir,
                             std::string_view cmdline, ProcessStageTally& tally, std::vector<Finding>& out)
{
    if (!tally.caps_missing.empty() || process.uid == 0)
        return;
    const KRead<std::uint64_t> cred_off = offset_of(view, "task_struct", "cred");
    const KRead<std::uint64_t> cap_off = offset_of(view, "cred", "cap_effective");
    if (!cred_off || !cap_off) {
        tally.caps_missing = !cred_off ? "task_struct.cred" : "cred.cap_effective";
        return;
    }
    const auto cred = kva_read_u64(view, process.task_va + *cred_off);
    if (!cred || *cred == 0) {
        ++tally.caps_unreadable;
        return;
    }
    const auto caps = kva_read_u64(view, *cred + *cap_off);
    if (!caps) {
        ++tally.caps_unreadable;
        return;
    }
    if (*caps == 0)
        return;
    const CredUserNs user_ns = read_cred_user_ns(view, *cred);
    for (Finding& f : findings_from_capabilities(process, dir, *caps, user_ns, cmdline))
        out.push_back(std::move(f));
}

void add_fd_findings(const KernelView& view, const Process& process, std::string_view dir, std::string_view cmdline,
                     ProcessStageTally& tally, std::vector<Finding>& out)
{
    FdList list;
    try {
        list = collect_fds(view, process);
    } catch (const std::exception& e) {
        log::debug("vavuvero: pid {} fds: {}", process.pid, e.what());
        ++tally.fds_failed;
        return;
    }
    if (list.fds.empty() && process.mm != 0 &&
        (list.reason.starts_with("cannot read") || list.reason.starts_with("ISF")))
        ++tally.fds_failed;
    for (Finding& f : findings_from_fds(process, dir, list.fds, cmdline))
        out.push_back(std::move(f));
}

SourceOutcome stage_outcome(std::size_t failed, std::size_t of, std::string_view what)
{
    if (failed == 0)
        return {};
    if (failed >= of && of > 0)
        return {SourceState::NotChecked, fmt::format("no process's {} could be read", what)};
    return {SourceState::Partial, fmt::format("{} of {} process(es): {} could not be read", failed, of, what)};
}

} // namespace

std::string indicator_cmdline_text(std::string_view raw)
{
    std::string text = cmdline_one_line(raw);
    if (text.empty())
        return "-";
    if (text.size() > kCmdlineTextMax)
        text.resize(kCmdlineTextMax);
    // Cut first, then escaped: an escape is never cut in two, and a
    // character the cut splits shows as the bytes it left.
    return shown_name(text);
}

bool admin_or_dump_comm(std::string_view comm)
{
    const std::string name = lower(comm);
    return equals_any(name, kAdminTools) || name.find("lime") != std::string::npos;
}

std::vector<Finding> findings_from_malfind(const Process& process, std::string_view dir,
                                           const std::vector<MalfindHit>& hits, std::uint64_t entropy_hits,
                                           std::string_view cmdline)
{
    const std::string name = lower(process.comm);
    const bool jit = std::any_of(kJitWords.begin(), kJitWords.end(),
                                 [&](std::string_view word) { return name.find(word) != std::string::npos; });
    std::vector<Finding> out;
    for (const MalfindHit& hit : hits) {
        Finding f = hit.is_marker ? process_finding(process, "HIGH", "high", "PROC_PRIVATE_RWX", "malfind")
                                  : process_finding(process, jit ? "REVIEW" : "MEDIUM", "medium", "PROC_ANON_EXEC",
                                                    "malfind");
        f.summary = fmt::format("{} anonymous executable memory in {}", hit.is_marker ? "RWX/exec-stack" : "RX",
                                process.comm);
        f.evidence = fmt::format("range={:#x}-{:#x} perms={} content={} entropy_hits={} cmdline={}", hit.start,
                                 hit.end, format_vma_perms(hit.vm_flags), hit.content.empty() ? "-" : hit.content,
                                 entropy_hits, cmdline);
        f.false_positive_note =
            hit.is_marker
                ? "Some JIT runtimes use RWX, but unexpected RWX anonymous memory is a strong injection marker."
                : "RX anonymous memory is normal for JIT runtimes and also matches post-mprotect injected payloads.";
        f.next_step = fmt::format("/proc/{}/malfind.txt", dir);
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Finding> findings_from_capabilities(const Process& process, std::string_view dir,
                                                std::uint64_t cap_effective, const CredUserNs& user_ns,
                                                std::string_view cmdline)
{
    // Held in a namespace below the initial one, the sets act inside it
    // only: a rootless container's root, a sandbox.
    if (process.uid == 0 || cap_effective == 0 || user_ns.kind == CredNamespace::Other)
        return {};
    Finding f = process_finding(process, "MEDIUM", "medium", "PROC_NONROOT_CAPS", "credentials");
    f.summary = "non-root process has effective Linux capabilities";
    f.false_positive_note = "Services may legitimately carry narrow capabilities; broad or unexpected caps deserve review.";
    if (user_ns.kind == CredNamespace::Initial) {
        f.evidence = fmt::format("cap_effective={:#x} cmdline={}", cap_effective, cmdline);
    } else {
        // Never dropped for want of the namespace: judged as the host's,
        // and said so.
        f.evidence = fmt::format("cap_effective={:#x} user_ns={} cmdline={}", cap_effective,
                                 user_ns.address != 0 ? fmt::format("{:#x}(unverified)", user_ns.address)
                                                      : std::string("unread"),
                                 cmdline);
        f.false_positive_note += fmt::format(
            " The user namespace these capabilities apply in could not be told apart from the initial one ({}); "
            "held in a container's or sandbox's own namespace they give no power over the host.",
            user_ns.why);
    }
    f.next_step = fmt::format("/proc/{}/capabilities", dir);
    return {std::move(f)};
}

std::vector<Finding> findings_from_process_context(const Process& process, std::string_view dir,
                                                   std::string_view parent, std::string_view cmdline)
{
    Finding f;
    if (admin_or_dump_comm(process.comm))
        f = process_finding(process, "REVIEW", "medium", "PROC_ADMIN_OR_ACQUISITION_TOOL", "process_context");
    else if (equals_any(lower(process.comm), kShells))
        f = process_finding(process, "INFO", "medium", "PROC_SHELL_ACTIVITY", "process_context");
    else
        return {};
    f.summary = fmt::format("{} running with parent {}", process.comm, parent.empty() ? "(unknown)" : parent);
    f.evidence = fmt::format("ppid={} parent={} cmdline={}", process.ppid, parent.empty() ? "-" : parent, cmdline);
    f.false_positive_note = "Administrative and shell activity is context, not compromise by itself.";
    f.next_step = fmt::format("/proc/{}/status", dir);
    return {std::move(f)};
}

std::vector<Finding> findings_from_fds(const Process& process, std::string_view dir,
                                       const std::vector<OpenFd>& fds, std::string_view cmdline)
{
    std::uint64_t sockets = 0;
    std::uint64_t network_sockets = 0;
    std::uint64_t deleted = 0;
    std::string sample;
    for (const OpenFd& fd : fds) {
        // A socket's description names its protocol; its readlink target
        // ("socket:[ino]") does not.
        const std::string& text = fd.socket.empty() ? fd.target : fd.socket;
        const std::string low = lower(text);
        if (low.find("socket:") != std::string::npos) {
            ++sockets;
            if (low.find("tcp") != std::string::npos || low.find("udp") != std::string::npos ||
                low.find("unix") != std::string::npos) {
                ++network_sockets;
                if (sample.empty())
                    sample = text;
            }
        }
        // Only the kernel's own mark, read from the file's dentry: a path
        // that holds the word ("/var/log/mail/deleted-items.log") is no
        // deleted file.
        if (fd.deleted) {
            ++deleted;
            if (sample.empty())
                sample = text;
        }
    }
    const bool network_tool = equals_any(lower(process.comm), kNetworkTools) && sockets > 0;
    if (deleted == 0 && !network_tool)
        return {};
    Finding f;
    if (deleted > 0) {
        f = process_finding(process, "MEDIUM", "medium", "PROC_DELETED_OR_ORPHAN_FD", "fd_table");
        f.summary = "process has deleted/orphan-looking file descriptor evidence";
        f.false_positive_note =
            "Deleted fds are common during updates/log rotation; executable or unexpected owners matter most.";
    } else {
        f = process_finding(process, "REVIEW", "medium", "PROC_NETWORK_TOOL_SOCKET", "fd_table");
        f.summary = "network-capable process owns socket descriptors";
        f.false_positive_note = "Network tools are often legitimate; correlate with shell history and timeline.";
    }
    f.evidence = fmt::format("socket_fds={} network_socket_fds={} deleted_or_orphan_fds={} sample={} cmdline={}",
                             sockets, network_sockets, deleted, sample.empty() ? "-" : sample, cmdline);
    f.next_step = fmt::format("/proc/{}/fd_table.txt", dir);
    return {std::move(f)};
}

IndicatorCollection collect_indicators(const KernelView& view)
{
    IndicatorCollection result;
    // Read through the layouts of another kernel, every source would judge
    // garbage: none is run.
    if (const std::string why = isf_mismatch_not_checked(view); !why.empty()) {
        result.isf_mismatch = view.kernel->isf_mismatch;
        for (const KernelIndicatorSource& source : kernel_indicator_sources())
            result.sources.push_back({std::string(source.name), {SourceState::NotChecked, why}});
        for (const char* name : kProcessStageSources)
            result.sources.push_back({name, {SourceState::NotChecked, why}});
        return result;
    }
    // Nor in a kernel that had not started: what its image holds half made
    // (code in the decompressor's filtered form, a banner half moved) is no
    // finding.
    if (const std::string why = kernel_not_started_reason(view); !why.empty()) {
        result.kernel_not_started = why;
        for (const KernelIndicatorSource& source : kernel_indicator_sources())
            result.sources.push_back({std::string(source.name), {SourceState::NotChecked, why}});
        for (const char* name : kProcessStageSources)
            result.sources.push_back({name, {SourceState::NotChecked, why}});
        return result;
    }
    for (const KernelIndicatorSource& source : kernel_indicator_sources()) {
        const std::size_t before = result.findings.size();
        SourceOutcome outcome;
        try {
            outcome = source.collect(view, result.findings);
        } catch (const std::exception& e) {
            log::warn("vavuvero: source {} failed: {}", source.name, e.what());
            const bool some = result.findings.size() > before;
            outcome = {some ? SourceState::Partial : SourceState::NotChecked, fmt::format("failed: {}", e.what())};
        }
        result.sources.push_back({std::string(source.name), std::move(outcome)});
    }

    const std::vector<Process> none;
    const std::vector<Process>& processes = view.processes ? *view.processes : none;
    std::unordered_map<std::uint32_t, const Process*> by_pid;
    for (const Process& process : processes)
        by_pid[process.pid] = &process;

    ProcessStageTally tally;
    if (!view.symbols)
        tally.caps_missing = "symbols";
    const std::vector<std::string> dirs = process_dir_names(processes);
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const Process& process = processes[i];
        const std::string& dir = dirs[i];
        const std::string cmdline = read_cmdline_text(view, process);
        if (process.mm != 0)
            ++tally.scanned;
        add_malfind_findings(view, process, dir, cmdline, tally, result.findings);
        add_capability_findings(view, process, dir, cmdline, tally, result.findings);
        const auto parent = by_pid.find(process.ppid);
        for (Finding& f : findings_from_process_context(
                 process, dir, parent == by_pid.end() ? std::string_view() : parent->second->comm, cmdline))
            result.findings.push_back(std::move(f));
        add_fd_findings(view, process, dir, cmdline, tally, result.findings);
    }

    const std::string shortfall = task_list_shortfall(view);
    if (processes.empty()) {
        const SourceOutcome no_list{SourceState::NotChecked, shortfall.empty() ? "no process list" : shortfall};
        for (const char* name : kProcessStageSources)
            result.sources.push_back({name, no_list});
    } else {
        SourceOutcome malfind = stage_outcome(tally.malfind_failed, tally.scanned, "memory areas");
        if (malfind.state == SourceState::Checked && tally.entropy_failed > 0)
            malfind = {SourceState::Partial,
                       fmt::format("{} process(es): entropy of executable memory could not be read",
                                   tally.entropy_failed)};
        // Areas that could not be listed or walked whole hide what they hold.
        if (malfind.state == SourceState::Checked && tally.areas.user_processes != 0) {
            if (std::string none = tally.areas.not_checked(); !none.empty())
                malfind = {SourceState::NotChecked, std::move(none)};
            else if (std::string part = tally.areas.partial(); !part.empty())
                malfind = {SourceState::Partial, std::move(part)};
        }
        result.sources.push_back({"malfind", std::move(malfind)});
        result.sources.push_back(
            {"credentials", tally.caps_missing.empty()
                                ? stage_outcome(tally.caps_unreadable, processes.size(), "credentials")
                                : SourceOutcome{SourceState::NotChecked,
                                                fmt::format("the ISF lacks {}", tally.caps_missing)}});
        result.sources.push_back({"process_context", {}});
        result.sources.push_back({"fd_table", stage_outcome(tally.fds_failed, tally.scanned, "open files")});
    }
    // Sources that go through (or compare with) every task covered only the
    // tasks the walk of the task list reached.
    if (task_list_coverage(view) == TaskListCoverage::Partial)
        for (IndicatorSourceStatus& source : result.sources)
            if (source.outcome.state == SourceState::Checked &&
                equals_any(source.name, kTaskListSources))
                source.outcome = {SourceState::Partial, shortfall};

    sort_findings(result.findings);
    return result;
}

std::vector<Finding> collect_vavuvero_indicators(const KernelView& view)
{
    return collect_indicators(view).findings;
}

} // namespace orvik::linux
