#include "symbols/xz_decompress.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <sys/stat.h>

namespace orvik {
namespace {

constexpr std::size_t kOutputStep = 256 * 1024;
// Real ISF files use dictionaries of at most 64 MiB (xz -9); a header that
// asks for more than this is refused instead of allocated.
constexpr std::uint64_t kDecoderMemoryLimit = 1ull << 30;

const char* describe_lzma(lzma_ret ret)
{
    switch (ret) {
    case LZMA_FORMAT_ERROR: return "not xz data";
    case LZMA_DATA_ERROR: return "corrupt data";
    case LZMA_BUF_ERROR: return "truncated data";
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "stream needs too much memory";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
    default: return "decoder failure";
    }
}

} // namespace

struct XzStreamDecoder::State {
    lzma_stream stream = LZMA_STREAM_INIT;
};

XzStreamDecoder::XzStreamDecoder(const void* data, std::size_t size, std::uint64_t max_output)
    : state_(new State), max_output_(max_output)
{
    if (lzma_stream_decoder(&state_->stream, kDecoderMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
        delete state_;
        throw_error("lzma: stream init failed");
    }
    state_->stream.next_in = static_cast<const std::uint8_t*>(data);
    state_->stream.avail_in = size;
}

XzStreamDecoder::~XzStreamDecoder()
{
    lzma_end(&state_->stream);
    delete state_;
}

std::size_t XzStreamDecoder::read(std::uint8_t* out, std::size_t capacity)
{
    lzma_stream& stream = state_->stream;
    while (!finished_) {
        if (produced_ >= max_output_) {
            // One more byte would overflow the limit: probe whether the
            // data really goes on before refusing it.
            std::uint8_t probe;
            stream.next_out = &probe;
            stream.avail_out = 1;
            const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
            if (ret == LZMA_STREAM_END && stream.avail_out == 1) {
                finished_ = true;
                return 0;
            }
            if (stream.avail_out == 0)
                throw_error("lzma: output exceeds {} bytes (refusing to decompress further)", max_output_);
            if (ret != LZMA_OK)
                throw_error("lzma: decode error {} ({})", static_cast<int>(ret), describe_lzma(ret));
            continue;
        }
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, max_output_ - produced_));
        stream.next_out = out;
        stream.avail_out = step;
        const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        const std::size_t got = step - stream.avail_out;
        produced_ += got;
        if (ret == LZMA_STREAM_END)
            finished_ = true;
        else if (ret != LZMA_OK)
            throw_error("lzma: decode error {} ({})", static_cast<int>(ret), describe_lzma(ret));
        if (got != 0)
            return got;
    }
    return 0;
}

std::vector<std::uint8_t> xz_decompress(const void* data, std::size_t size, std::uint64_t max_output)
{
    XzStreamDecoder decoder(data, size, max_output);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size) * 4, max_output)));
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + kOutputStep);
        const std::size_t got = decoder.read(out.data() + used, kOutputStep);
        out.resize(used + got);
        if (got == 0)
            return out;
    }
}

std::vector<std::uint8_t> read_xz_file(const std::string& path, std::uint64_t max_output)
{
    log::info("Decompressing symbols: {}", path);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file)
        throw_error("Cannot open {}", path);
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
        throw_error("Cannot open {}: not a regular file", path);
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        throw_error("Cannot open {}", path);
    const off_t end = ftello(file.get());
    if (end < 0 || fseeko(file.get(), 0, SEEK_SET) != 0)
        throw_error("Cannot open {}", path);
    // The compressed form is never larger than the output it may produce.
    if (static_cast<std::uint64_t>(end) > max_output)
        throw_error("lzma: {} is {} bytes, more than the {} bytes accepted", path,
                    static_cast<std::uint64_t>(end), max_output);

    std::vector<std::uint8_t> input(static_cast<std::size_t>(end));
    if (!input.empty() && std::fread(input.data(), 1, input.size(), file.get()) != input.size())
        throw_error("Short read of {}", path);
    return input;
}

std::vector<std::uint8_t> xz_decompress_file(const std::string& path, std::uint64_t max_output)
{
    const std::vector<std::uint8_t> input = read_xz_file(path, max_output);
    return xz_decompress(input.data(), input.size(), max_output);
}

} // namespace orvik
