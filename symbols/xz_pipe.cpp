#include "symbols/xz_pipe.hpp"

#include "symbols/xz_decompress.hpp"

namespace orvik {

XzPipe::XzPipe(const std::uint8_t* data, std::size_t size, std::uint64_t max_output)
{
    worker_ = std::thread([this, data, size, max_output] { run(data, size, max_output); });
}

XzPipe::~XzPipe()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void XzPipe::run(const std::uint8_t* data, std::size_t size, std::uint64_t max_output)
{
    try {
        XzStreamDecoder decoder(data, size, max_output);
        std::vector<std::uint8_t> chunk;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || discard_ || ready_.size() < kMaxChunks; });
                if (stop_)
                    break;
                if (chunk.empty() && !spare_.empty()) {
                    chunk = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            chunk.resize(kChunkBytes);
            const std::size_t got = decoder.read(chunk.data(), chunk.size());
            chunk.resize(got);
            std::lock_guard lock(mutex_);
            produced_ = decoder.produced();
            if (got == 0)
                break;
            if (!discard_) {
                ready_.push_back(std::move(chunk));
                chunk = {};
                changed_.notify_all();
            }
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

bool XzPipe::next(std::vector<std::uint8_t>& chunk)
{
    std::unique_lock lock(mutex_);
    if (!chunk.empty() || chunk.capacity() != 0) {
        chunk.clear();
        spare_.push_back(std::move(chunk));
        chunk = {};
    }
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (!ready_.empty()) {
        chunk = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return true;
    }
    if (error_)
        std::rethrow_exception(error_);
    return false;
}

void XzPipe::check_rest()
{
    std::unique_lock lock(mutex_);
    discard_ = true;
    ready_.clear();
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_; });
    if (error_)
        std::rethrow_exception(error_);
}

std::uint64_t XzPipe::produced() const
{
    std::lock_guard lock(mutex_);
    return produced_;
}

} // namespace orvik
