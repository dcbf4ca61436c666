#pragma once
// How a report names one task by its own words.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>

namespace orvik::linux {

// "pid N (comm)" for the task at `task`; "the task at 0x..." when its pid
// or name cannot be read.
std::string task_named(const KernelView& view, std::uint64_t task);

// The same, followed by " at 0x..." (its address).
std::string task_named_at(const KernelView& view, std::uint64_t task);

} // namespace orvik::linux
