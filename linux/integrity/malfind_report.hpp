#pragma once
// The malfind reports: /proc/<pid>-<comm>/malfind.txt for one process and
// /sys/vavuvero/malfind.txt over every process, rendered from the records
// of find_malfind.

#include "linux/integrity/malfind.hpp"
#include "memory/kernel_view.hpp"

#include <span>
#include <string>

namespace orvik::linux {

struct Process;

// The per-process text for the given hits: one "; " line when there are
// none, else a five-line header and two lines per hit (content, then reason).
std::string render_proc_malfind(const Process& process, std::span<const MalfindHit> hits);

// /proc/<pid>-<comm>/malfind.txt, with a "; partial: " line when the
// process's area tree could not be walked whole. A scan error reaches the
// caller.
std::string format_proc_malfind(const KernelView& view, const Process& process);

// /sys/vavuvero/malfind.txt: the counts, a "; partial: " line for the
// processes whose area tree could not be walked whole, then one section per
// process with hits (reason, then content). A process whose scan throws is
// counted as skipped.
std::string format_vavuvero_malfind(const KernelView& view);

} // namespace orvik::linux
