#pragma once
// Lists derived from the kernel that several files need (the socket index,
// the timeline, the global indicator and YARA hits): each is built once per
// Engine, on first demand, and shared. The Engine owns one SharedLists and
// the kernel view points to it. The lists are kept by their type, which
// only the area that builds a list needs to know: this header names none of
// them, so any room may include it without reaching another room's types.
// Each list has an accessor in its area's header, e.g.
//
//   const SocketIndex& socket_index(const KernelView& view);   // in the area
//   ... view.shared->get<SocketIndex>([&] { return build_socket_index(view); })
//
// One list per type: two lists of the same type would share one cache. A
// view without SharedLists (tests over bare parts) builds the list on every
// call.

#include "base/once_cache.hpp"

#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace orvik::linux {

struct SharedLists {
    SharedLists() = default;
    SharedLists(const SharedLists&) = delete;
    SharedLists& operator=(const SharedLists&) = delete;

    // The list of type T, built by `build()` (returning a T) on the first
    // successful call, as OnceCache::get. The reference stays valid for the
    // SharedLists' life. The slot's lock is not held while building, so a
    // builder may ask for another list.
    template <typename T, typename Builder>
    const T& get(Builder&& build)
    {
        return slot<T>().get(std::forward<Builder>(build));
    }

private:
    template <typename T>
    OnceCache<T>& slot()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<void>& held = slots_[std::type_index(typeid(T))];
        if (!held)
            held = std::make_shared<OnceCache<T>>();
        return *static_cast<OnceCache<T>*>(held.get());
    }

    std::mutex mutex_;
    // One OnceCache<T> per list type, each on the heap (stable address).
    std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// The list of type T kept in `shared`, built there on first demand; with no
// SharedLists, built afresh by `build()`. The pointer does not own a kept
// list: the Engine keeps it for its whole life.
template <typename T, typename Builder>
std::shared_ptr<const T> shared_or_built(SharedLists* shared, Builder&& build)
{
    if (shared == nullptr)
        return std::make_shared<const T>(build());
    const T& kept = shared->get<T>(std::forward<Builder>(build));
    return std::shared_ptr<const T>(std::shared_ptr<const T>(), &kept);
}

} // namespace orvik::linux
