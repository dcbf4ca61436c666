#pragma once
// The calling thread's own CPU time, for limits that must not depend on
// what else the host runs.

#include <chrono>

namespace orvik {

// CPU time the calling thread has used so far: time it waited, and work of
// other threads or processes, do not count. Zero if the clock cannot be read.
std::chrono::nanoseconds thread_cpu_time();

} // namespace orvik
