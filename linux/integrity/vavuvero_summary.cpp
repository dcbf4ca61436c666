#include "linux/integrity/vavuvero_summary.hpp"

#include "linux/integrity/threat_hunt_tally.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>

namespace orvik::linux {

namespace {

using Out = std::back_insert_iterator<std::string>;

// "name:" padded to the counters' column.
std::string label(std::string_view check) { return fmt::format("{:<17}", fmt::format("{}:", check)); }

// The counter line of a check, or its not-checked line.
template <typename... Args>
void counter_line(Out out, const ThreatHuntTally& t, std::string_view check, fmt::format_string<Args...> text,
                  Args&&... args)
{
    if (const auto it = t.not_checked.find(check); it != t.not_checked.end()) {
        fmt::format_to(out, "{}NOT CHECKED — {}\n", label(check), it->second);
        return;
    }
    fmt::format_to(out, "{}", label(check));
    fmt::format_to(out, text, std::forward<Args>(args)...);
    if (const auto it = t.partial.find(check); it != t.partial.end())
        fmt::format_to(out, "                 PARTIAL — {}\n", it->second);
    if (const auto it = t.checked_notes.find(check); it != t.checked_notes.end())
        fmt::format_to(out, "                 (checked: {})\n", it->second);
}

// Under a count of HOOKED pointers: how many of them do not decide the
// verdict, and why.
void not_weighed_line(Out out, std::uint64_t count, std::string_view why)
{
    if (count != 0)
        fmt::format_to(out, "                 ({} of the HOOKED {} — shown, not weighed in the verdict)\n", count,
                       why);
}

constexpr std::string_view kDriverProvided =
    "point into the listed module that holds the table:\n                  a driver it provides";

// The INCOMPLETE verdict: why no all-clear is given though nothing was found.
void incomplete_verdict(Out out, const ThreatHuntTally& t)
{
    if (!t.kernel_not_started.empty()) {
        fmt::format_to(out,
                       "VERDICT: INCOMPLETE — the kernel has not started (above): its structures\n"
                       "         were never set up, so no check was run and no all-clear is given.\n");
        return;
    }
    if (t.dump_caveats.empty()) {
        // Nothing found by the checks that ran says nothing of the others.
        fmt::format_to(out,
                       "VERDICT: INCOMPLETE — no kernel-level compromise indicator from the checks\n"
                       "         that ran, but {} check(s) NOT CHECKED and {} PARTIAL (below):\n"
                       "         what they cover was not examined, so no all-clear is given.\n",
                       t.not_checked.size(), t.partial.size());
        return;
    }
    const std::string also = t.not_checked.empty() && t.partial.empty()
                                 ? std::string()
                                 : fmt::format("; {} check(s) NOT CHECKED and {} PARTIAL", t.not_checked.size(),
                                               t.partial.size());
    // Nor of structures read through the layouts of another build.
    if (t.dump_caveats.size() == 1 && t.dump_caveats.contains(kCaveatIsfOtherBuild)) {
        fmt::format_to(out,
                       "VERDICT: INCOMPLETE — no kernel-level compromise indicator from the checks\n"
                       "         that ran, but the ISF is of another build of this release (DUMP\n"
                       "         below{}): its layouts are not proven, so no all-clear is given.\n",
                       also);
        return;
    }
    // Nor of memory the dump holds in another copy.
    fmt::format_to(out,
                   "VERDICT: INCOMPLETE — no kernel-level compromise indicator from the checks\n"
                   "         that ran, but the dump itself may not hold what the kernel held\n"
                   "         (DUMP below{}): no all-clear is given.\n",
                   also);
}

} // namespace

std::string render_vavuvero_summary(const ThreatHuntTally& t)
{
    std::string text;
    text.reserve(8 * 1024);
    auto out = std::back_inserter(text);
    text += "# Vavuvero — aggregated threat-hunt findings\n";
    text += "# (See /sys/vavuvero/{malfind,psscan,hidden_modules}.txt for detail.)\n#\n";
    if (!t.isf_mismatch.empty())
        fmt::format_to(out,
                       "# ISF MISMATCH: {}.\n# Every check reads kernel structures through the ISF: none was run.\n#\n",
                       t.isf_mismatch);
    if (!t.kernel_not_started.empty())
        fmt::format_to(out,
                       "# KERNEL NOT STARTED: {}.\n# Every check reads structures the kernel had not set up: none "
                       "was run.\n#\n",
                       t.kernel_not_started);
    if (!t.banner_altered.empty())
        fmt::format_to(out, "# KERNEL BANNER ALTERED: {}.\n#\n", t.banner_altered);
    if (!t.symbol_source_note.empty())
        fmt::format_to(out, "# Symbols: {}.\n#\n", t.symbol_source_note);
    counter_line(out, t, kCheckMalfind,
                 "{} anon-exec region(s) across {} process(es); {} RWX/exec-stack marker(s) across {} "
                 "process(es)\n                 (vDSO/signal pages excluded; RX-anon is JIT-or-injected — see "
                 "REVIEW below + malfind.txt).\n",
                 t.malfind_regions, t.malfind_pids, t.malfind_markers, t.malfind_marker_pids);
    counter_line(out, t, kCheckPsscan, "{} task candidates by phys scan, {} NOT in visible list (HIDDEN)\n",
                 t.psscan_total, t.psscan_hidden);
    counter_line(out, t, kCheckHiddenModules, "{} module record(s), {} NOT in `modules` list (HIDDEN)\n",
                 t.hidden_modules_records, t.hidden_modules);
    counter_line(out, t, kCheckSyscall, "{} syscalls scanned, {} HOOKED (outside kernel text), {} SUSPICIOUS\n",
                 t.syscall_total, t.syscall_hooked, t.syscall_suspicious);
    counter_line(out, t, kCheckTty, "{} driver(s), {} ops audited, {} HOOKED, {} SUSPICIOUS\n", t.tty_drivers,
                 t.tty_ops, t.tty_hooked, t.tty_suspicious);
    if (t.checked(kCheckTty))
        not_weighed_line(out, t.tty_module_provided, kDriverProvided);
    counter_line(out, t, kCheckKeyboard, "{} notifier(s) in chain, {} HOOKED, {} SUSPICIOUS\n", t.kbd_notifiers,
                 t.kbd_hooked, t.kbd_suspicious);
    if (t.checked(kCheckKeyboard) && !t.kbd_modules.empty())
        fmt::format_to(out,
                       "                 (HOOKED into module {}: a keyboard notifier in a module sees every\n"
                       "                  keystroke — weighed in the verdict like a kprobe)\n",
                       fmt::join(t.kbd_modules, ", "));
    // The gates actually read, not a fixed 256.
    counter_line(out, t, kCheckIdt, "{} IDT entries, {} HOOKED, {} SUSPICIOUS\n", t.idt_gates, t.idt_hooked,
                 t.idt_suspicious);
    counter_line(out, t, kCheckAfinfo, "{} /proc/net protocols, {} ops scanned, {} HOOKED, {} SUSPICIOUS\n",
                 t.afinfo_protocols, t.afinfo_ops, t.afinfo_hooked, t.afinfo_suspicious);
    if (t.checked(kCheckAfinfo))
        not_weighed_line(out, t.afinfo_module_provided, kDriverProvided);
    counter_line(out, t, kCheckCreds,
                 "{} unique creds across visible and hidden tasks, {} flagged ({} root-cred sharing, {} shared pid)\n",
                 t.creds_total, t.creds_flagged, t.creds_shared_root, t.creds_shared_pid);
    counter_line(out, t, kCheckModules,
                 "{} module records cross-viewed, {} asymmetric (in only one of: list / mod_tree)\n",
                 t.modules_total, t.modules_asymmetric);
    if (t.checked(kCheckModules) && t.modules_tree_copies_differ != 0)
        fmt::format_to(out, "                 ★ {}\n", t.modules_tree_copies);
    counter_line(out, t, kCheckHiddenMounts,
                 "{} mount(s) on their super block's list but unlinked from the mount tree (HIDDEN)\n",
                 t.mounts_hidden);
    counter_line(out, t, kCheckEbpf,
                 "{} loaded eBPF program(s), {} of TRACING/KPROBE/LSM type (modern rootkit primitives)\n",
                 t.ebpf_total, t.ebpf_tracing);
    counter_line(out, t, kCheckEntropy,
                 "{} process(es) with high-entropy VMA(s), {} hit(s) total (likely packed/encrypted)\n",
                 t.entropy_pids, t.entropy_hits);
    counter_line(out, t, kCheckKprobes, "{} registered kprobe(s), {} with HOOKED handler\n", t.kprobes_total,
                 t.kprobes_hooked);
    counter_line(out, t, kCheckTracepoints, "{} tracepoint(s) with handlers, {} HOOKED, {} SUSPICIOUS\n",
                 t.tracepoints_total, t.tracepoints_hooked, t.tracepoints_suspicious);
    if (t.checked(kCheckTracepoints))
        not_weighed_line(out, t.tracepoints_module_provided,
                         "lie in a listed module:\n                  a probe it registers");
    counter_line(out, t, kCheckAvEdr, "{} userspace agent(s) running, {} LKM agent(s) loaded (signature scan)\n",
                 t.userspace_agents, t.lkm_agents);
    text += "\n";

    switch (t.kernel_verdict()) {
    case ThreatHuntTally::Verdict::Suspicious:
        text += "VERDICT: SUSPICIOUS — kernel-level compromise indicator(s) above\n"
                "         (hooks / hidden task / hidden module). Inspect the\n"
                "         per-check files.\n";
        if (!t.banner_altered.empty())
            text += "         BANNER: the kernel's banner is not its build's (above);\n"
                    "         kernel read-only data was written.\n";
        if (t.damaged_slots() != 0)
            fmt::format_to(out,
                           "         DAMAGED: {} handler slot(s) the kernel always fills hold NULL,\n"
                           "         unreadable or non-code pointers ({}); counted as SUSPICIOUS.\n",
                           t.damaged_slots(), t.damaged_checks());
        break;
    case ThreatHuntTally::Verdict::Incomplete:
        incomplete_verdict(out, t);
        break;
    case ThreatHuntTally::Verdict::Clean:
        text += "VERDICT: no kernel-level compromise indicators by these checks\n"
                "         (heuristics — not a guarantee the box is clean).\n";
        break;
    }
    if (!t.dump_caveats.empty()) {
        fmt::format_to(out, "\nDUMP: {} caveat(s) on what the checks read:\n", t.dump_caveats.size());
        for (const auto& [name, why] : t.dump_caveats)
            fmt::format_to(out, "         {} — {}\n", name, why);
    }
    if (!t.not_checked.empty()) {
        fmt::format_to(out,
                       "\nNOT CHECKED: {} check(s) could not run on this dump; the verdict covers\n"
                       "         only the checks that did:\n",
                       t.not_checked.size());
        for (const auto& [check, why] : t.not_checked)
            fmt::format_to(out, "         {} — {}\n", check, why);
    }
    if (!t.partial.empty()) {
        fmt::format_to(out, "\nPARTIAL: {} check(s) ran over only part of what they cover:\n", t.partial.size());
        for (const auto& [check, why] : t.partial)
            fmt::format_to(out, "         {} — {}\n", check, why);
    }

    if (t.malfind_pids != 0)
        fmt::format_to(out,
                       "\nREVIEW:  {} process(es) hold anonymous executable memory ({} RWX/exec-stack marker(s)).\n"
                       "         JIT runtimes (browser, node, JVM, gnome JS) trip this\n"
                       "         legitimately — but injected code (Meterpreter, shellcode)\n"
                       "         looks IDENTICAL. Open malfind.txt: a process you'd expect\n"
                       "         to JIT is fine; an unexpected one with non-zero anon-exec\n"
                       "         is a strong injection signal.\n",
                       t.malfind_pids, t.malfind_markers);
    return text;
}

std::string format_vavuvero_summary(const KernelView& view)
{
    return render_vavuvero_summary(*shared_threat_hunt_tally(view));
}

} // namespace orvik::linux
