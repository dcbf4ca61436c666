// AVML version 2 dumps: chunks of one physical range each,
// holding a snappy framing-format stream. Opening indexes every data frame
// with the physical address it decodes to; reads decode frames on demand
// and keep the recently used ones in a 128 MiB LRU cache. Each decoded frame
// is checked against the masked CRC-32C its frame carries; a frame that fails
// reads as not captured (zeros, not counted), is named once at every log
// level, and is left out of the captured ranges and listed as lost from then
// on. The first report of lost memory decodes and checks every frame not
// read yet (once, on a few threads, without filling the cache), so the lost
// set it gives does not depend on which frames earlier readers touched.
#include "base/byte_order.hpp"
#include "base/crc32c.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "memory/range_map.hpp"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <list>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace orvik {
namespace {

constexpr std::uint32_t kAvmlMagic = 0x4C4D5641;
constexpr std::uint64_t kHeaderSize = 32;
constexpr std::uint64_t kTrailerSize = 8;
constexpr std::uint64_t kMaxFrameDecoded = 64ull << 20;
constexpr std::uint64_t kCacheCapacity = 128ull << 20;
// A snappy block begins with its decoded length as a varint of at most five
// bytes; that prefix is all `GetUncompressedLength` looks at.
constexpr std::uint64_t kVarintMax = 5;
// The densest snappy element is a 3-byte copy of 64 bytes: a block cannot
// decode to more than about 21 times its size. A frame that claims more
// holds bytes the file does not have; it is left out of the captured ranges.
constexpr std::uint64_t kMaxExpansion = 22;
// Frames found at opening to claim more than they hold that are listed as
// lost (more are still left out of the captured ranges).
constexpr std::size_t kMaxLostListed = 4096;
// Decoded bytes of overlapping chunks compared at opening.
constexpr std::uint64_t kOverlapCompareBytes = 64ull << 20;
// Threads of the check of every frame, and frames per thread below which
// fewer are started.
constexpr unsigned kMaxCheckThreads = 4;
constexpr std::uint64_t kFramesPerCheckThread = 64;

struct AvmlFrame {
    std::uint64_t start = 0;          // physical address of the first decoded byte
    std::uint64_t decoded = 0;        // decoded length
    std::uint64_t payload = 0;        // file offset of the stored bytes (the checksum is the 4 before)
    std::uint32_t stored = 0;         // stored byte count
    bool compressed = false;          // type 0x00
};

// Decoded bytes of one frame, left uninitialised before decoding fills them
// (a zeroed vector would touch every byte once more).
struct FrameBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t size = 0;
    explicit FrameBytes(std::uint64_t n) : data(new std::uint8_t[n]), size(n) {}
};

struct FrameCache {
    struct Entry {
        std::list<std::uint64_t>::iterator position;
        FrameBytes bytes;
    };
    std::list<std::uint64_t> lru; // front = most recently used
    std::unordered_map<std::uint64_t, Entry> entries;
    std::uint64_t held = 0;
    std::uint64_t capacity = kCacheCapacity;
};

std::vector<detail::MappedRange> frame_ranges(const std::vector<AvmlFrame>& frames)
{
    std::vector<detail::MappedRange> out;
    out.reserve(frames.size());
    for (std::uint64_t i = 0; i < frames.size(); ++i)
        out.push_back({frames[i].start, frames[i].decoded, i});
    return out;
}

class AvmlPhysical final : public PhysicalLayer {
public:
    AvmlPhysical(std::unique_ptr<MemorySource> source, std::vector<AvmlFrame> frames,
                 std::vector<LostRange> lost_at_opening)
        : source_(std::move(source)), frames_(std::move(frames)), map_(frame_ranges(frames_)),
          checked_(frames_.size(), false), lost_at_opening_(std::move(lost_at_opening)),
          source_name_(source_->name())
    {
        // Chunks may come in any order and overlap: the end is the map's.
        max_address_ = map_.end();
        overlaps_ = detail::compare_overlaps(
            map_,
            [this](const detail::MappedRange& r, std::uint64_t into, std::uint8_t* out, std::uint64_t n) {
                try {
                    return copy_from_frame(r.where, into, out, n);
                } catch (const std::exception&) {
                    return false; // a frame that cannot be decoded stays unchecked here
                }
            },
            kOverlapCompareBytes);
        detail::log_overlaps("AVML", overlaps_);
    }

    std::uint64_t max_address() const override { return max_address_; }
    const std::string& format_name() const override { return format_name_; }
    const std::string& source_name() const override { return source_name_; }

    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::uint64_t filled = 0;
        std::uint64_t total = 0;
        map_.for_each_piece(address, length,
                            [&](const detail::MappedRange& r, std::uint64_t into, std::uint64_t at,
                                std::uint64_t n) {
                                if (at > filled)
                                    std::memset(out + filled, 0, at - filled);
                                if (copy_from_frame(r.where, into, out + at, n))
                                    total += n;
                                else
                                    std::memset(out + at, 0, n);
                                filled = at + n;
                            });
        if (length > filled)
            std::memset(out + filled, 0, length - filled);
        return total;
    }

    OverlapReport overlaps() const override { return overlaps_; }

    // The frames, less those known to be lost.
    std::vector<Range> ranges() const override
    {
        std::vector<Range> out;
        out.reserve(frames_.size());
        std::lock_guard lock(mutex_);
        for (std::uint64_t i = 0; i < frames_.size(); ++i)
            if (failed_.count(i) == 0)
                out.push_back(Range{frames_[i].start, frames_[i].decoded});
        return out;
    }

    // Complete: every frame not read yet is decoded and checked first.
    LostReport lost_ranges() const override
    {
        std::call_once(every_frame_checked_, [this] { check_every_frame(); });
        LostReport report;
        report.lost = lost_at_opening_;
        std::uint64_t checked = 0;
        {
            std::lock_guard lock(mutex_);
            checked = checked_count_;
            for (const auto& [number, why] : failed_) {
                const AvmlFrame& f = frames_[number];
                report.lost.push_back({Range{f.start, f.decoded}, why});
            }
        }
        std::sort(report.lost.begin(), report.lost.end(), [](const LostRange& a, const LostRange& b) {
            return a.range.start < b.range.start;
        });
        std::uint64_t decoded = 0;
        for (const AvmlFrame& f : frames_)
            decoded += f.decoded;
        if (checked < frames_.size())
            report.unchecked = fmt::format("{} of {} frames could not be checked; only the {} checked are known "
                                           "good or lost",
                                           frames_.size() - checked, frames_.size(), checked);
        else
            report.checked = fmt::format("all {} frames ({:#x} bytes) decoded and compared with their CRC-32C",
                                         frames_.size(), decoded);
        return report;
    }

private:
    // Copies n bytes at `into` of frame `number` (decoding it on a cache
    // miss) to `out`, all under the lock. False, with `out` untouched, when
    // the frame failed its checksum.
    bool copy_from_frame(std::uint64_t number, std::uint64_t into, std::uint8_t* out, std::uint64_t n) const
    {
        std::lock_guard lock(mutex_);
        const FrameBytes* bytes = nullptr;
        if (auto hit = cache_.entries.find(number); hit != cache_.entries.end()) {
            cache_.lru.splice(cache_.lru.begin(), cache_.lru, hit->second.position);
            bytes = &hit->second.bytes;
        } else {
            if (failed_.count(number) != 0)
                return false;
            std::uint32_t checksum = 0;
            FrameBytes decoded = decode(number, checksum, scratch_);
            const std::uint32_t got = mask_snappy_crc(crc32c(decoded.data.get(), decoded.size));
            if (!note_checked(number, checksum, got))
                return false;
            bytes = &insert(number, std::move(decoded));
        }
        std::memcpy(out, bytes->data.get() + into, n);
        return true;
    }

    // Records that frame `number` was checked (stored checksum `want`, the
    // decoded bytes' `got`), under the lock; a mismatch is remembered and
    // named once. False on a mismatch.
    bool note_checked(std::uint64_t number, std::uint32_t want, std::uint32_t got) const
    {
        if (!checked_[number]) {
            checked_[number] = true;
            ++checked_count_;
        }
        if (got == want)
            return true;
        const AvmlFrame& f = frames_[number];
        if (!failed_.try_emplace(number, fmt::format("frame at file offset {:#x} fails its CRC-32C check",
                                                     f.payload - 4))
                 .second)
            return false;
        // Named at every level: a stretch of memory is lost from the dump.
        log::error("AVML: frame at file offset {:#x} (physical {:#x}-{:#x}) fails its CRC-32C check "
                   "(stored {:#010x}, computed {:#010x}); its bytes read as not captured",
                   f.payload - 4, f.start, f.start + f.decoded, want, got);
        return false;
    }

    // Decodes and checks every frame not read yet, on up to kMaxCheckThreads
    // threads; the bytes are dropped, not cached. A frame that cannot be
    // decoded at all is lost as well: named, and read as not captured from
    // then on (before, its reads failed).
    void check_every_frame() const
    {
        std::vector<std::uint64_t> todo;
        {
            std::lock_guard lock(mutex_);
            for (std::uint64_t i = 0; i < frames_.size(); ++i)
                if (!checked_[i] && failed_.count(i) == 0)
                    todo.push_back(i);
        }
        if (todo.empty())
            return;
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            std::vector<std::uint8_t> scratch;
            for (std::size_t k = next++; k < todo.size(); k = next++) {
                const std::uint64_t number = todo[k];
                try {
                    std::uint32_t checksum = 0;
                    const FrameBytes decoded = decode(number, checksum, scratch);
                    const std::uint32_t got = mask_snappy_crc(crc32c(decoded.data.get(), decoded.size));
                    std::lock_guard lock(mutex_);
                    note_checked(number, checksum, got);
                } catch (const std::exception& e) {
                    note_undecodable(number, e.what());
                }
            }
        };
        const unsigned hardware = std::max(1U, std::thread::hardware_concurrency() / 2);
        const auto threads = static_cast<unsigned>(std::min<std::uint64_t>(
            {kMaxCheckThreads, hardware, (todo.size() + kFramesPerCheckThread - 1) / kFramesPerCheckThread}));
        std::vector<std::thread> helpers;
        for (unsigned i = 1; i < threads; ++i) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break; // no more threads: the ones started do the rest
            }
        }
        work();
        for (std::thread& t : helpers)
            t.join();
    }

    void note_undecodable(std::uint64_t number, const std::string& what) const
    {
        std::lock_guard lock(mutex_);
        if (!checked_[number]) {
            checked_[number] = true;
            ++checked_count_;
        }
        const AvmlFrame& f = frames_[number];
        if (!failed_.try_emplace(number, fmt::format("frame at file offset {:#x} cannot be decoded ({})",
                                                     f.payload - 4, what))
                 .second)
            return;
        cache_drop(number);
        log::error("AVML: frame at file offset {:#x} (physical {:#x}-{:#x}) cannot be decoded ({}); its bytes "
                   "read as not captured",
                   f.payload - 4, f.start, f.start + f.decoded, what);
    }

    // The decoded bytes of frame `number`, and the checksum stored in front
    // of them (read in the same piece into `scratch`).
    FrameBytes decode(std::uint64_t number, std::uint32_t& checksum, std::vector<std::uint8_t>& scratch) const
    {
        const AvmlFrame& f = frames_[number];
        scratch.resize(std::uint64_t(f.stored) + 4);
        if (source_->read(f.payload - 4, scratch.data(), scratch.size()) < scratch.size())
            throw_error("AVML: short read of frame {} at {:#x}", number, f.payload);
        checksum = le32(scratch.data());
        const auto* data = reinterpret_cast<const char*>(scratch.data() + 4);
        if (!f.compressed) {
            FrameBytes out(f.stored);
            std::memcpy(out.data.get(), data, f.stored);
            return out;
        }
        std::size_t probed = 0;
        if (!snappy::GetUncompressedLength(data, f.stored, &probed))
            throw_error("AVML: snappy length probe failed (frame {})", number);
        if (probed != f.decoded)
            throw_error("AVML: frame {} length probe ({}) disagrees with parsed length ({})", number, probed,
                        f.decoded);
        FrameBytes out(probed);
        if (!snappy::RawUncompress(data, f.stored, reinterpret_cast<char*>(out.data.get())))
            throw_error("AVML: snappy decompression failed (frame {})", number);
        return out;
    }

    const FrameBytes& insert(std::uint64_t number, FrameBytes bytes) const
    {
        const std::uint64_t size = bytes.size;
        cache_.lru.push_front(number);
        FrameBytes* stored = nullptr;
        try {
            auto [it, _] = cache_.entries.try_emplace(number, FrameCache::Entry{cache_.lru.begin(), std::move(bytes)});
            stored = &it->second.bytes;
        } catch (...) {
            cache_.lru.pop_front();
            throw;
        }
        cache_.held += size;
        while (cache_.held > cache_.capacity && !cache_.lru.empty()) {
            const std::uint64_t victim = cache_.lru.back();
            auto it = cache_.entries.find(victim);
            cache_.held -= it->second.bytes.size;
            cache_.entries.erase(it);
            cache_.lru.pop_back();
        }
        return *stored; // never the victim: one frame is at most 64 MiB
    }

    // Forgets a cached frame (under the lock).
    void cache_drop(std::uint64_t number) const
    {
        const auto it = cache_.entries.find(number);
        if (it == cache_.entries.end())
            return;
        cache_.held -= it->second.bytes.size;
        cache_.lru.erase(it->second.position);
        cache_.entries.erase(it);
    }

    std::unique_ptr<MemorySource> source_;
    std::vector<AvmlFrame> frames_; // the frame index, in file order
    detail::RangeMap map_;          // the same frames by address, for lookups
    mutable std::mutex mutex_;      // guards cache_, failed_ and scratch_
    mutable FrameCache cache_;
    mutable std::map<std::uint64_t, std::string> failed_; // lost frames (checksum mismatch, undecodable): why
    mutable std::vector<bool> checked_;                // frames whose checksum was compared (or that failed)
    mutable std::uint64_t checked_count_ = 0;
    std::vector<LostRange> lost_at_opening_; // frames claiming more than they can hold
    mutable std::vector<std::uint8_t> scratch_; // stored bytes of the frame being decoded
    mutable std::once_flag every_frame_checked_;
    std::uint64_t max_address_ = 0;
    OverlapReport overlaps_;
    std::string format_name_ = "avml";
    std::string source_name_;
};

} // namespace

std::unique_ptr<PhysicalLayer> open_avml_physical(std::unique_ptr<MemorySource> source)
{
    const std::uint64_t size = source->size();
    std::vector<AvmlFrame> frames;
    std::vector<PhysicalLayer::LostRange> lost;
    std::uint64_t pos = 0;
    while (size >= kHeaderSize && pos <= size - kHeaderSize) {
        std::uint8_t h[kHeaderSize];
        if (source->read(pos, h, kHeaderSize) < kHeaderSize)
            throw_error("AVML: short read at {:#x}", pos);
        if (le32(h) != kAvmlMagic)
            throw_error("AVML: bad magic at chunk offset {:#x}", pos);
        const std::uint32_t version = le32(h + 4);
        if (version != 2)
            throw_error("AVML: unsupported version {} at {:#x}", version, pos);
        const std::uint64_t start = le64(h + 8);
        const std::uint64_t end = le64(h + 16);
        if (start >= end)
            throw_error("AVML: bad chunk range {:#x}-{:#x}", start, end);

        // Writers disagree on `end`: some take it as exclusive, AVML's published
        // layout as inclusive; walking until the frames cover end − start bytes reads
        // both, since the walk stops once that much is decoded.
        const std::uint64_t want = end - start;
        const std::uint64_t data = pos + kHeaderSize;
        const std::uint64_t available = size - data;
        std::uint64_t used = 0;
        std::uint64_t decoded = 0;
        if (available >= 4) {
            while (decoded < want && available >= used + 4) {
                std::uint8_t fh[4];
                if (source->read(data + used, fh, 4) < 4)
                    throw_error("AVML: short read at frame header");
                const std::uint32_t word = le32(fh);
                const std::uint32_t type = word & 0xff;
                const std::uint64_t length = word >> 8;
                const std::uint64_t payload = data + used + 4;
                used += 4 + length;
                if (used > available)
                    throw_error("AVML: frame at {:#x} runs past chunk end", payload);
                if (type == 0xff) {
                    char tag[6] = {0, 0, 0, 0, 0, 0};
                    source->read(payload, tag, std::min<std::uint64_t>(length, 6));
                    if (std::memcmp(tag, "sNaPpY", 6) != 0)
                        throw_error("AVML: missing sNaPpY tag at {:#x}", payload);
                    continue;
                }
                if (type >= 0x02 && type <= 0x7f)
                    throw_error("AVML: unskippable snappy chunk type {:#x}", type);
                if (type >= 0x80)
                    continue; // skippable (padding)
                if (length < 4)
                    throw_error("AVML: tiny frame at {:#x}", payload);
                const std::uint64_t stored_at = payload + 4;
                const auto stored = static_cast<std::uint32_t>(length - 4);
                std::uint64_t frame_decoded = stored;
                if (type == 0x00) {
                    char head[kVarintMax];
                    const std::uint64_t got =
                        source->read(stored_at, head, std::min<std::uint64_t>(stored, kVarintMax));
                    std::size_t probed = 0;
                    if (!snappy::GetUncompressedLength(head, got, &probed))
                        throw_error("AVML: bad snappy frame at {:#x}", stored_at);
                    if (probed > kMaxFrameDecoded)
                        throw_error("AVML: frame at {:#x} claims implausible decompressed size {}", stored_at,
                                    probed);
                    frame_decoded = probed;
                    if (probed > kMaxExpansion * std::uint64_t(stored) + 64) {
                        log::error("AVML: frame at {:#x} claims {} bytes from {} stored bytes, more than snappy "
                                   "can encode; treated as not captured",
                                   stored_at, probed, stored);
                        if (probed != 0 && start + decoded >= start)
                            lost.push_back({PhysicalLayer::Range{start + decoded, frame_decoded},
                                            fmt::format("frame at file offset {:#x} claims {} bytes from {} "
                                                        "stored bytes, more than snappy can encode",
                                                        stored_at - 4, probed, stored)});
                        decoded += frame_decoded;
                        continue;
                    }
                }
                frames.push_back({start + decoded, frame_decoded, stored_at, stored, type == 0x00});
                decoded += frame_decoded;
            }
        }
        // The 8-byte trailer after the consumed frames is skipped unread.
        const std::uint64_t next = data + used;
        if (next > size - kTrailerSize) // also covers a next header that cannot fit
            break;
        pos = next + kTrailerSize;
    }
    if (frames.empty())
        throw_error("AVML: no frames decoded");
    if (lost.size() > kMaxLostListed)
        lost.resize(kMaxLostListed);
    auto layer = std::make_unique<AvmlPhysical>(std::move(source), std::move(frames), std::move(lost));
    log::info("AVML: {} chunk-frames, max PA = {:#x}", layer->ranges().size(), layer->max_address());
    return layer;
}

} // namespace orvik
