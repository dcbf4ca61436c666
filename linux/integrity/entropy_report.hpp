#pragma once
// The entropy reports: /proc/<pid>-<comm>/entropy.txt (every sampled
// executable area, high ones marked) and /sys/vavuvero/entropy.txt (the
// high areas of every process), rendered from the records of scan_entropy.

#include "linux/integrity/entropy.hpp"
#include "memory/kernel_view.hpp"

#include <span>
#include <string>

namespace orvik::linux {

struct Process;

// The per-process text for the given records.
std::string render_proc_entropy(const Process& process, std::span<const EntropyHit> hits);

// /proc/<pid>-<comm>/entropy.txt, with a "; partial: " line when the
// process's area tree could not be walked whole. A scan error reaches the
// caller.
std::string format_proc_entropy(const KernelView& view, const Process& process);

// /sys/vavuvero/entropy.txt: processes with high areas, one section each,
// after a "; partial: " line for the processes whose area tree could not be
// walked whole; kernel threads are left out, a process whose scan throws is
// counted as skipped.
std::string format_vavuvero_entropy(const KernelView& view);

} // namespace orvik::linux
