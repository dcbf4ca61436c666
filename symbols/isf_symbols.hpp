#pragma once
// The kernel's type and symbol description, read from an ISF document
// (plain or xz-compressed JSON), answered by exact name.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvik {

namespace detail {
// Lets the maps below be searched with a string_view or a literal without
// building a std::string.
struct IsfNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept
    {
        return std::hash<std::string_view>{}(name);
    }
};
template <typename T>
using IsfNameMap = std::unordered_map<std::string, T, IsfNameHash, std::equal_to<>>;
} // namespace detail

struct FieldInfo {
    std::uint64_t offset = 0; // from the start of the owning type
    std::string type;         // short type text ("task_struct*", "char[16]"), may be empty
    std::string kind;         // "base", "pointer", "array", "struct", "union", ...; may be empty
};

using FieldMap = detail::IsfNameMap<FieldInfo>;

struct TypeInfo {
    std::string kind; // "struct", "union", "enum", "base", ...
    std::uint64_t size = 0;
    // Members, including those of anonymous struct/union members lifted
    // into this type under their own names.
    FieldMap fields;
};

struct SymbolInfo {
    std::uint64_t address = 0; // as stored in the document (before any KASLR shift)
    std::string type;          // short type text, may be empty
};

using TypeMap = detail::IsfNameMap<TypeInfo>;
using SymbolMap = detail::IsfNameMap<SymbolInfo>;

class IsfSymbols {
public:
    TypeMap types;
    SymbolMap symbols;
    // The bytes a symbol's "constant_data" gives (linux_banner's text, NUL
    // included), by symbol name; only symbols whose value decodes are here.
    detail::IsfNameMap<std::string> constant_data;
    // Release named by the metadata without a leading "vmlinux-"; empty
    // when the document names none.
    std::string kernel_release;
    // The program that wrote the document (metadata.producer's name and
    // version); empty when the document names none.
    std::string producer_name;
    std::string producer_version;

    // Reads, decodes (".xz": xz; ".json": plain; other names: xz, falling
    // back to plain) and parses an ISF file. Throws orvik::Error on an
    // unreadable file or a malformed document ("ISF: <path>: ...").
    static std::unique_ptr<IsfSymbols> load(const std::string& path);

    // Parses an ISF document already in memory; `origin` names it in
    // error messages. Same rules and errors as load().
    static std::unique_ptr<IsfSymbols> parse(std::string_view json, std::string_view origin);

    const TypeInfo* find_type(std::string_view name) const;
    const SymbolInfo* find_symbol(std::string_view name) const;

    // Throws orvik::Error "ISF: unknown type '{}'".
    std::uint64_t type_size(std::string_view name) const;
    // Throws "ISF: unknown type '{}'" or "ISF: type '{}' has no field '{}'".
    std::uint64_t field_offset(std::string_view type, std::string_view member) const;
    // Empty when the type or the member is missing; never throws.
    std::optional<std::uint64_t> field_offset_opt(std::string_view type,
                                                  std::string_view member) const;
};

} // namespace orvik
