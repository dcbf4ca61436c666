#pragma once
// Assembling, serialising and writing an ISF document: metadata naming the
// kernel release, the three type sections, and a symbols section taken from
// a kallsyms table.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {
struct KallsymsResult;
struct RunningKernelImage;
} // namespace orvik::linux

namespace orvik {

// The three type sections of an ISF document, the types of those symbols
// whose type is known (symbol name: type description), and the SHA-256 of
// the bytes the types were read from (64 lower-case hexadecimal digits;
// empty when unknown).
struct IsfTypeSections {
    nlohmann::json base_types = nlohmann::json::object();
    nlohmann::json user_types = nlohmann::json::object();
    nlohmann::json enums = nlohmann::json::object();
    nlohmann::json symbol_types = nlohmann::json::object();
    std::string types_sha256;
};

// The producer this program's BTF conversion names in an ISF's metadata. The
// version changes whenever the conversion gives a kernel's types otherwise
// (names, layouts), so that a file an earlier version cached is made again.
inline constexpr std::string_view kBtfConverterName = "orvik-btf-to-isf";
inline constexpr std::string_view kBtfConverterVersion = "0.3";

struct IsfDocument {
    nlohmann::json json;       // the whole document
    std::uint64_t symbols = 0; // entries of its "symbols" object
};

// The document around `sections` (moved in): "metadata" as the ISF format
// allows it (each source item only "name", "kind", "hash_type" and
// "hash_value", the kind one of dwarf/symtab/system-map): the symbols and
// the types both named "vmlinux-<release>", without a kind (they come from
// neither), the types with the sha256 of their BTF blob when known, and the
// producer "orvik-btf-to-isf" saying where they came from; and "symbols"
// from `kallsyms` when it is given,
// succeeded and has addresses (first entry of each plainly spelled name
// wins); an empty "symbols" object otherwise. A written symbol that
// `sections.symbol_types` describes carries that "type", unless the table
// holds its name more than once.
//
// With `image` (may be null): when it knows the virtual shift, the
// kernel-image symbols are written at their link-time addresses (running
// address minus the shift; per-CPU offsets and other addresses below the
// kernel image stay as they are); when it holds the banner, linux_banner
// becomes a char array with the banner's bytes as base64 "constant_data".
IsfDocument build_isf_document(IsfTypeSections sections, std::string_view release,
                               const linux::KallsymsResult* kallsyms,
                               const linux::RunningKernelImage* image = nullptr);

// Compact JSON (no blanks, no final newline), keys in byte order, non-ASCII
// text as UTF-8. A string that is not valid UTF-8 throws the JSON library's
// type error.
std::string serialize_isf_json(const nlohmann::json& document);

// One complete xz stream (preset 6, CRC64). Throws orvik::Error
// "xz: easy_encoder init failed" or "xz encode error {code}".
std::vector<std::uint8_t> xz_compress(std::string_view text);

// Writes `size` bytes to `path` through a temporary file in the same folder
// that is renamed over `path` only once it is complete and flushed: a failed
// or interrupted write leaves an earlier file at `path` as it was. Throws
// orvik::Error "Cannot write {path}: {reason}".
void write_file_replacing(const std::filesystem::path& path, const void* data, std::size_t size);

// Creates the missing folders of `path`, compresses `text` when the path's
// last extension is exactly ".xz" and writes the file with
// write_file_replacing. Throws on every failure (folder creation,
// compression, writing).
void write_isf_text(const std::filesystem::path& path, std::string_view text);

// serialize_isf_json, then write_isf_text.
void write_isf_file(const std::filesystem::path& path, const nlohmann::json& document);

} // namespace orvik
