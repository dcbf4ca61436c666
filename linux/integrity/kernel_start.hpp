#pragma once
// Whether the dumped kernel had started. A dump taken in the first seconds
// after power-on may hold the kernel's image while the boot loader or the
// decompressor is still at work on it: some of its code still in the
// compressor's filtered form, or half moved to its place, and none of its
// structures set up. No check reads there what it would in a running
// kernel, and an alarm raised on such an image (a system-call slot in its
// filtered form, a banner half moved) accuses nobody.
//
// The state rests on facts a running kernel can never show, all of them
// together, so that a rootkit writing one or two of them (an interrupt table
// swapped for a copy of its own, a log wiped, a task list cut) leaves the
// kernel read as running:
//  - no gate of idt_table is set: a CPU takes its faults and interrupts
//    through it, and the kernel fills every gate before it enables them;
//  - the kernel log holds no record: its banner is the first thing the
//    kernel prints, before anything else is set up;
//  - init_task is alone: its task list links to itself, and neither the
//    PID allocator nor the run queues name another task (a running kernel
//    holds PID 1 and its kernel threads);
//  - the kernel's page table does not map its banner (the page-table root
//    was not validated): the image's own tables are not yet its running
//    ones.

#include "memory/kernel_view.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace orvik::linux {

struct KernelStart {
    // Why the kernel had not started, naming every fact; empty when it may
    // have (at least one fact is missing or could not be read).
    std::string not_started;
    // The first fact missing, or why it could not be read: what shows the
    // kernel may have run (for the log).
    std::string running;

    bool started() const { return not_started.empty(); }
};

KernelStart weigh_kernel_start(const KernelView& view);

// Weighed once per Engine (every call, for a view without shared lists).
std::shared_ptr<const KernelStart> shared_kernel_start(const KernelView& view);

// "the kernel has not started: <facts>" for a check not made on such a
// dump; empty when the kernel may have started.
std::string kernel_not_started_reason(const KernelView& view);

// The whole content of the check file `name` (its extension picks the form:
// a CSV comment, a JSON object, else "; " text lines) on a dump of a kernel
// that had not started: the reason, and nothing read from the half-made
// image, so that no row of it passes for a finding. Empty when the kernel
// may have started and the file is produced as usual.
std::string kernel_not_started_file(const KernelView& view, std::string_view name);

} // namespace orvik::linux
