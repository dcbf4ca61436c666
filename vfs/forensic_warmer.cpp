#include "vfs/forensic_warmer.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

namespace orvik::vfs {
namespace detail {

std::string format_warm_duration(double seconds)
{
    if (seconds < 60.0)
        return fmt::format("{:.1f}s", seconds);
    const auto whole = static_cast<std::uint64_t>(seconds);
    return fmt::format("{}m {:02d}s", whole / 60, whole % 60);
}

std::uint32_t automatic_warm_jobs(unsigned hardware_concurrency)
{
    if (hardware_concurrency == 0)
        return 2;
    return std::min(hardware_concurrency, 4u);
}

std::size_t warm_worker_count(std::uint32_t jobs, unsigned hardware_concurrency,
                              std::size_t items)
{
    const std::size_t wanted = jobs != 0 ? jobs : automatic_warm_jobs(hardware_concurrency);
    return std::min(wanted, items);
}

bool is_heavy_dir_name(std::string_view name)
{
    static constexpr std::array<std::string_view, 6> heavy = {
        "fs", "proc", "files", "search", "forensic", "pagecache"};
    return std::find(heavy.begin(), heavy.end(), name) != heavy.end();
}

} // namespace detail

namespace {

bool mask_has(std::uint32_t mask, std::int32_t category)
{
    if (category < 0 || category >= 32)
        return false;
    return (mask & (std::uint32_t{1} << category)) != 0;
}

// Cheap small files first, then expensive small ones, then large ones.
int warm_order_key(const Node& node)
{
    return 2 * (node.cost.memory == 1 ? 1 : 0) + (node.cost.tier == 2 ? 1 : 0);
}

} // namespace

ForensicWarmer::~ForensicWarmer()
{
    try {
        join();
    } catch (...) {
        // Only the summary line can fail here; it is not worth ending for.
    }
    items_.clear();
}

void ForensicWarmer::start(const NodePtr& root, std::uint32_t mask, std::uint32_t jobs)
{
    if (started_)
        return;
    started_ = true;
    mask_ = mask;
    if (mask == 0)
        return;
    collect(root, false);
    launch("forensic", jobs);
}

void ForensicWarmer::start_precompute(const NodePtr& root, std::uint32_t mask,
                                      std::uint32_t jobs, std::string label)
{
    if (started_)
        return;
    mask_ = mask;
    started_ = true;
    precompute_ = true;
    collect(root, false);
    launch(std::move(label), jobs);
}

void ForensicWarmer::join()
{
    for (std::thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    threads_.clear();
    if (started_)
        report_summary();
}

void ForensicWarmer::collect(const NodePtr& node, bool heavy)
{
    if (!node)
        return;
    if (node->kind == NodeKind::Directory) {
        const bool below_heavy = heavy || detail::is_heavy_dir_name(node->name);
        for (const DirEntry& entry : node->list())
            collect(entry.node, below_heavy);
        return;
    }
    const FileCost& cost = node->cost;
    if (!precompute_) {
        if (cost.tier == 2 && cost.memory == 0 && mask_has(mask_, cost.category))
            items_.push_back(node);
        return;
    }
    if (!node->warmable() || cost.memory == 1)
        return;
    const bool masked_category = cost.category >= 2 && cost.category <= 4;
    if (masked_category ? mask_has(mask_, cost.category) : !heavy)
        items_.push_back(node);
}

void ForensicWarmer::launch(std::string label, std::uint32_t jobs)
{
    label_ = std::move(label);
    start_time_ = std::chrono::steady_clock::now();
    if (items_.empty()) {
        log::info("{}: nothing to warm — browsing is already cheap", label_);
        return;
    }
    std::stable_sort(items_.begin(), items_.end(), [](const NodePtr& a, const NodePtr& b) {
        return warm_order_key(*a) < warm_order_key(*b);
    });
    const std::size_t workers =
        detail::warm_worker_count(jobs, std::thread::hardware_concurrency(), items_.size());
    log::info("{}: pre-warming {} file(s) on {} background thread(s); mount stays responsive",
              label_, items_.size(), workers);

    live_workers_.store(static_cast<std::int32_t>(workers));
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { worker(); });
        } catch (...) {
            // The workers that did start still count down to the summary.
            live_workers_.fetch_sub(static_cast<std::int32_t>(workers - i));
            worker_count_ = i;
            throw;
        }
    }
    worker_count_ = workers;
}

void ForensicWarmer::worker()
{
    const std::uint64_t count = items_.size();
    for (;;) {
        const std::uint64_t index = cursor_.fetch_add(1);
        if (index >= count)
            break;
        const NodePtr& node = items_[index];
        try {
            node->warm();
            const std::uint64_t size = node->size_hint();
            total_bytes_.fetch_add(size);
            if (!precompute_ && size > small_memory_budget) {
                over_budget_.fetch_add(1);
                log::warn("forensic: '{}' tagged small but produced {} bytes — consider "
                          "retagging Large",
                          node->name, size);
            }
        } catch (const std::exception& e) {
            try {
                log::debug("warm '{}' failed: {}", node->name, e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                log::debug("warm '{}' failed: {}", node->name, "unknown exception");
            } catch (...) {
            }
        }
        done_.fetch_add(1);
    }
    if (live_workers_.fetch_sub(1) == 1) {
        try {
            report_summary();
        } catch (...) {
        }
    }
}

void ForensicWarmer::report_summary()
{
    if (done_.load() == 0)
        return;
    if (summary_logged_.exchange(true))
        return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time_).count();
    const std::uint64_t over = over_budget_.load();
    const std::string note =
        over != 0 ? fmt::format(" ({} exceeded the small-memory budget)", over) : std::string();
    log::status("{}: warming complete in {} — {} files cached (~{} MB resident){}", label_,
                detail::format_warm_duration(seconds), done_.load(),
                total_bytes_.load() / 1048576, note);
}

} // namespace orvik::vfs
