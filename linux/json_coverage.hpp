#pragma once
// How much of what a flat JSON export covers was read, as a JSON reader
// sees it: a sibling file beside the export ("malfind.json" ->
// "malfind.coverage.json"), so that the export itself stays one array of
// records. It says what the export's CSV or text twin says in its
// "# partial:", "# PARTIAL:" and not-checked lines:
//
//   {"status": "checked" | "partial" | "not checked", "why": ["...", ...]}
//
// "why" is empty when checked. An array read with "status" other than
// "checked" is not the whole answer; an empty array is no all-clear then.
// (Under an ISF mismatch the sibling, like the export, holds the mismatch
// object, whose "status" is "not checked".)

#include "memory/kernel_view.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct JsonCoverage {
    std::string not_checked;         // why nothing was read; empty when something was
    std::vector<std::string> partial; // why only part was read, one reason each
};

// Adds each "# ..." line of a CSV or text twin's notes as a reason that
// only part was read (the "# " taken off).
void add_note_lines(JsonCoverage& coverage, std::string_view lines);

// Adds the task list's shortfall (task_list_coverage): a list that did not
// close leaves out the processes between the cut walks' stops (or, when the
// walks met, holds every one of them but is still cut); none reached,
// nothing read.
void add_task_list_gap(const KernelView& view, JsonCoverage& coverage);

// The coverage file's bytes (dump_json).
std::string render_json_coverage(const JsonCoverage& coverage);

} // namespace orvik::linux
