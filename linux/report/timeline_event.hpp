#pragma once
// One row of the forensic timeline, and the timeline as the Engine keeps it:
// the rows in key order with the state of every source that fed them.
//
// Keys order the rows as byte strings: "0|" boot-relative kernel times
// (when the boot epoch is unknown), then "1|" absolute UTC times, then "2|"
// rows that carry no time (current sockets, threat-hunt indicators, crash
// lines without a kernel stamp). The key is never shown.

#include "linux/report/timeline_keys.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

struct TimelineEvent {
    std::string key;     // sort key, not exported
    std::string time;    // display time
    std::string source;  // "proc", "dmesg", "crash", "shell", "fs", "ebpf", "netstat", "vavuvero"
    std::string actor;   // who or what acted
    std::string summary; // one-line description
    std::string type;    // "PROC", "KERN", "SHELL", "FILE", "NET" or "EVIL"
    std::string action;  // "START", "EVENT", "CMD", "MTIME", "CTIME", "LOAD", "SNAPSHOT", "FINDING", ...
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::string object;  // what the row is about (process name, path, program, ...)
    std::string confidence = "medium";
};

// How one source of the timeline went. `state` begins "checked:",
// "partial:" or "unavailable:"; only a checked source's missing rows say
// that nothing of its kind was there.
struct TimelineSourceState {
    std::string name; // the rows' `source` word
    std::string state;
    std::size_t rows = 0;

    bool checked() const { return state.rfind("checked:", 0) == 0; }
};

struct Timeline {
    std::vector<TimelineEvent> events;        // in key order
    std::vector<TimelineSourceState> sources; // in build order
    BootEpoch boot_epoch;                     // unknown: kernel times stay boot-relative
    std::string boot_epoch_problem;           // why it is unknown

    // The state of source `name`; null when the build did not list it.
    const TimelineSourceState* source(const std::string& name) const
    {
        for (const TimelineSourceState& s : sources)
            if (s.name == name)
                return &s;
        return nullptr;
    }
};

} // namespace orvik::linux
