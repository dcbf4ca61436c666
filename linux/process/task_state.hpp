#pragma once
// The state of a task as the kernel's /proc files report it, derived from the
// task's __state and exit_state words.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>

namespace orvik::linux {

// Index into the reported states: 0 R, 1 S, 2 D, 3 T, 4 t, 5 X, 6 Z, 7 P, 8 I.
// As the kernel: the reportable bits of (state | exit_state), idle (the
// uninterruptible and no-load bits together) as I, a task waiting for an RT
// lock or frozen as D, and the highest remaining bit picks the state.
unsigned task_state_index(std::uint32_t state, std::uint32_t exit_state);

// "R (running)", "S (sleeping)", ... "I (idle)" for an index of task_state_index.
const char* task_state_name(unsigned index);
// 'R', 'S', 'D', 'T', 't', 'X', 'Z', 'P' or 'I' for an index of task_state_index.
char task_state_letter(unsigned index);

// The raw state word of the task at `task_va` (__state, or `state` on
// kernels before 5.14; 0 when unreadable); empty when the ISF has neither.
std::optional<std::uint32_t> read_task_state_word(const KernelView& view, std::uint64_t task_va);

// The reported state index of the task at `task_va` from its state word and
// exit_state; empty when the ISF has no state word.
std::optional<unsigned> read_task_state_index(const KernelView& view, std::uint64_t task_va);

} // namespace orvik::linux
