#pragma once
// A value built once, on first demand, and kept: the Engine's shared derived
// lists use it.
//
//   mutable OnceCache<std::vector<Row>> rows_;
//   const std::vector<Row>& rows() const { return rows_.get([&] { return build_rows(*this); }); }
//
// Concurrent first callers run the builder once; the others wait and then
// receive the same value. A builder that throws leaves the cache unbuilt: the
// exception reaches its caller and the next call (from any thread) builds
// again. Once built, get() returns without locking. A builder must not ask
// its own cache for the value (it would wait for itself).
//
// A mutex and a flag are used rather than std::call_once, which some
// standard libraries mishandle when the callable throws.

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvik {

template <typename T>
class OnceCache {
public:
    OnceCache() = default;
    OnceCache(const OnceCache&) = delete;
    OnceCache& operator=(const OnceCache&) = delete;

    // The value, built by `build()` (returning a T) on the first successful
    // call. The returned reference stays valid for the cache's life.
    template <typename Builder>
    const T& get(Builder&& build)
    {
        if (built_.load(std::memory_order_acquire))
            return *value_;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!built_.load(std::memory_order_relaxed)) {
            value_.emplace(std::forward<Builder>(build)());
            built_.store(true, std::memory_order_release);
        }
        return *value_;
    }

    bool built() const { return built_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> built_{false};
    std::optional<T> value_; // written once, under mutex_, before built_ is set
};

} // namespace orvik
