#pragma once
// xz decoding on a worker thread, handed to a reader in chunks: the
// decoding overlaps the reader's own work (parsing), and only a few chunks
// are held at any time, whatever the size of the output.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace orvik {

class XzPipe {
public:
    // Starts decoding `data` (which must outlive the pipe); output beyond
    // `max_output` bytes is an error, as for XzStreamDecoder.
    XzPipe(const std::uint8_t* data, std::size_t size, std::uint64_t max_output);
    ~XzPipe();
    XzPipe(const XzPipe&) = delete;
    XzPipe& operator=(const XzPipe&) = delete;

    // Replaces `chunk` with the next decoded bytes; false at the end of the
    // data. Rethrows the decoder's error where the output stops.
    bool next(std::vector<std::uint8_t>& chunk);

    // For a reader that gave up early: decodes the rest without keeping it
    // and rethrows the decoder's error, if any; returns when the data ended
    // cleanly. A damaged or oversized xz file so reports itself rather than
    // the reader's complaint about the bytes it produced.
    void check_rest();

    // Bytes decoded so far.
    std::uint64_t produced() const;

private:
    void run(const std::uint8_t* data, std::size_t size, std::uint64_t max_output);

    static constexpr std::size_t kChunkBytes = 1U << 20;
    static constexpr std::size_t kMaxChunks = 4;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> ready_;
    std::vector<std::vector<std::uint8_t>> spare_;
    bool finished_ = false;
    bool discard_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::uint64_t produced_ = 0;
    std::thread worker_;
};

} // namespace orvik
