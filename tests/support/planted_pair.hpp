#pragma once
// Checks on guest-c's planted hidden task and credential thief
// (planted_tasks) once a test has dressed them over the dump.

#include "memory/kernel_view.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/task_dresser.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvelin::test {

// The scan of `view` reads whole, the `planted` tasks HIDDEN under their
// pids and no other task; with `mark`, each one's row names the word
// `mark` gives for it (a test failure for each miss).
void expect_planted_hidden(const orvik::linux::KernelView& view, const std::vector<Planted>& planted,
                           const std::function<std::string(std::uint64_t task)>& mark = {});

// The shared-credentials check of `view` flags the root credential
// guest-c's credential thief shares with init (a test failure naming what
// check_creds.txt shows when it does not).
void expect_thief_flagged(const GuestParts& g, const orvik::linux::KernelView& view);

} // namespace tarvelin::test
