#include "linux/integrity/av_edr.hpp"

#include "base/log.hpp"
#include "base/partial_line.hpp"
#include "base/shown_name.hpp"
#include "linux/process/cmdline_environ.hpp"
#include "linux/system/modules.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>

namespace orvik::linux {

namespace {

constexpr std::uint32_t P = kAvEdrProcess;
constexpr std::uint32_t M = kAvEdrModule;
constexpr std::uint32_t B = kAvEdrProcess | kAvEdrModule;

constexpr AvEdrSig kSigs[] = {
    {"falcon-sensor", B, "CrowdStrike", "Falcon Sensor"},
    {"falconctl", P, "CrowdStrike", "Falcon Sensor"},
    {"falcond", P, "CrowdStrike", "Falcon Sensor"},
    {"falcon_kal", M, "CrowdStrike", "Falcon Sensor"},
    {"falcon_lsm", M, "CrowdStrike", "Falcon Sensor"},
    {"sentinelagent", P, "SentinelOne", "Singularity"},
    {"s1agent", P, "SentinelOne", "Singularity"},
    {"sentinelone", B, "SentinelOne", "Singularity"},
    {"mdatp", B, "Microsoft", "Defender for Endpoint"},
    {"wdavdaemon", P, "Microsoft", "Defender for Endpoint"},
    {"mdatp_audisp", P, "Microsoft", "Defender for Endpoint"},
    {"cbagentd", P, "VMware", "Carbon Black"},
    {"cbsensor", P, "VMware", "Carbon Black"},
    {"cbdefense", P, "VMware", "Carbon Black Defense"},
    {"cbeventfwd", P, "VMware", "Carbon Black"},
    {"ds_agent", P, "Trend Micro", "Deep Security"},
    {"dsa_filter", M, "Trend Micro", "Deep Security"},
    {"dsa_mod", M, "Trend Micro", "Deep Security"},
    {"ampdaemon", P, "Cisco", "AMP for Endpoints"},
    {"ampscansvc", P, "Cisco", "AMP for Endpoints"},
    {"eset_rtm", P, "ESET", "Endpoint Security"},
    {"esetsm", P, "ESET", "Endpoint Security"},
    {"esrpcsvc", P, "ESET", "Endpoint Security"},
    {"sav-protect", P, "Sophos", "Anti-Virus"},
    {"savdid", P, "Sophos", "Anti-Virus"},
    {"savd", P, "Sophos", "Anti-Virus"},
    {"bdsec", P, "Bitdefender", "GravityZone"},
    {"bdsecnotify", P, "Bitdefender", "GravityZone"},
    {"bdcfgd", P, "Bitdefender", "GravityZone"},
    {"kavd", P, "Kaspersky", "Endpoint Security"},
    {"kesl", P, "Kaspersky", "Endpoint Security"},
    {"mfeesp", P, "Trellix", "ENS for Linux"},
    {"mfetpd", P, "Trellix", "ENS for Linux"},
    {"mvehost", P, "Trellix", "MOVE"},
    {"cmasvc", P, "Trellix", "MOVE"},
    {"taniumclient", P, "Tanium", "Endpoint"},
    {"laceworkctl", P, "Lacework", "FortiCNAPP"},
    {"datacollector", P, "Lacework", "FortiCNAPP"},
    {"sysdig-agent", P, "Sysdig", "Secure"},
    {"falco", B, "Sysdig", "Falco"},
    {"velociraptor", P, "Velocidex", "Velociraptor"},
    {"wazuh-agentd", P, "Wazuh", "Agent"},
    {"ossec-agentd", P, "OSSEC", "Agent"},
    {"osqueryd", P, "Linux Foundation", "osquery"},
    {"sumologic-otelcol", P, "Sumo Logic", "Collector"},
    {"auditbeat", P, "Elastic", "Auditbeat"},
    {"filebeat", P, "Elastic", "Filebeat"},
    {"elastic-agent", P, "Elastic", "Elastic Agent"},
    {"cybereason", B, "Cybereason", "EDR"},
    {"cb-active-respo", P, "Cybereason", "Active Response"},
    {"auditd", P, "Linux", "audit subsystem"},
};

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const AvEdrSig* first_match(std::uint32_t where, std::string_view text)
{
    for (const AvEdrSig& sig : kSigs)
        if ((sig.where & where) != 0 && av_edr_pattern_matches(sig.pattern, text))
            return &sig;
    return nullptr;
}

// The reason the module list cannot be read at all, or empty.
std::string module_list_unavailable(const KernelView& view)
{
    const KRead<std::uint64_t> head = symbol_address(view, "modules");
    if (!head)
        return "unavailable: the ISF lacks the `modules` symbol; loaded modules were not matched";
    if (const std::string missing = missing_members(view, {{"module", "list"}, {"module", "name"}}); !missing.empty())
        return fmt::format("unavailable: the ISF lacks {}; loaded modules were not matched", missing);
    if (!kva_read_u64(view, *head))
        return fmt::format("unavailable: the `modules` list head @ {:#x} cannot be read; loaded modules were not "
                           "matched",
                           *head);
    return {};
}

} // namespace

std::span<const AvEdrSig> av_edr_signatures() { return kSigs; }

bool av_edr_pattern_matches(std::string_view pattern, std::string_view text)
{
    const std::size_t n = pattern.size();
    if (n == 0 || text.size() < n)
        return false;
    for (std::size_t start = 0; start + n <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < n && fold(text[start + i]) == fold(pattern[i]))
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

std::string av_edr_argv0(std::string_view cmdline)
{
    std::string out;
    for (const char ch : cmdline) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0)
            break;
        out.push_back((c < 0x20 || c == 0x7f) ? '?' : ch);
    }
    return out;
}

const AvEdrSig* match_av_edr_process(std::string_view comm, std::string_view argv0)
{
    for (const AvEdrSig& sig : kSigs)
        if ((sig.where & kAvEdrProcess) != 0 &&
            (av_edr_pattern_matches(sig.pattern, comm) || av_edr_pattern_matches(sig.pattern, argv0)))
            return &sig;
    return nullptr;
}

const AvEdrSig* match_av_edr_module(std::string_view module_name)
{
    return first_match(kAvEdrModule, module_name);
}

AvEdrScan scan_av_edr(const KernelView& view)
{
    AvEdrScan scan;
    if (view.processes == nullptr || view.processes->empty()) {
        scan.processes_unavailable = "unavailable: the task list is empty; processes were not matched";
    } else {
        for (const Process& p : *view.processes) {
            ++scan.processes_checked;
            std::string argv0;
            if (p.mm != 0) {
                try {
                    argv0 = av_edr_argv0(gen_cmdline(view, p));
                } catch (const std::exception& e) {
                    log::debug("av_edr: command line of pid {} unreadable: {}", p.pid, e.what());
                }
            }
            const AvEdrSig* sig = match_av_edr_process(p.comm, argv0);
            if (sig == nullptr)
                continue;
            AvEdrHit hit;
            hit.kind = 0;
            hit.vendor = sig->vendor;
            hit.product = sig->product;
            // The task list's name is shown already; the argument is the
            // process's bytes.
            hit.evidence = argv0.empty() ? p.comm : shown_name(argv0);
            hit.pid = static_cast<std::int32_t>(p.pid);
            hit.uid = p.uid;
            hit.name = p.comm;
            scan.hits.push_back(std::move(hit));
        }
    }

    scan.modules_unavailable = module_list_unavailable(view);
    if (!scan.modules_unavailable.empty())
        return scan;
    try {
        const ModuleListWalk walk = walk_module_list(view);
        const std::vector<LoadedModule>& modules = walk.modules;
        if (!walk.unusable.empty())
            scan.modules_partial = fmt::format("{}; modules past it were not matched", walk.unusable);
        else if (!walk.partial.empty())
            scan.modules_partial = fmt::format("{}; a module at the break was not matched", walk.partial);
        for (const LoadedModule& m : modules) {
            ++scan.modules_checked;
            const AvEdrSig* sig = match_av_edr_module(m.name);
            if (sig == nullptr)
                continue;
            AvEdrHit hit;
            hit.kind = 1;
            hit.vendor = sig->vendor;
            hit.product = sig->product;
            hit.evidence = shown_name(m.name);
            hit.module_va = m.module_va;
            scan.hits.push_back(std::move(hit));
        }
    } catch (const std::exception& e) {
        log::debug("av_edr: module scan failed: {}", e.what());
        scan.modules_unavailable = fmt::format("unavailable: the module list walk failed ({})", e.what());
    }
    return scan;
}

std::string render_av_edr(const AvEdrScan& scan)
{
    std::string out;
    out.reserve(4096);
    auto it = std::back_inserter(out);
    out += "AV / EDR fingerprinting — pattern match against known endpoint-security agents\n";
    out += std::string(80, '=') + "\n";
    fmt::format_to(it, "Signatures: {} patterns covering ~30 products.\n\n", std::size(kSigs));
    if (scan.hits.empty() && scan.checked() && scan.modules_partial.empty()) {
        out += "(no matches — this box is NOT running any AV/EDR product in the\n"
               "signature table. Either truly unmonitored, OR running something\n"
               "this list doesn't yet cover — see kSigs[] in src/os/linux/av_edr";
        out += "\nand submit a patch.)\n";
        return out;
    }
    std::size_t process_hits = 0;
    std::size_t module_hits = 0;
    out += "PROCESS HITS (running userspace agents)\n";
    out += std::string(40, '-') + "\n";
    if (!scan.processes_unavailable.empty()) {
        fmt::format_to(it, "; {}\n", scan.processes_unavailable);
    } else {
        fmt::format_to(it, "{:>5}  {:>5}  {:<16}  {:<22}  {:<30}  {}\n", "PID", "UID", "COMM", "VENDOR", "PRODUCT",
                       "EVIDENCE");
        for (const AvEdrHit& h : scan.hits) {
            if (h.kind != 0)
                continue;
            ++process_hits;
            fmt::format_to(it, "{:>5}  {:>5}  {:<16}  {:<22}  {:<30}  {}\n", static_cast<std::uint32_t>(h.pid), h.uid,
                           shown_prefix(h.name, 16), h.vendor, h.product, h.evidence);
        }
        if (process_hits == 0)
            out += "(none)\n";
    }
    out += "\nKERNEL-MODULE HITS (loaded LKM agents)\n";
    out += std::string(40, '-') + "\n";
    if (!scan.modules_unavailable.empty()) {
        fmt::format_to(it, "; {}\n", scan.modules_unavailable);
    } else {
        out += partial_line(scan.modules_partial);
        fmt::format_to(it, "{:<28}  {:<22}  {:<30}  {}\n", "MODULE", "VENDOR", "PRODUCT", "MODULE_VA");
        for (const AvEdrHit& h : scan.hits) {
            if (h.kind != 1)
                continue;
            ++module_hits;
            fmt::format_to(it, "{:<28}  {:<22}  {:<30}  {:#x}\n", h.evidence, h.vendor, h.product, h.module_va);
        }
        if (module_hits == 0)
            out += "(none)\n";
    }
    fmt::format_to(it, "\nTotals: {} process hits, {} module hits.\n", process_hits, module_hits);
    return out;
}

std::string format_av_edr(const KernelView& view)
{
    return render_av_edr(scan_av_edr(view));
}

} // namespace orvik::linux
