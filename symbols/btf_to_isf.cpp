#include "symbols/btf_to_isf.hpp"

#include "base/byte_order.hpp"
#include "symbols/btf_format.hpp"

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "symbols/btf_to_isf_declared.hpp"
#include "symbols/isf_writer.hpp"
#include "symbols/kallsyms.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

using nlohmann::json;

namespace orvik {
namespace {

// ---------------------------------------------------------------------------
// Limits. The blob comes from the dump and is treated as hostile: every
// offset and count is checked against its section, recursion is bounded,
// and the document the type table expands into is bounded in size.

constexpr std::size_t kHeaderSize = 24;
// A real kernel's names are at most a few hundred bytes (KSYM_NAME_LEN).
constexpr std::size_t kMaxNameLength = 1024;
constexpr int kMaxDescriptionDepth = 33;
constexpr int kMaxQualifierSteps = 32;
constexpr int kMaxInlineDepth = 9;
// Work and memory the translation may spend, counted as it is spent: members
// flattened (each visit, including those whose entry a later one replaces),
// document nodes created (every JSON value of the type sections) and bytes
// of names copied into them. A real kernel's BTF (Debian 6.1, about 100,000
// records) flattens 52,000 members into 550,000 nodes holding 1.4 MB of
// names, and its largest structure (task_struct) takes 254 members and
// about 2,000 nodes. The caps leave room for kernels several times that size
// and for far larger structures, while refusing a crafted table (anonymous
// aggregates inlined into each other, long description chains) within a
// few seconds and a few hundred MB.
constexpr std::uint64_t kMaxMembersFlattened = 2'000'000;
constexpr std::uint64_t kMaxDocumentNodes = 4'000'000;
constexpr std::uint64_t kMaxDocumentText = 32ull << 20;
constexpr std::uint64_t kMaxNodesPerType = 131'072;
constexpr std::size_t kMinBaseTypes = 5;
constexpr std::size_t kMinUserTypes = 100;
// x86-64.
constexpr std::uint64_t kPointerSize = 8;

using namespace btf;

constexpr std::array<std::string_view, 32> kKindNames = {
    "VOID",   "INT",     "PTR",      "ARRAY",      "STRUCT", "UNION",   "ENUM",
    "FWD",    "TYPEDEF", "VOLATILE", "CONST",      "RESTRICT", "FUNC", "FUNC_PROTO",
    "VAR",    "DATASEC", "FLOAT",    "DECL_TAG",   "TYPE_TAG", "ENUM64", "20?",
    "21?",    "22?",     "23?",      "24?",        "25?",    "26?",     "27?",
    "28?",    "29?",     "30?",      "31?",
};

// A blob that cannot be converted; caught at the entry point and reported
// in the result.
struct Rejected {
    std::string why;
};

// ---------------------------------------------------------------------------
// Decoded type table

struct Member {
    std::string_view name; // empty for an unnamed member
    std::uint32_t type = 0;
    std::uint32_t bit_offset = 0;    // from the start of the aggregate
    std::uint32_t bitfield_size = 0; // 0 for an ordinary member
};

struct Enumerator {
    std::string_view name;
    std::int64_t value = 0;
};

struct Decoded {
    std::uint32_t name_off = 0;
    std::uint32_t info = 0;
    std::uint32_t size_or_type = 0;
    std::string_view name;
    // Members (STRUCT, UNION) or enumerators (ENUM, ENUM64): a range of the
    // table's shared vectors.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t array_type = 0;
    std::uint32_t array_nelems = 0;
    std::uint32_t int_encoding = 0;

    std::uint32_t kind() const { return (info >> 24) & 0x1F; }
    std::uint32_t vlen() const { return info & 0xFFFF; }
    bool kind_flag() const { return (info >> 31) != 0; }
};

// Names point into the caller's blob, which outlives the table.
struct TypeTable {
    std::vector<Decoded> types; // indexed by type id; 0 is VOID
    std::vector<Member> members;
    std::vector<Enumerator> enumerators;

    std::size_t size() const { return types.size(); }
    std::span<const Member> members_of(const Decoded& d) const
    {
        return {members.data() + d.first, d.count};
    }
    std::span<const Enumerator> enumerators_of(const Decoded& d) const
    {
        return {enumerators.data() + d.first, d.count};
    }
};

class StringSection {
public:
    explicit StringSection(std::string_view bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }

    // The NUL-terminated name at `offset` (ending at the section's end when
    // no NUL comes first); empty past the section.
    std::string_view name_at(std::uint32_t offset) const
    {
        if (offset >= bytes_.size())
            return {};
        const char* start = bytes_.data() + offset;
        const std::size_t available = bytes_.size() - offset;
        const std::size_t scan = std::min(available, kMaxNameLength + 1);
        if (const void* nul = std::memchr(start, 0, scan))
            return {start, static_cast<std::size_t>(static_cast<const char*>(nul) - start)};
        if (available <= kMaxNameLength)
            return {start, available};
        throw Rejected{fmt::format("BTF name at string offset {:#x} is longer than {} bytes",
                                   offset, kMaxNameLength)};
    }

private:
    std::string_view bytes_;
};

bool is_qualifier(std::uint32_t kind)
{
    return kind == kVolatile || kind == kConst || kind == kRestrict || kind == kTypeTag;
}

std::string format_histogram(const std::array<std::uint64_t, 32>& histogram)
{
    std::string text;
    for (std::size_t kind = 0; kind < histogram.size(); ++kind) {
        if (histogram[kind] == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += fmt::format("{}={}", kKindNames[kind], histogram[kind]);
    }
    return text;
}

// Decodes the type section record by record. A record whose data does not
// fit ends decoding; the records before it are kept.
TypeTable parse_types(const std::uint8_t* section, std::size_t length,
                      const StringSection& strings)
{
    TypeTable table;
    table.types.emplace_back(); // VOID
    std::array<std::uint64_t, 32> histogram{};

    std::size_t pos = 0;
    while (pos + 12 <= length) {
        Decoded d;
        d.name_off = le32(section + pos);
        d.info = le32(section + pos + 4);
        d.size_or_type = le32(section + pos + 8);
        d.name = strings.name_at(d.name_off);
        ++histogram[d.kind()];
        if (table.types.size() <= 8)
            log::debug("BTF[{}] @+{:#x}: name_off={} info={:#010x} (kind={} vlen={}) sz/t={} "
                       "name='{}'",
                       table.types.size(), pos, d.name_off, d.info, d.kind(), d.vlen(),
                       d.size_or_type, d.name);

        const std::size_t data = pos + 12;
        const std::size_t vlen = d.vlen();
        std::size_t next = data;
        bool fits = true;
        switch (d.kind()) {
        case kInt:
            fits = data + 4 <= length;
            if (fits)
                d.int_encoding = (le32(section + data) >> 24) & 0x0F;
            next = data + 4;
            break;
        case kArray:
            fits = data + 12 <= length;
            if (fits) {
                d.array_type = le32(section + data);
                d.array_nelems = le32(section + data + 8);
            }
            next = data + 12;
            break;
        case kStruct:
        case kUnion:
            next = data + vlen * 12;
            fits = next <= length;
            if (fits) {
                d.first = static_cast<std::uint32_t>(table.members.size());
                d.count = static_cast<std::uint32_t>(vlen);
                for (std::size_t i = 0; i < vlen; ++i) {
                    const std::uint8_t* p = section + data + i * 12;
                    Member m;
                    m.name = strings.name_at(le32(p));
                    m.type = le32(p + 4);
                    const std::uint32_t offset = le32(p + 8);
                    if (d.kind_flag()) {
                        m.bitfield_size = offset >> 24;
                        m.bit_offset = offset & 0xFFFFFF;
                    } else {
                        m.bit_offset = offset;
                    }
                    table.members.push_back(m);
                }
            }
            break;
        case kEnum:
            next = data + vlen * 8;
            fits = next <= length;
            if (fits) {
                d.first = static_cast<std::uint32_t>(table.enumerators.size());
                d.count = static_cast<std::uint32_t>(vlen);
                for (std::size_t i = 0; i < vlen; ++i) {
                    const std::uint8_t* p = section + data + i * 8;
                    table.enumerators.push_back(
                        {strings.name_at(le32(p)),
                         static_cast<std::int64_t>(static_cast<std::int32_t>(le32(p + 4)))});
                }
            }
            break;
        case kEnum64:
            next = data + vlen * 12;
            fits = next <= length;
            if (fits) {
                d.first = static_cast<std::uint32_t>(table.enumerators.size());
                d.count = static_cast<std::uint32_t>(vlen);
                for (std::size_t i = 0; i < vlen; ++i) {
                    const std::uint8_t* p = section + data + i * 12;
                    const std::uint64_t value =
                        std::uint64_t(le32(p + 4)) | (std::uint64_t(le32(p + 8)) << 32);
                    table.enumerators.push_back(
                        {strings.name_at(le32(p)), static_cast<std::int64_t>(value)});
                }
            }
            break;
        case kFuncProto:
            next = data + vlen * 8;
            break;
        case kDatasec:
            next = data + vlen * 12;
            break;
        case kVar:
        case kDeclTag:
            next = data + 4;
            break;
        default:
            break;
        }
        if (!fits)
            break;
        table.types.push_back(d);
        pos = next;
    }

    log::debug("BTF: kind histogram: {}", format_histogram(histogram));
    return table;
}

// ---------------------------------------------------------------------------
// Translation into the ISF type sections

// The account of work and memory spent translating one table, so that a
// small crafted table (deep description chains, anonymous aggregates inlined
// into each other) cannot expand without bound.
class ConversionBudget {
public:
    void member()
    {
        if (++members_ > kMaxMembersFlattened)
            throw Rejected{fmt::format("BTF type table flattens more than {} members — corrupt or crafted "
                                       "blob (a real kernel flattens far fewer)",
                                       kMaxMembersFlattened)};
    }
    void nodes(std::uint64_t n)
    {
        nodes_ += n;
        if (nodes_ > kMaxDocumentNodes)
            throw Rejected{fmt::format("BTF type table expands into more than {} ISF document nodes — "
                                       "corrupt or crafted blob (a real kernel needs far fewer)",
                                       kMaxDocumentNodes)};
        if (nodes_ - type_start_ > kMaxNodesPerType)
            throw Rejected{fmt::format("BTF type {:?} expands into more than {} ISF document nodes — "
                                       "corrupt or crafted blob (a real kernel's largest needs a few thousand)",
                                       type_name_, kMaxNodesPerType)};
    }
    // Starts the account of one section entry (a structure with its
    // flattened members, an enum with its constants).
    void begin_type(std::string_view name)
    {
        type_start_ = nodes_;
        type_name_.assign(name.substr(0, 64));
    }
    // Bytes of text (names and keys) copied into the document.
    void text(std::uint64_t n)
    {
        text_ += n;
        if (text_ > kMaxDocumentText)
            throw Rejected{fmt::format("BTF type table expands into more than {} MiB of ISF names — corrupt "
                                       "or crafted blob (a real kernel needs far fewer)",
                                       kMaxDocumentText >> 20)};
    }
    std::uint64_t members() const { return members_; }
    std::uint64_t node_count() const { return nodes_; }
    std::uint64_t text_bytes() const { return text_; }

private:
    std::uint64_t members_ = 0;
    std::uint64_t nodes_ = 0;
    std::uint64_t text_ = 0;
    std::uint64_t type_start_ = 0; // nodes_ when the current entry began
    std::string type_name_;
};

// Nodes of one description object before its subtype: the object and its
// "kind" and "name" (or "count") values.
constexpr std::uint64_t kDescriptionNodes = 3;
// An entry of a section: the entry object, its key and its fixed values.
constexpr std::uint64_t kFieldNodes = 3;    // {"offset", "type"}
constexpr std::uint64_t kBitfieldNodes = 4; // {"kind", "bit_position", "bit_length", "type"}
constexpr std::uint64_t kBaseTypeNodes = 6; // key, object, size, signed, kind, endian
constexpr std::uint64_t kUserTypeNodes = 5; // key, object, kind, size, fields
constexpr std::uint64_t kEnumNodes = 5;     // key, object, size, base, constants
constexpr std::uint64_t kConstantNodes = 2; // key, value

json void_description()
{
    return json{{"kind", "base"}, {"name", "void"}};
}

// The STRUCT or UNION record that `id` names through qualifiers and, when
// `through_typedefs`, typedefs; 0 when it leads elsewhere.
std::uint32_t aggregate_behind(const TypeTable& table, std::uint32_t id, bool through_typedefs)
{
    for (int steps = 0; id != 0 && id < table.size() && steps <= kMaxQualifierSteps; ++steps) {
        const Decoded& d = table.types[id];
        if (d.kind() == kStruct || d.kind() == kUnion)
            return id;
        if (!is_qualifier(d.kind()) && !(through_typedefs && d.kind() == kTypedef))
            return 0;
        id = d.size_or_type;
    }
    return 0;
}

// The name under which the document defines each struct, union, enum and
// base type of the table, by BTF id, so that every reference names an
// entry the document holds, as an ISF made from the same kernel's DWARF
// names them:
//   - named types keep their name (a later type of a name already taken
//     gets "__" and a counter, as the sections write them);
//   - an anonymous struct or union that a typedef names takes the
//     typedef's name (`typedef struct { ... } sigset_t` is "sigset_t");
//   - every other anonymous struct or union is "unnamed_<id>": the loader
//     lifts the members of a member of such a type into its holder
//     (tty_struct's `ctrl`), as it does with a DWARF-made ISF;
//   - unnamed INTs and FLOATs are "anon_base_<id>", unnamed enums
//     "anon_enum_<n>".
// A typedef of a struct or union that has a name of its own is an alias:
// the document defines its layout under the typedef's name too
// ("raw_spinlock_t" beside "raw_spinlock"), as the DWARF-made ISF does, so
// that a reader may ask for either; references keep the struct's name.
//
// Types named by a typedef are defined like named ones; the other
// anonymous structs and unions (and unnamed base types) only when a
// description refers to them: those members that are inlined into their
// holder need no entry. `reference` records the first reference.
class TypeNames {
public:
    explicit TypeNames(const TypeTable& table)
        : names_(table.size()), generated_(table.size(), false), wanted_(table.size(), false)
    {
        // Views into names_ and aliases_, whose strings stay put: names_ is
        // never resized, aliases_ is reserved for every typedef.
        std::unordered_set<std::string_view> aggregates, enums, bases = {"void", "pointer"};
        std::uint64_t renamed = 0, enum_counter = 0;
        std::size_t typedefs = 0;
        for (std::size_t id = 0; id < table.size(); ++id) {
            const Decoded& d = table.types[id];
            if ((d.kind() == kStruct || d.kind() == kUnion) && !d.name.empty()) {
                std::string name(d.name);
                if (aggregates.contains(name))
                    name += fmt::format("__{}", ++renamed);
                names_[id] = std::move(name);
                aggregates.insert(names_[id]);
            } else if (d.kind() == kEnum || d.kind() == kEnum64) {
                if (d.name.empty())
                    names_[id] = fmt::format("anon_enum_{}", ++enum_counter);
                else if (enums.contains(d.name))
                    names_[id] = fmt::format("{}__{}", d.name, ++enum_counter);
                else
                    names_[id] = std::string(d.name);
                enums.insert(names_[id]);
            } else if ((d.kind() == kInt || d.kind() == kFloat) && !d.name.empty()) {
                names_[id] = std::string(d.name);
                bases.insert(names_[id]);
            } else if (d.kind() == kTypedef && !d.name.empty()) {
                ++typedefs;
            }
        }
        // An anonymous aggregate takes the name of the first typedef that
        // names it directly (through qualifiers only) and that no named
        // aggregate has.
        for (std::size_t id = 0; id < table.size(); ++id) {
            const Decoded& d = table.types[id];
            if (d.kind() != kTypedef || d.name.empty() || aggregates.contains(d.name))
                continue;
            const std::uint32_t target = aggregate_behind(table, d.size_or_type, false);
            if (target == 0 || !table.types[target].name.empty() || !names_[target].empty())
                continue;
            names_[target] = std::string(d.name);
            aggregates.insert(names_[target]);
            ++typedef_named_;
        }
        // Every other typedef of an aggregate with a name is an alias.
        aliases_.reserve(typedefs);
        for (std::size_t id = 0; id < table.size(); ++id) {
            const Decoded& d = table.types[id];
            if (d.kind() != kTypedef || d.name.empty() || aggregates.contains(d.name))
                continue;
            const std::uint32_t target = aggregate_behind(table, d.size_or_type, true);
            if (target == 0 || names_[target].empty())
                continue;
            aliases_.emplace_back(std::string(d.name), target);
            aggregates.insert(aliases_.back().first);
        }
        for (std::size_t id = 0; id < table.size(); ++id) {
            const Decoded& d = table.types[id];
            if (!d.name.empty() || !names_[id].empty())
                continue;
            if (d.kind() == kStruct || d.kind() == kUnion)
                generate(id, fmt::format("unnamed_{}", id), aggregates);
            else if (d.kind() == kInt || d.kind() == kFloat)
                generate(id, fmt::format("anon_base_{}", id), bases);
        }
    }

    // The name a description gives the type `id` (a struct, union, enum,
    // INT or FLOAT record); an anonymous one is marked to be defined.
    const std::string& reference(std::uint32_t id)
    {
        if (generated_[id] && !wanted_[id]) {
            wanted_[id] = true;
            pending_.push_back(id);
        }
        return names_[id];
    }
    const std::string& name_of(std::uint32_t id) const { return names_[id]; }
    // Whether the struct or union `id` is defined whether or not a
    // description refers to it (it has a name, or a typedef gave it one).
    bool defined_by_name(std::uint32_t id) const { return !names_[id].empty() && !generated_[id]; }
    // The typedef names of aggregates that have a name of their own, with
    // the aggregate's id.
    const std::vector<std::pair<std::string, std::uint32_t>>& aliases() const { return aliases_; }
    // How many user_types entries a typedef names (aliases, and anonymous
    // aggregates that took a typedef's name).
    std::size_t named_by_typedefs() const { return aliases_.size() + typedef_named_; }

    // The next anonymous type a description referred to that is not yet
    // defined; false when there is none.
    bool next_pending(std::uint32_t& id)
    {
        if (pending_.empty())
            return false;
        id = pending_.back();
        pending_.pop_back();
        return true;
    }

private:
    // `name`, with "_" appended until no type of its section has it.
    void generate(std::size_t id, std::string name, std::unordered_set<std::string_view>& taken)
    {
        while (taken.contains(name))
            name += '_';
        names_[id] = std::move(name);
        generated_[id] = true;
        taken.insert(names_[id]);
    }

    std::vector<std::string> names_;
    std::vector<bool> generated_;
    std::vector<bool> wanted_;
    std::vector<std::uint32_t> pending_;
    std::vector<std::pair<std::string, std::uint32_t>> aliases_;
    std::size_t typedef_named_ = 0;
};

// What a description spends on a type's name.
const std::string& charged_name(const std::string& name, ConversionBudget& budget)
{
    budget.text(name.size());
    return name;
}

json type_ref(const TypeTable& table, std::uint32_t id, int depth, TypeNames& names,
              ConversionBudget& budget)
{
    budget.nodes(kDescriptionNodes);
    if (depth >= kMaxDescriptionDepth || id == 0)
        return void_description();
    if (id >= table.size())
        return json{{"kind", "unknown"}};

    int steps = 0;
    while (is_qualifier(table.types[id].kind())) {
        if (steps == kMaxQualifierSteps)
            return void_description();
        ++steps;
        id = table.types[id].size_or_type;
        if (id == 0 || id >= table.size())
            return void_description();
    }

    const Decoded& d = table.types[id];
    switch (d.kind()) {
    case kVoid:
        return void_description();
    case kInt:
    case kFloat:
        return json{{"kind", "base"}, {"name", charged_name(names.reference(id), budget)}};
    case kPtr:
        return json{{"kind", "pointer"},
                    {"subtype", type_ref(table, d.size_or_type, depth + 1, names, budget)}};
    case kArray:
        return json{{"kind", "array"},
                    {"count", d.array_nelems},
                    {"subtype", type_ref(table, d.array_type, depth + 1, names, budget)}};
    case kStruct:
        return json{{"kind", "struct"}, {"name", charged_name(names.reference(id), budget)}};
    case kUnion:
        return json{{"kind", "union"}, {"name", charged_name(names.reference(id), budget)}};
    case kEnum:
    case kEnum64:
        return json{{"kind", "enum"}, {"name", charged_name(names.reference(id), budget)}};
    case kFwd:
        // A declaration without a name declares nothing a reader could find.
        if (d.name.empty())
            return void_description();
        budget.text(d.name.size());
        return json{{"kind", d.kind_flag() ? "union" : "struct"}, {"name", std::string(d.name)}};
    case kTypedef:
        return type_ref(table, d.size_or_type, depth + 1, names, budget);
    case kFunc:
    case kFuncProto:
        return json{{"kind", "function"}};
    default:
        return json{{"kind", "unknown"}};
    }
}

// The anonymous STRUCT or UNION that an unnamed member's type leads to
// through qualifiers (typedefs are not followed), or null.
const Decoded* anonymous_aggregate(const TypeTable& table, std::uint32_t id)
{
    for (int steps = 0; id != 0 && id < table.size(); ++steps) {
        const Decoded& d = table.types[id];
        if (is_qualifier(d.kind())) {
            if (steps == kMaxQualifierSteps)
                return nullptr;
            id = d.size_or_type;
            continue;
        }
        if ((d.kind() == kStruct || d.kind() == kUnion) && d.name.empty())
            return &d;
        return nullptr;
    }
    return nullptr;
}

void flatten_members_into(const TypeTable& table, const Decoded& aggregate, std::uint64_t base,
                          json& fields, int depth, TypeNames& names, ConversionBudget& budget)
{
    if (depth >= kMaxInlineDepth)
        return;
    for (const Member& m : table.members_of(aggregate)) {
        budget.member();
        const std::uint64_t bits = base + m.bit_offset;
        if (m.name.empty() && m.type != 0) {
            if (const Decoded* inner = anonymous_aggregate(table, m.type)) {
                flatten_members_into(table, *inner, bits, fields, depth + 1, names, budget);
                continue;
            }
        }

        budget.nodes(kFieldNodes + (m.bitfield_size != 0 ? kBitfieldNodes : 0));
        budget.text(m.name.size());
        json type;
        if (m.bitfield_size != 0)
            type = json{{"kind", "bitfield"},
                        {"bit_position", bits % 8},
                        {"bit_length", m.bitfield_size},
                        {"type", type_ref(table, m.type, 0, names, budget)}};
        else
            type = type_ref(table, m.type, 0, names, budget);

        std::string name = m.name.empty() ? fmt::format("__unnamed_{}", fields.size())
                                          : std::string(m.name);
        if (fields.contains(name))
            name += fmt::format("_{}", fields.size());
        fields[name] = json{{"offset", bits / 8}, {"type", std::move(type)}};
    }
}

// The base_types entry of an INT or FLOAT record.
json base_type_entry(const Decoded& d)
{
    if (d.kind() == kFloat)
        return json{{"size", d.size_or_type}, {"signed", true}, {"kind", "float"}, {"endian", "little"}};
    const char* kind = (d.int_encoding & 2) ? "char" : (d.int_encoding & 4) ? "bool" : "int";
    return json{{"size", d.size_or_type},
                {"signed", (d.int_encoding & 1) != 0},
                {"kind", kind},
                {"endian", "little"}};
}

json build_base_types(const TypeTable& table, ConversionBudget& budget)
{
    log::debug("BTF: building base_types...");
    json base_types = json::object();
    std::uint64_t ints = 0, unnamed_ints = 0, floats = 0, unnamed_floats = 0;
    for (const Decoded& d : table.types) {
        if (d.kind() != kInt && d.kind() != kFloat)
            continue;
        ++(d.kind() == kInt ? ints : floats);
        if (d.name.empty()) {
            ++(d.kind() == kInt ? unnamed_ints : unnamed_floats);
            continue;
        }
        budget.nodes(kBaseTypeNodes);
        budget.text(d.name.size());
        base_types[std::string(d.name)] = base_type_entry(d);
    }
    log::debug("BTF: base_types: {} INTs ({} unnamed skipped), {} FLOATs ({} unnamed skipped)",
               ints, unnamed_ints, floats, unnamed_floats);
    if (!base_types.contains("void"))
        base_types["void"] =
            json{{"size", 0}, {"signed", false}, {"kind", "void"}, {"endian", "little"}};
    return base_types;
}

// The user_types entry of the STRUCT or UNION record `d`, named `name`.
json user_type_entry(const TypeTable& table, const Decoded& d, const std::string& name,
                     TypeNames& names, ConversionBudget& budget)
{
    budget.begin_type(name);
    budget.nodes(kUserTypeNodes);
    budget.text(name.size());
    json fields = json::object();
    flatten_members_into(table, d, 0, fields, 0, names, budget);
    return json{{"kind", d.kind() == kStruct ? "struct" : "union"},
                {"size", d.size_or_type},
                {"fields", std::move(fields)}};
}

json build_user_types(const TypeTable& table, TypeNames& names, ConversionBudget& budget)
{
    log::debug("BTF: building user_types...");
    json user_types = json::object();
    std::uint64_t anonymous = 0;
    for (std::uint32_t id = 0; id < table.size(); ++id) {
        const Decoded& d = table.types[id];
        if (d.kind() != kStruct && d.kind() != kUnion)
            continue;
        if (!names.defined_by_name(id)) {
            ++anonymous;
            continue;
        }
        const std::string& name = names.name_of(id);
        user_types[name] = user_type_entry(table, d, name, names, budget);
    }
    for (const auto& [alias, id] : names.aliases())
        user_types[alias] = user_type_entry(table, table.types[id], alias, names, budget);
    log::debug("BTF: user_types: {} named ({} of them typedef aliases), {} top-level anonymous (inlined, or "
               "defined once referred to)",
               user_types.size(), names.aliases().size(), anonymous);
    return user_types;
}

json build_enums(const TypeTable& table, const TypeNames& names, ConversionBudget& budget)
{
    log::debug("BTF: building enums...");
    json enums = json::object();
    for (std::uint32_t id = 0; id < table.size(); ++id) {
        const Decoded& d = table.types[id];
        if (d.kind() != kEnum && d.kind() != kEnum64)
            continue;
        const std::string& name = names.name_of(id);
        budget.begin_type(name);
        budget.nodes(kEnumNodes);
        budget.text(name.size());

        json constants = json::object();
        for (const Enumerator& e : table.enumerators_of(d)) {
            budget.nodes(kConstantNodes);
            budget.text(e.name.size());
            constants[std::string(e.name)] = e.value;
        }
        const std::uint64_t size =
            d.size_or_type != 0 ? d.size_or_type : (d.kind() == kEnum64 ? 8 : 4);
        enums[name] = json{{"size", size}, {"base", "int"}, {"constants", std::move(constants)}};
    }
    return enums;
}

// The type of each variable the BTF describes (on a kernel built with
// pahole's defaults, the per-CPU ones), by name. A name two variables give
// different types is left out: which one the symbol is cannot be told.
json build_symbol_types(const TypeTable& table, TypeNames& names, ConversionBudget& budget)
{
    json types = json::object();
    std::unordered_set<std::string> ambiguous;
    for (const Decoded& d : table.types) {
        if (d.kind() != kVar || d.name.empty())
            continue;
        const std::string name(d.name);
        if (ambiguous.contains(name))
            continue;
        budget.begin_type(name);
        budget.text(name.size());
        json type = type_ref(table, d.size_or_type, 0, names, budget);
        const auto known = types.find(name);
        if (known == types.end()) {
            types[name] = std::move(type);
        } else if (*known != type) {
            types.erase(known);
            ambiguous.insert(name);
        }
    }
    log::debug("BTF: {} variables typed ({} names left untyped as ambiguous)", types.size(),
               ambiguous.size());
    return types;
}

// Size in bytes of the type `id` as BTF defines it, through qualifiers,
// typedefs and arrays; empty for what has no size of its own (a
// declaration without a definition, a function, void, a broken reference).
std::optional<std::uint64_t> defined_size(const TypeTable& table, std::uint32_t id, int depth = 0)
{
    for (int steps = 0; id != 0 && id < table.size() && depth < kMaxDescriptionDepth; ++steps) {
        const Decoded& d = table.types[id];
        if (is_qualifier(d.kind()) || d.kind() == kTypedef) {
            if (steps == kMaxQualifierSteps)
                return std::nullopt;
            id = d.size_or_type;
            continue;
        }
        switch (d.kind()) {
        case kInt:
        case kFloat:
        case kStruct:
        case kUnion:
        case kEnum:
        case kEnum64:
            return d.size_or_type;
        case kPtr:
            return kPointerSize;
        case kArray: {
            const std::optional<std::uint64_t> element = defined_size(table, d.array_type, depth + 1);
            std::uint64_t size = 0;
            if (!element || __builtin_mul_overflow(*element, std::uint64_t{d.array_nelems}, &size))
                return std::nullopt;
            return size;
        }
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The records that declarations of the table name, found in one pass:
// structs, unions and enums by name, and base types and typedefs by name.
class DeclaredNames {
public:
    DeclaredNames(const TypeTable& table, const std::vector<std::pair<std::string_view, DeclaredType>>& wanted)
    {
        for (const auto& [symbol, type] : wanted)
            ids_[key(type.base, type.name)];
        for (std::uint32_t id = 1; id < table.size(); ++id) {
            const Decoded& d = table.types[id];
            if (d.name.empty())
                continue;
            DeclaredType::Base base = DeclaredType::Base::Named;
            switch (d.kind()) {
            case kStruct: base = DeclaredType::Base::Struct; break;
            case kUnion: base = DeclaredType::Base::Union; break;
            case kEnum:
            case kEnum64: base = DeclaredType::Base::Enum; break;
            case kInt:
            case kFloat:
            case kTypedef: break;
            default: continue;
            }
            if (const auto found = ids_.find(key(base, d.name)); found != ids_.end())
                found->second.push_back(id);
        }
    }

    // The records of that name; a kernel may define a name several times
    // (file-local types of different units).
    const std::vector<std::uint32_t>& ids(const DeclaredType& type) const { return ids_.at(key(type.base, type.name)); }

private:
    static std::string key(DeclaredType::Base base, std::string_view name)
    {
        return fmt::format("{}:{}", static_cast<int>(base), name);
    }

    std::unordered_map<std::string, std::vector<std::uint32_t>> ids_;
};

// Where each symbol of the kallsyms table starts and how much room it has
// before the next higher address, for the first entry of each name (the
// one the symbols section writes).
class SymbolSpaces {
public:
    explicit SymbolSpaces(const linux::KallsymsResult& kallsyms)
    {
        addresses_.reserve(kallsyms.entries.size());
        for (const linux::KallsymsEntry& entry : kallsyms.entries) {
            addresses_.push_back(entry.address);
            if (const auto [it, inserted] = first_.try_emplace(entry.name, entry.address); !inserted)
                repeated_.insert(entry.name);
        }
        std::sort(addresses_.begin(), addresses_.end());
    }

    std::optional<std::uint64_t> address(std::string_view name) const
    {
        const auto found = first_.find(std::string(name));
        return found == first_.end() ? std::nullopt : std::optional(found->second);
    }
    bool repeated(std::string_view name) const { return repeated_.contains(std::string(name)); }
    // Bytes from `address` to the next higher symbol; empty for the last.
    std::optional<std::uint64_t> room(std::uint64_t address) const
    {
        const auto next = std::upper_bound(addresses_.begin(), addresses_.end(), address);
        return next == addresses_.end() ? std::nullopt : std::optional(*next - address);
    }

private:
    std::vector<std::uint64_t> addresses_;
    std::unordered_map<std::string, std::uint64_t> first_;
    std::unordered_set<std::string> repeated_;
};

// The description of `symbol` declared as `type`, or why it cannot have one
// in this kernel.
struct DeclaredOutcome {
    json type;        // null when left out
    std::string why;  // why it was left out
};

DeclaredOutcome declared_description(const TypeTable& table, std::string_view symbol, const DeclaredType& type,
                                     const DeclaredNames& declared, const SymbolSpaces& spaces, TypeNames& names,
                                     ConversionBudget& budget)
{
    const std::optional<std::uint64_t> address = spaces.address(symbol);
    if (!address)
        return {nullptr, "the kernel has no such symbol"};
    if (spaces.repeated(symbol))
        return {nullptr, "the symbol table holds the name more than once"};
    // A name defined several times is usable when every definition has
    // the same size; the first is the one the document names plainly.
    std::uint32_t base_id = 0;
    std::optional<std::uint64_t> base_size;
    for (const std::uint32_t id : declared.ids(type)) {
        const std::optional<std::uint64_t> size = defined_size(table, id);
        if (!size)
            continue;
        if (base_id == 0) {
            base_id = id;
            base_size = size;
        } else if (*size != *base_size) {
            return {nullptr, fmt::format("BTF defines {} more than once, with different sizes", type.name)};
        }
    }
    if (base_id == 0)
        return {nullptr, fmt::format("BTF does not define {}", type.name)};

    const std::uint64_t element = type.pointers != 0 ? kPointerSize : *base_size;
    const std::optional<std::uint64_t> room = spaces.room(*address);
    if (!room)
        return {nullptr, "no symbol follows it to bound its size"};
    std::uint64_t count = 0, size = element;
    switch (type.array) {
    case DeclaredType::Array::None: break;
    case DeclaredType::Array::Fixed:
        count = type.count;
        if (__builtin_mul_overflow(element, count, &size))
            return {nullptr, fmt::format("{} [{}] has no size that fits in 64 bits", type.name, count)};
        break;
    case DeclaredType::Array::Unsized: size = 0; break;
    case DeclaredType::Array::ToNextSymbol:
        if (element == 0)
            return {nullptr, fmt::format("{} has no size to count an array of", type.name)};
        count = *room / element;
        size = count * element;
        if (count == 0)
            return {nullptr, fmt::format("its {} bytes before the next symbol hold no {}", *room, type.name)};
        break;
    }
    if (size > *room)
        return {nullptr, fmt::format("the type takes {} bytes, the space before the next symbol {}", size, *room)};

    json description = type_ref(table, base_id, 0, names, budget);
    for (unsigned i = 0; i < type.pointers; ++i) {
        budget.nodes(kDescriptionNodes);
        description = json{{"kind", "pointer"}, {"subtype", std::move(description)}};
    }
    if (type.array != DeclaredType::Array::None) {
        budget.nodes(kDescriptionNodes);
        description = json{{"kind", "array"}, {"count", count}, {"subtype", std::move(description)}};
    }
    return {std::move(description), {}};
}

// The declared type of each well-known kernel object that BTF leaves
// untyped (see btf_to_isf_declared.hpp), added to `types`. A symbol the
// table names is typed only when the kallsyms table holds it once, BTF
// defines its type, and the type fits in the space up to the next symbol.
void add_declared_symbol_types(const TypeTable& table, const linux::KallsymsResult* kallsyms, TypeNames& names,
                               ConversionBudget& budget, json& types)
{
    if (kallsyms == nullptr || !kallsyms->ok || kallsyms->relative_base == 0)
        return;
    std::vector<std::pair<std::string_view, DeclaredType>> wanted;
    for (const DeclaredSymbol& entry : declared_kernel_symbols()) {
        if (types.contains(entry.symbol))
            continue; // BTF itself describes the variable
        if (const std::optional<DeclaredType> type = parse_declared_type(entry.declaration))
            wanted.emplace_back(entry.symbol, *type);
    }
    const DeclaredNames declared(table, wanted);
    const SymbolSpaces spaces(*kallsyms);
    std::uint64_t added = 0;
    for (const auto& [symbol, type] : wanted) {
        budget.begin_type(symbol);
        DeclaredOutcome outcome = declared_description(table, symbol, type, declared, spaces, names, budget);
        if (outcome.type.is_null()) {
            log::debug("BTF→ISF: {} left untyped: {}", symbol, outcome.why);
            continue;
        }
        types[std::string(symbol)] = std::move(outcome.type);
        ++added;
    }
    log::debug("BTF→ISF: {} of {} well-known kernel objects typed from their declarations", added, wanted.size());
}

// Defines every anonymous struct and union and every unnamed base type a
// description referred to, including those that the definitions added here
// refer to in turn.
void define_referenced_anonymous(const TypeTable& table, TypeNames& names, IsfTypeSections& sections,
                                 ConversionBudget& budget)
{
    std::uint64_t defined = 0;
    std::uint32_t id = 0;
    while (names.next_pending(id)) {
        const Decoded& d = table.types[id];
        const std::string& name = names.name_of(id);
        if (d.kind() == kStruct || d.kind() == kUnion) {
            sections.user_types[name] = user_type_entry(table, d, name, names, budget);
        } else {
            budget.nodes(kBaseTypeNodes);
            budget.text(name.size());
            sections.base_types[name] = base_type_entry(d);
        }
        ++defined;
    }
    log::debug("BTF: {} anonymous types defined where referred to", defined);
}

// The base types readers take for granted: "pointer", from which they size
// every pointer (x86-64: 8 bytes), and "int", which every enum names as its
// base (C's int on x86-64), should the table not name it.
void add_reader_base_types(IsfTypeSections& sections)
{
    sections.base_types["pointer"] = json{{"size", 8}, {"signed", false}, {"kind", "int"}, {"endian", "little"}};
    if (!sections.enums.empty() && !sections.base_types.contains("int"))
        sections.base_types["int"] = json{{"size", 4}, {"signed", true}, {"kind", "int"}, {"endian", "little"}};
}

struct BtfSections {
    const std::uint8_t* types = nullptr;
    std::size_t type_len = 0;
    std::string_view strings;
};

// The header rules, in order; the first that fails names the problem.
BtfSections check_header(const std::vector<std::uint8_t>& blob)
{
    if (blob.size() < kHeaderSize)
        throw Rejected{"BTF blob too small for header"};
    const std::uint8_t* p = blob.data();
    if (le16(p) != btf::kMagic)
        throw Rejected{"bad BTF magic"};
    if (p[2] != 1)
        throw Rejected{"unsupported BTF version"};
    const std::uint64_t hdr_len = le32(p + 4);
    const std::uint64_t type_off = le32(p + 8);
    const std::uint64_t type_len = le32(p + 12);
    const std::uint64_t str_off = le32(p + 16);
    const std::uint64_t str_len = le32(p + 20);
    if (hdr_len < kHeaderSize)
        throw Rejected{"short BTF hdr"};
    if (hdr_len > blob.size())
        throw Rejected{"BTF hdr_len past blob"};
    const std::uint64_t rest = blob.size() - hdr_len;
    if (type_off > rest || type_len > rest - type_off || str_off > rest ||
        str_len > rest - str_off)
        throw Rejected{"BTF sections out of bounds"};

    BtfSections s;
    s.types = p + hdr_len + type_off;
    s.type_len = static_cast<std::size_t>(type_len);
    s.strings = std::string_view(reinterpret_cast<const char*>(p + hdr_len + str_off),
                                 static_cast<std::size_t>(str_len));
    return s;
}

} // namespace

BtfToIsfResult btf_to_isf(const std::vector<std::uint8_t>& blob, const std::string& release,
                          const std::filesystem::path& out_path,
                          const linux::KallsymsResult* kallsyms,
                          const linux::RunningKernelImage* image)
{
    BtfToIsfResult result;
    IsfTypeSections sections;
    std::uint64_t record_count = 0;
    std::uint64_t string_bytes = 0;
    std::size_t gate_base_types = 0, gate_user_types = 0;
    try {
        const BtfSections btf = check_header(blob);
        string_bytes = btf.strings.size();
        log::debug("BTF: parsing {} bytes of types + {} bytes of strings", btf.type_len,
                   btf.strings.size());
        const StringSection strings(btf.strings);
        const TypeTable table = parse_types(btf.types, btf.type_len, strings);
        record_count = table.size();
        log::debug("BTF: {} types parsed (incl. VOID at id 0)", table.size());

        ConversionBudget budget;
        TypeNames names(table);
        sections.base_types = build_base_types(table, budget);
        log::debug("BTF: {} base_types", sections.base_types.size());
        sections.user_types = build_user_types(table, names, budget);
        log::debug("BTF: {} user_types", sections.user_types.size());
        sections.enums = build_enums(table, names, budget);
        log::debug("BTF: {} enums", sections.enums.size());
        // The gate judges what the BTF itself names: the structs and unions
        // that carry a name of their own.
        gate_base_types = sections.base_types.size();
        gate_user_types = sections.user_types.size() - names.named_by_typedefs();
        sections.symbol_types = build_symbol_types(table, names, budget);
        add_declared_symbol_types(table, kallsyms, names, budget, sections.symbol_types);
        define_referenced_anonymous(table, names, sections, budget);
        add_reader_base_types(sections);
        log::debug("BTF: {} members flattened, {} document nodes, {} bytes of names", budget.members(),
                   budget.node_count(), budget.text_bytes());
    } catch (const Rejected& rejected) {
        result.error = rejected.why;
        return result;
    }

    if (gate_base_types < kMinBaseTypes || gate_user_types < kMinUserTypes) {
        result.error = fmt::format("BTF parse looks degenerate: {} base_types, {} user_types "
                                   "(expected 20+/10000+ for a real kernel BTF)",
                                   gate_base_types, gate_user_types);
        log::warn("{}", result.error);
        return result;
    }

    const std::size_t base_count = sections.base_types.size();
    const std::size_t user_count = sections.user_types.size();
    const std::size_t enum_count = sections.enums.size();
    sections.types_sha256 = to_hex(sha256(blob.data(), blob.size()));
    IsfDocument document = build_isf_document(std::move(sections), release, kallsyms, image);
    log::debug("BTF: serializing JSON ({}/{}/{} entries)...", base_count, user_count, enum_count);

    std::string text;
    try {
        text = serialize_isf_json(document.json);
    } catch (const json::type_error& e) {
        // Names come from the dump; one that is not UTF-8 is a blob problem.
        result.error = fmt::format("ISF text is not valid UTF-8 (a BTF name or the release): {}", e.what());
        return result;
    }
    document.json = json();
    log::debug("BTF: serialized {} MB", text.size() / (1024 * 1024));

    write_isf_text(out_path, text);

    result.ok = true;
    result.path = out_path;
    result.types = record_count;
    result.symbols = document.symbols;
    result.string_bytes = string_bytes;
    log::debug("BTF→ISF: wrote {} ({} types, {} symbols, {}B strings)", out_path.string(),
               result.types, result.symbols, result.string_bytes);
    return result;
}

} // namespace orvik
