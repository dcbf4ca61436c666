#pragma once
// The forensic timeline: every source's rows merged into one list sorted by
// key (linux/report/timeline_event.hpp), built once per Engine and shared
// by every timeline file.

#include "linux/report/timeline_event.hpp"
#include "memory/kernel_view.hpp"

#include <memory>

namespace orvik::linux {

// Reads every source afresh, in this order: task starts, the kernel log,
// crash lines, shell commands, file times, eBPF loads, sockets, indicators.
// A source that fails adds what it had and is marked as not checked; the
// build itself does not throw for a damaged dump.
Timeline build_timeline(const KernelView& view);

// The Engine's timeline (built on first use and kept in view.shared); a
// view without shared lists gets a fresh build on every call.
std::shared_ptr<const Timeline> timeline(const KernelView& view);

// The rows of one domain ("all", "process", "network", "shell", "kernel",
// "vavuvero") in timeline order; an unknown domain matches nothing.
bool timeline_domain_match(const TimelineEvent& row, std::string_view domain);

} // namespace orvik::linux
