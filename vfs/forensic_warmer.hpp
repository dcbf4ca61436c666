#pragma once
// Background warm-up: right after start-up, a few worker threads generate
// chosen files of the tree, cheapest first, so that the mount shows their
// true sizes and opens them at once. There is no stop signal; the workers run
// to the end of their list and destruction waits for them.

#include "vfs/vfs.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace orvik::vfs {

class ForensicWarmer {
public:
    // A file whose warmed size is above this counts as over budget in
    // forensic mode.
    static constexpr std::uint64_t small_memory_budget = 16ull * 1024 * 1024;

    ForensicWarmer() = default;
    ForensicWarmer(const ForensicWarmer&) = delete;
    ForensicWarmer& operator=(const ForensicWarmer&) = delete;
    // Joins the workers, then releases the items.
    ~ForensicWarmer();

    // Forensic mode: warms the expensive (tier 2), small files whose category
    // bit is set in `mask`, on `jobs` workers (0 = automatic). Runs at most
    // once per warmer; a mask of 0 marks it started and does nothing else.
    void start(const NodePtr& root, std::uint32_t mask, std::uint32_t jobs);
    // Precompute mode: warms every warmable, small file of categories 2 to 4
    // whose bit is set in `mask`, and of any other category unless it lies
    // under a heavy directory. Ignored when already started.
    void start_precompute(const NodePtr& root, std::uint32_t mask, std::uint32_t jobs,
                          std::string label);
    // Waits for every worker and writes the summary line if nobody has yet.
    void join();

    bool started() const { return started_; }
    // The files selected, in warm-up order; fixed once launched.
    const std::vector<NodePtr>& items() const { return items_; }
    // How many worker threads were launched.
    std::size_t worker_count() const { return worker_count_; }
    // Items taken and processed so far, failed ones included.
    std::uint64_t done_count() const { return done_.load(); }

private:
    void collect(const NodePtr& node, bool heavy);
    void launch(std::string label, std::uint32_t jobs);
    void worker();
    void report_summary();

    std::uint32_t mask_ = 0;
    bool precompute_ = false;
    std::string label_;
    std::chrono::steady_clock::time_point start_time_{};
    std::vector<NodePtr> items_;
    std::atomic<std::uint64_t> cursor_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> over_budget_{0};
    std::atomic<std::uint64_t> total_bytes_{0};
    std::atomic<std::int32_t> live_workers_{0};
    std::atomic<bool> summary_logged_{false};
    std::vector<std::thread> threads_;
    bool started_ = false;
    std::size_t worker_count_ = 0;
};

namespace detail {

// "12.3s" below a minute, else "{m}m {ss}s" from the whole seconds.
std::string format_warm_duration(double seconds);

// The automatic worker count: the hardware concurrency capped at 4, or 2 when
// it is unknown (0).
std::uint32_t automatic_warm_jobs(unsigned hardware_concurrency);

// Workers to launch: `jobs` (0 = automatic), at most one per item.
std::size_t warm_worker_count(std::uint32_t jobs, unsigned hardware_concurrency,
                              std::size_t items);

// Whether a directory of this name makes its whole subtree heavy.
bool is_heavy_dir_name(std::string_view name);

} // namespace detail
} // namespace orvik::vfs
