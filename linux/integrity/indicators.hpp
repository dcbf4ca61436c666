#pragma once
// The ranked indicator list: every kernel-wide source (indicator_sources.hpp)
// and, for every process, its command line, anonymous executable memory,
// capabilities, parent and open descriptors, turned into Findings and sorted
// in the indicator order. Nothing is cached: each call runs every check.

#include "linux/integrity/findings.hpp"
#include "linux/integrity/indicator_sources.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct Process;
struct MalfindHit;
struct OpenFd;
struct CredUserNs;

struct IndicatorSourceStatus {
    std::string name;
    SourceOutcome outcome;
};

struct IndicatorCollection {
    std::vector<Finding> findings;              // sorted
    std::vector<IndicatorSourceStatus> sources; // in collection order
    // Why the ISF does not describe the dumped kernel (no source was then
    // run); empty when it does.
    std::string isf_mismatch;
    // Why the kernel had not started (no source was then run); empty when
    // it may have.
    std::string kernel_not_started;
};

// The findings and how far each source got.
IndicatorCollection collect_indicators(const KernelView& view);

// The sorted findings alone.
std::vector<Finding> collect_vavuvero_indicators(const KernelView& view);

// The command line as one line for evidence: NUL, TAB, LF and CR become
// blanks, trailing blanks go, at most 220 bytes, then shown with shown_name
// (control bytes, bytes that are no UTF-8 and backslashes escaped); "-" when
// nothing is left.
std::string indicator_cmdline_text(std::string_view raw);

// sudo, su, doas, pkexec, avml, insmod, modprobe, rmmod and package managers
// (case-insensitive), or any name containing "lime".
bool admin_or_dump_comm(std::string_view comm);

// The per-process stages over their inputs. `dir` is the process's directory
// name; `cmdline` the text of indicator_cmdline_text.
std::vector<Finding> findings_from_malfind(const Process& process, std::string_view dir,
                                           const std::vector<MalfindHit>& hits, std::uint64_t entropy_hits,
                                           std::string_view cmdline);
// No finding for sets held in a user namespace other than the initial one;
// one that could not be told apart is judged as the host's, and says so.
std::vector<Finding> findings_from_capabilities(const Process& process, std::string_view dir,
                                                std::uint64_t cap_effective, const CredUserNs& user_ns,
                                                std::string_view cmdline);
// `parent` is the parent's name, empty when the parent is unknown.
std::vector<Finding> findings_from_process_context(const Process& process, std::string_view dir,
                                                   std::string_view parent, std::string_view cmdline);
// A descriptor counts as deleted only by the kernel's own mark after its
// target (OpenFd::deleted, read from its dentry), whatever words its path
// holds.
std::vector<Finding> findings_from_fds(const Process& process, std::string_view dir,
                                       const std::vector<OpenFd>& fds, std::string_view cmdline);

} // namespace orvik::linux
