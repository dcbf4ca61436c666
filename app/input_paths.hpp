#pragma once
// The files named on the command line, judged before anything reads them:
// the dump must be a regular file (or a block device holding an image),
// --symbols an ISF file or a folder holding at least one, each --yara-rules
// a rule file, a folder or a wildcard. A FIFO or a device such as /dev/zero
// is refused by name rather than opened (which could block) or passed over
// for something else; so is a --symbols folder with no ISF in it, which the
// resolver would pass over for the caches or the dump's own BTF.

#include "app/cli_options.hpp"

#include <string>

namespace orvik::cli {

// Empty when no path names something of the wrong kind; else one line
// naming the option, the path and its kind. A path that does not exist is
// left to the step that reads it, which says so.
std::string input_path_problem(const Settings& settings);

} // namespace orvik::cli
