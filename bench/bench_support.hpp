#pragma once
// Small helpers shared by the benchmarks: a steady-clock timer and readers
// of the process's memory figures (Linux only).
//
// Memory figures come from /proc/self/status (VmHWM: peak resident set,
// VmRSS: current resident set) and getrusage(RUSAGE_SELF).ru_maxrss. The
// peak only ever grows within a process, except that writing "5" to
// /proc/self/clear_refs sets it back to the current resident set; the
// benchmarks use that to measure the peak of one phase at a time.

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts on construction; seconds() is the time elapsed since.
class Stopwatch {
public:
    Stopwatch() : start_(Clock::now()) {}
    void restart() { start_ = Clock::now(); }
    double seconds() const { return seconds_since(start_); }

private:
    Clock::time_point start_;
};

// A "Vm...:   1234 kB" line of /proc/self/status in KiB; -1 when the field
// is missing or the file cannot be read.
inline std::int64_t proc_status_kib(std::string_view field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':')
            return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// Peak resident set of the process (VmHWM), KiB.
inline std::int64_t peak_rss_kib()
{
    return proc_status_kib("VmHWM");
}

// Current resident set of the process (VmRSS), KiB.
inline std::int64_t current_rss_kib()
{
    return proc_status_kib("VmRSS");
}

// getrusage(RUSAGE_SELF).ru_maxrss, KiB; -1 on failure. Unlike VmHWM it is
// never reset by clear_refs, and after exec it also covers the peak of the
// process image that called exec (the forked shell).
inline std::int64_t rusage_maxrss_kib()
{
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    return usage.ru_maxrss;
}

// Sets the process's peak resident set (VmHWM) back to its current resident
// set. False when the kernel refuses (no /proc, or too old a kernel).
inline bool reset_peak_rss()
{
    std::ofstream out("/proc/self/clear_refs");
    if (!out)
        return false;
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Hands the allocator's free memory back to the system so that the resident
// set at the start of a phase holds live data only.
inline void trim_heap()
{
    ::malloc_trim(0);
}

inline double kib_to_mib(std::int64_t kib)
{
    return static_cast<double>(kib) / 1024.0;
}

// Peak resident set during one phase: the resident set when it started and
// the peak reached before it ended.
struct PhasePeak {
    std::int64_t start_kib = -1; // VmRSS when the phase began
    std::int64_t peak_kib = -1;  // VmHWM when the phase ended
    bool isolated = false;       // the peak was reset at the start of the phase

    double peak_mib() const { return kib_to_mib(peak_kib); }
    double growth_mib() const { return kib_to_mib(peak_kib - start_kib); }
};

// Trims the heap, resets the peak, runs `phase` and returns its duration in
// seconds and the peak resident set it reached.
template <typename F>
double measure_phase(F&& phase, PhasePeak& peak)
{
    trim_heap();
    peak.isolated = reset_peak_rss();
    peak.start_kib = current_rss_kib();
    const Stopwatch watch;
    phase();
    const double seconds = watch.seconds();
    peak.peak_kib = peak_rss_kib();
    return seconds;
}

// The folder of the materialised guest-a corpus dumps.
inline std::filesystem::path corpus_guest_dir()
{
    const char* env = std::getenv("TARVELIN_CORPUS_DIR");
    return std::filesystem::path(env != nullptr && *env != '\0' ? env : "/var/tmp/tarvelin-corpus") / "guest-a";
}

// The corpus ISF beside the project (../shared/corpus/isf), as a string.
inline std::string corpus_isf()
{
    return (std::filesystem::path(TARVELIN_SOURCE_DIR) / ".." / "shared" / "corpus" / "isf" / "6.1.0-58-amd64.json.xz")
        .lexically_normal()
        .string();
}

} // namespace bench
