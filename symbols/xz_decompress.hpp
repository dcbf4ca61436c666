#pragma once
// Decoding of xz files (one or more concatenated streams) with liblzma.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

// Output beyond this many bytes is refused (protects against
// decompression bombs). The ISF documents of real kernels are 35 to 40 MB
// of JSON; this leaves a wide margin.
inline constexpr std::uint64_t kXzDefaultOutputLimit = 512ull << 20;

// Decodes xz data (one or more concatenated streams) chunk by chunk, so
// that the whole output need never be held at once.
class XzStreamDecoder {
public:
    // `data` must stay valid while the decoder is used. Throws
    // "lzma: stream init failed".
    XzStreamDecoder(const void* data, std::size_t size, std::uint64_t max_output = kXzDefaultOutputLimit);
    ~XzStreamDecoder();
    XzStreamDecoder(const XzStreamDecoder&) = delete;
    XzStreamDecoder& operator=(const XzStreamDecoder&) = delete;

    // Places the next decoded bytes at `out` (at most `capacity`, which must
    // not be 0) and returns their number; 0 only once the data has ended.
    // Throws "lzma: decode error {code} (...)" or "lzma: output exceeds
    // {limit} bytes ...".
    std::size_t read(std::uint8_t* out, std::size_t capacity);

    // Bytes decoded so far.
    std::uint64_t produced() const { return produced_; }

private:
    struct State;
    State* state_;
    std::uint64_t max_output_;
    std::uint64_t produced_ = 0;
    bool finished_ = false;
};

// Decodes a complete in-memory xz file. Throws orvik::Error
// "lzma: stream init failed", "lzma: decode error {code} (...)" or
// "lzma: output exceeds {limit} bytes".
std::vector<std::uint8_t> xz_decompress(const void* data, std::size_t size,
                                        std::uint64_t max_output = kXzDefaultOutputLimit);

// Reads a whole xz file, undecoded (logs "Decompressing symbols: {path}").
// Throws "Cannot open {path}", "Short read of {path}", or "lzma: ..." when
// the file is larger than `max_output`.
std::vector<std::uint8_t> read_xz_file(const std::string& path,
                                       std::uint64_t max_output = kXzDefaultOutputLimit);

// Reads a whole file and decodes it. Throws orvik::Error "Cannot open {path}",
// "Short read of {path}" or the decoder's errors.
std::vector<std::uint8_t> xz_decompress_file(const std::string& path,
                                             std::uint64_t max_output = kXzDefaultOutputLimit);

} // namespace orvik
