#include "symbols/isf_writer.hpp"

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_image.hpp"
#include "symbols/kernel_resolver.hpp"

#include <lzma.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace fs = std::filesystem;
using nlohmann::json;

namespace orvik {
namespace {

constexpr std::size_t kMaxSymbolNameLength = 256;
constexpr std::size_t kXzOutputStep = 256 * 1024;

// Names as the linker spells them; everything else (compiler-made names with
// spaces or hyphens, empty or absurdly long names) is left out.
bool is_plain_symbol_name(std::string_view name)
{
    if (name.empty() || name.size() > kMaxSymbolNameLength)
        return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '$';
        if (!ok)
            return false;
    }
    return true;
}

// The address an ISF made from the kernel's debug information gives: a
// kernel-image address moved back by the virtual shift; everything below the
// image (per-CPU offsets, absolute values) as the kernel stores it.
std::uint64_t link_time_address(std::uint64_t address, std::uint64_t distance)
{
    if (address < linux::kKernelImageBase || address - linux::kKernelImageBase < distance)
        return address;
    return address - distance;
}

// linux_banner as a debug-kernel ISF describes it: a char array whose
// bytes (the banner with its NUL) are the base64 "constant_data" that tools
// match against a dump's banner.
void add_banner(json& symbols, const linux::RunningKernelImage* image)
{
    if (image == nullptr || image->banner.empty())
        return;
    const auto found = symbols.find("linux_banner");
    if (found == symbols.end())
        return;
    (*found)["type"] = {
        {"count", image->banner.size()},
        {"kind", "array"},
        {"subtype", {{"kind", "base"}, {"name", "char"}}},
    };
    (*found)["constant_data"] = encode_base64(image->banner);
}

json collect_symbols(const linux::KallsymsResult* kallsyms, const linux::RunningKernelImage* image,
                     const json& symbol_types, std::uint64_t& written)
{
    json symbols = json::object();
    written = 0;
    if (!kallsyms || !kallsyms->ok)
        return symbols;
    if (kallsyms->relative_base == 0) {
        log::warn("BTF→ISF: kallsyms extracted in names-only mode (no relative_base) — "
                  "symbols section will be EMPTY; the engine will fall back to "
                  "swapper-anchored discovery");
        return symbols;
    }
    log::debug("BTF→ISF: merging {} kallsyms entries into symbols section",
               kallsyms->entries.size());
    const std::optional<std::int64_t> shift = image != nullptr ? image->virt_shift : std::nullopt;
    if (shift)
        log::info("BTF→ISF: kernel image shifted by {:#x} in this dump (_text {:#x}, linked at {:#x}); "
                  "symbols are written at their link-time addresses",
                  *shift, image->running_text, image->link_text);
    else
        log::debug("BTF→ISF: kernel link-time addresses unknown; symbols keep this boot's running "
                   "addresses");
    const auto distance = static_cast<std::uint64_t>(shift.value_or(0));
    std::uint64_t filtered = 0;
    // Names the table holds more than once (file-local symbols of several
    // units): which of them a BTF variable of that name is cannot be told.
    std::unordered_set<std::string> repeated;
    for (const auto& entry : kallsyms->entries) {
        if (!is_plain_symbol_name(entry.name) || symbols.contains(entry.name)) {
            if (symbols.contains(entry.name))
                repeated.insert(entry.name);
            ++filtered;
            continue;
        }
        symbols[entry.name] = json{{"address", link_time_address(entry.address, distance)}};
        ++written;
    }
    std::uint64_t typed = 0;
    for (const auto& [name, type] : symbol_types.items()) {
        const auto found = symbols.find(name);
        if (found == symbols.end() || repeated.contains(name))
            continue;
        (*found)["type"] = type;
        ++typed;
    }
    add_banner(symbols, image);
    log::debug("BTF→ISF: {} symbols emitted ({} filtered out as build-artefact / duplicate), {} with a type",
               written, filtered, typed);
    return symbols;
}

[[noreturn]] void throw_write_error(const fs::path& path, int error_number)
{
    throw_error("Cannot write {}: {}", path.string(), std::strerror(error_number));
}

// Removes the temporary file and reports the failure that made it useless.
[[noreturn]] void abandon_temporary(const fs::path& temporary, const fs::path& path,
                                    int error_number)
{
    ::unlink(temporary.c_str());
    throw_write_error(path, error_number);
}

} // namespace

IsfDocument build_isf_document(IsfTypeSections sections, std::string_view release,
                               const linux::KallsymsResult* kallsyms,
                               const linux::RunningKernelImage* image)
{
    IsfDocument document;
    // The format knows only debug information, symbol tables and System.map
    // files as sources, so the items carry no kind: the producer's name says
    // the types came from BTF and the symbols from kallsyms. The symbols'
    // source, the kallsyms tables spread over the kernel image's data, is no
    // single run of bytes to hash.
    const std::string name = "vmlinux-" + std::string(release);
    json types_source = {{"name", name}};
    if (!sections.types_sha256.empty()) {
        types_source["hash_type"] = "sha256";
        types_source["hash_value"] = sections.types_sha256;
    }
    json& out = document.json;
    out = json::object();
    out["metadata"] = {
        {"format", "6.2.0"},
        {"linux", {{"symbols", json::array({{{"name", name}}})}, {"types", json::array({types_source})}}},
        {"producer", {{"name", kBtfConverterName}, {"version", kBtfConverterVersion}}},
    };
    out["base_types"] = std::move(sections.base_types);
    out["user_types"] = std::move(sections.user_types);
    out["enums"] = std::move(sections.enums);
    out["symbols"] = collect_symbols(kallsyms, image, sections.symbol_types, document.symbols);
    return document;
}

std::string serialize_isf_json(const json& document)
{
    return document.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::vector<std::uint8_t> xz_compress(std::string_view text)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&stream, 6, LZMA_CHECK_CRC64) != LZMA_OK)
        throw_error("xz: easy_encoder init failed");

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 + 1024);
    std::vector<std::uint8_t> step(kXzOutputStep);
    stream.next_in = reinterpret_cast<const std::uint8_t*>(text.data());
    stream.avail_in = text.size();
    for (;;) {
        stream.next_out = step.data();
        stream.avail_out = step.size();
        const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        out.insert(out.end(), step.data(), step.data() + (step.size() - stream.avail_out));
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK) {
            lzma_end(&stream);
            throw_error("xz encode error {}", static_cast<int>(ret));
        }
    }
    lzma_end(&stream);
    return out;
}

void write_file_replacing(const fs::path& path, const void* data, std::size_t size)
{
    static std::atomic<unsigned> sequence{0};
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    const fs::path temporary =
        folder / fmt::format(".{}.tmp-{}-{}", path.filename().string(),
                             static_cast<long>(::getpid()), sequence.fetch_add(1));

    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw_write_error(path, errno);

    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error_number = n < 0 ? errno : EIO;
            ::close(fd);
            abandon_temporary(temporary, path, error_number);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error_number = errno;
        ::close(fd);
        abandon_temporary(temporary, path, error_number);
    }
    if (::close(fd) != 0)
        abandon_temporary(temporary, path, errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        abandon_temporary(temporary, path, errno);

    // Make the rename itself durable; a failure here loses nothing already
    // written, so it is not reported.
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

void write_isf_text(const fs::path& path, std::string_view text)
{
    if (const fs::path folder = path.parent_path(); !folder.empty())
        fs::create_directories(folder);
    if (path.extension() == ".xz") {
        const std::vector<std::uint8_t> packed = xz_compress(text);
        write_file_replacing(path, packed.data(), packed.size());
    } else {
        write_file_replacing(path, text.data(), text.size());
    }
}

void write_isf_file(const fs::path& path, const json& document)
{
    write_isf_text(path, serialize_isf_json(document));
}

} // namespace orvik
