#include "symbols/isf_parsed_cache.hpp"

#include "base/app_paths.hpp"
#include "base/crc32c.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "symbols/isf_writer.hpp"
#include "symbols/xz_decompress.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace orvik {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'T', 'V', 'I', 'S', 'F', 'P', 'C', '\0'};
// Raise whenever the loader's output for the same document changes (new
// TypeInfo or FieldInfo data, another rule for lifted members, ...): entries
// of another version are misses.
constexpr std::uint32_t kFormatVersion = 2;
constexpr std::size_t kHeaderBytes = sizeof kMagic + 4 + 4 + 8;
// A parsed kernel ISF is some tens of MiB; a larger entry is not ours.
constexpr std::uint64_t kMaxEntryBytes = 1ull << 30;
// Entries kept in the folder; older ones are removed when one is written.
constexpr std::size_t kMaxEntries = 16;
constexpr std::string_view kEntrySuffix = ".isfbin";

class Writer {
public:
    void u32(std::uint32_t value) { append(&value, sizeof value); }
    void u64(std::uint64_t value) { append(&value, sizeof value); }
    void str(std::string_view text)
    {
        u32(static_cast<std::uint32_t>(text.size()));
        append(text.data(), text.size());
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    void append(const void* data, std::size_t size)
    {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    std::vector<std::uint8_t> bytes_;
};

// Reads the body front to back; every read is checked against what remains
// and a failed read leaves the reader failed for good.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    bool ok() const { return ok_; }
    bool at_end() const { return p_ == end_; }

    std::uint32_t u32() { return scalar<std::uint32_t>(); }
    std::uint64_t u64() { return scalar<std::uint64_t>(); }
    std::string str()
    {
        const std::uint32_t length = u32();
        if (!take(length))
            return {};
        std::string text(reinterpret_cast<const char*>(p_ - length), length);
        return text;
    }
    // A count of entries of at least `min_entry_bytes` each, or 0 and failed
    // when that many cannot fit in what remains.
    std::uint32_t count(std::size_t min_entry_bytes)
    {
        const std::uint32_t n = u32();
        if (ok_ && static_cast<std::uint64_t>(n) * min_entry_bytes >
                       static_cast<std::uint64_t>(end_ - p_)) {
            ok_ = false;
            return 0;
        }
        return n;
    }

private:
    template <typename T>
    T scalar()
    {
        T value{};
        if (take(sizeof value))
            std::memcpy(&value, p_ - sizeof value, sizeof value);
        return value;
    }
    bool take(std::size_t size)
    {
        if (!ok_ || static_cast<std::size_t>(end_ - p_) < size) {
            ok_ = false;
            return false;
        }
        p_ += size;
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool ok_ = true;
};

std::optional<std::vector<std::uint8_t>> read_small_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxEntryBytes + kHeaderBytes)
        return std::nullopt;
    file.seekg(0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!bytes.empty() && !file.read(reinterpret_cast<char*>(bytes.data()), size))
        return std::nullopt;
    return bytes;
}

// Removes the oldest entries beyond kMaxEntries; failures are ignored.
void prune_entries(const fs::path& cache_dir)
{
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> entries;
    for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != kEntrySuffix || !it->is_regular_file(ec))
            continue;
        const auto when = it->last_write_time(ec);
        if (!ec)
            entries.emplace_back(when, it->path());
    }
    if (entries.size() <= kMaxEntries)
        return;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = kMaxEntries; i < entries.size(); ++i)
        fs::remove(entries[i].second, ec);
}

} // namespace

std::vector<std::uint8_t> encode_parsed_isf(const IsfSymbols& isf, std::string_view source_key)
{
    Writer body;
    body.str(source_key);
    body.str(isf.kernel_release);
    body.u32(static_cast<std::uint32_t>(isf.types.size()));
    for (const auto& [name, type] : isf.types) {
        body.str(name);
        body.str(type.kind);
        body.u64(type.size);
        body.u32(static_cast<std::uint32_t>(type.fields.size()));
        for (const auto& [field_name, field] : type.fields) {
            body.str(field_name);
            body.u64(field.offset);
            body.str(field.type);
            body.str(field.kind);
        }
    }
    body.u32(static_cast<std::uint32_t>(isf.symbols.size()));
    for (const auto& [name, symbol] : isf.symbols) {
        body.str(name);
        body.u64(symbol.address);
        body.str(symbol.type);
    }
    body.u32(static_cast<std::uint32_t>(isf.constant_data.size()));
    for (const auto& [name, data] : isf.constant_data) {
        body.str(name);
        body.str(data);
    }
    body.str(isf.producer_name);
    body.str(isf.producer_version);

    const std::vector<std::uint8_t>& payload = body.bytes();
    Writer out;
    out.bytes().assign(kMagic, kMagic + sizeof kMagic);
    out.u32(kFormatVersion);
    out.u32(crc32c(payload.data(), payload.size()));
    out.u64(payload.size());
    out.bytes().insert(out.bytes().end(), payload.begin(), payload.end());
    return std::move(out.bytes());
}

std::unique_ptr<IsfSymbols> decode_parsed_isf(const std::uint8_t* data, std::size_t size,
                                              std::string_view source_key)
{
    if (size < kHeaderBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return nullptr;
    Reader header(data + sizeof kMagic, kHeaderBytes - sizeof kMagic);
    const std::uint32_t version = header.u32();
    const std::uint32_t crc = header.u32();
    const std::uint64_t body_size = header.u64();
    if (version != kFormatVersion || body_size != size - kHeaderBytes)
        return nullptr;
    const std::uint8_t* body = data + kHeaderBytes;
    if (crc32c(body, body_size) != crc)
        return nullptr;

    Reader in(body, body_size);
    if (in.str() != source_key || !in.ok())
        return nullptr;
    auto isf = std::make_unique<IsfSymbols>();
    isf->kernel_release = in.str();

    // Smallest encodings: a type is two empty strings, a size and a field
    // count; a field an empty name, an offset and two empty strings; a
    // symbol an empty name, an address and an empty type.
    const std::uint32_t type_count = in.count(4 + 4 + 8 + 4);
    isf->types.reserve(type_count);
    for (std::uint32_t i = 0; i < type_count && in.ok(); ++i) {
        std::string name = in.str();
        TypeInfo type;
        type.kind = in.str();
        type.size = in.u64();
        const std::uint32_t field_count = in.count(4 + 8 + 4 + 4);
        type.fields.reserve(field_count);
        for (std::uint32_t f = 0; f < field_count && in.ok(); ++f) {
            std::string field_name = in.str();
            FieldInfo field;
            field.offset = in.u64();
            field.type = in.str();
            field.kind = in.str();
            type.fields.emplace(std::move(field_name), std::move(field));
        }
        isf->types.emplace(std::move(name), std::move(type));
    }
    const std::uint32_t symbol_count = in.count(4 + 8 + 4);
    isf->symbols.reserve(symbol_count);
    for (std::uint32_t i = 0; i < symbol_count && in.ok(); ++i) {
        std::string name = in.str();
        SymbolInfo symbol;
        symbol.address = in.u64();
        symbol.type = in.str();
        isf->symbols.emplace(std::move(name), std::move(symbol));
    }
    const std::uint32_t constant_count = in.count(4 + 4);
    for (std::uint32_t i = 0; i < constant_count && in.ok(); ++i) {
        std::string name = in.str();
        std::string bytes = in.str();
        isf->constant_data.emplace(std::move(name), std::move(bytes));
    }
    isf->producer_name = in.str();
    isf->producer_version = in.str();
    if (!in.ok() || !in.at_end())
        return nullptr;
    return isf;
}

std::optional<std::string> parsed_isf_source_key(const fs::path& isf_path)
{
    // The file's identity and times name it cheaply; the CRC-32C of its
    // bytes (a few milliseconds for a compressed kernel ISF) catches an edit
    // that kept the size within the file system's time resolution. A file
    // larger than the loader accepts gets no key: it is refused by its size
    // before a byte of it is read (a huge sparse file would otherwise be
    // read whole here first).
    struct stat st{};
    if (::stat(isf_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kXzDefaultOutputLimit)
        return std::nullopt;
    std::ifstream file(isf_path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::vector<char> chunk(std::size_t{1} << 20);
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    while (file) {
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(file.gcount());
        crc = crc32c_extend(crc, chunk.data(), got);
        total += got;
    }
    if (!file.eof() || total != static_cast<std::uint64_t>(st.st_size))
        return std::nullopt;
    return fmt::format("dev={} ino={} size={} mtime={}.{:09} ctime={}.{:09} crc32c={:08x}",
                       static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino),
                       static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                       static_cast<long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                       static_cast<long>(st.st_ctim.tv_nsec), crc);
}

std::unique_ptr<IsfSymbols> load_isf_with_parsed_cache(const fs::path& isf_path,
                                                       const fs::path& cache_dir)
{
    const std::optional<std::string> key =
        cache_dir.empty() ? std::nullopt : parsed_isf_source_key(isf_path);
    if (!key)
        return IsfSymbols::load(isf_path.string());

    const fs::path entry = cache_dir / (sha256_hex(*key).substr(0, 32) + std::string(kEntrySuffix));
    if (const auto bytes = read_small_file(entry)) {
        if (auto isf = decode_parsed_isf(bytes->data(), bytes->size(), *key)) {
            log::info("ISF: parsed form of {} read from {}", isf_path.string(), entry.string());
            log::info("ISF: {} types, {} symbols", isf->types.size(), isf->symbols.size());
            return isf;
        }
        log::debug("ISF: cached parsed form {} is damaged or stale; reading the document",
                   entry.string());
    }

    auto isf = IsfSymbols::load(isf_path.string());
    try {
        std::error_code ec;
        fs::create_directories(cache_dir, ec);
        const std::vector<std::uint8_t> encoded = encode_parsed_isf(*isf, *key);
        write_file_replacing(entry, encoded.data(), encoded.size());
        prune_entries(cache_dir);
        log::debug("ISF: parsed form kept in {} ({} bytes)", entry.string(), encoded.size());
    } catch (const std::exception& e) {
        log::debug("ISF: parsed form not kept: {}", e.what());
    }
    return isf;
}

fs::path default_parsed_isf_cache_dir()
{
    if (const char* off = std::getenv("ORVIK_NO_PARSED_ISF_CACHE"); off != nullptr && *off != '\0')
        return {};
    return paths::user_write_dir("isf-parsed", true);
}

} // namespace orvik
