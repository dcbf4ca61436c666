#include "symbols/isf_symbols.hpp"

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "symbols/xz_decompress.hpp"
#include "symbols/xz_pipe.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <limits>
#include <unordered_map>
#include <vector>

namespace orvik {
namespace {

using json = nlohmann::json;

// A type description or entry nested deeper than this is not a kernel type.
constexpr std::size_t kMaxEntryDepth = 64;
// Levels of nested anonymous struct/union members lifted into a type.
constexpr int kMaxAnonymousDepth = 6;
// Member offers made while lifting anonymous members, over the whole
// document; a real kernel needs well under a million. Crafted fan-out
// (an anonymous type holding many anonymous members of itself) would
// otherwise take exponential time.
constexpr std::uint64_t kMaxLiftOffers = 2'000'000;
// Sizes, offsets and array counts are 32-bit signed quantities in the
// document; anything outside 0..2^31-1 is refused rather than trusted.
constexpr std::uint64_t kMaxExtent = std::numeric_limits<std::int32_t>::max();

// The largest document accepted, decoded: real kernels' ISF documents are
// 35 to 40 MB of JSON.
constexpr std::uint64_t kMaxDocumentBytes = kXzDefaultOutputLimit;

constexpr std::uint8_t kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// Where in the document a value sits, for error messages.
struct Where {
    std::string_view origin;  // file name or caller's label
    std::string_view section; // "user type", "base type", "symbol", "metadata"
    std::string_view entry;   // its name
    std::string_view member;  // member name, empty for the entry itself

    std::string describe() const
    {
        std::string text;
        if (!section.empty())
            text = entry.empty() && section == "metadata" ? std::string(section)
                                                          : fmt::format("{} '{}'", section, entry);
        if (!member.empty())
            text += fmt::format(" member '{}'", member);
        return text;
    }
};

template <typename... Args>
[[noreturn]] void fail(const Where& where, fmt::format_string<Args...> format, Args&&... args)
{
    const std::string what = fmt::format(format, std::forward<Args>(args)...);
    const std::string place = where.describe();
    if (place.empty())
        throw_error("ISF: {}: {}", where.origin, what);
    throw_error("ISF: {}: {}: {}", where.origin, place, what);
}

// A size, offset or count: a non-negative integer within 32-bit range.
std::uint64_t read_extent(const json& value, const Where& where, std::string_view key)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > kMaxExtent)
            fail(where, "'{}' is {}, beyond the accepted maximum {}", key, number, kMaxExtent);
        return number;
    }
    if (value.is_number_integer())
        fail(where, "'{}' is negative ({})", key, value.get<std::int64_t>());
    if (value.is_number_float())
        fail(where, "'{}' is not an integer ({})", key, value.dump());
    fail(where, "'{}' is {}, expected a number", key, value.type_name());
}

std::uint64_t read_address(const json& value, const Where& where)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer())
        fail(where, "'address' is negative ({})", value.get<std::int64_t>());
    if (value.is_number_float())
        fail(where, "'address' is not an integer ({})", value.dump());
    fail(where, "'address' is {}, expected a number", value.type_name());
}

// The text of a string member; `fallback` when the key is missing.
std::string read_text(const json& object, std::string_view key, std::string_view fallback,
                      const Where& where)
{
    const auto it = object.find(key);
    if (it == object.end())
        return std::string(fallback);
    if (!it->is_string())
        fail(where, "'{}' is {}, expected a string", key, it->type_name());
    return it->get<std::string>();
}

// The short text of a type description: "task_struct*", "char[16]", "fn".
std::string type_to_string(const json& description, const Where& where)
{
    if (!description.is_object())
        return "?";
    const std::string kind = read_text(description, "kind", "", where);
    if (kind == "base" || kind == "struct" || kind == "union" || kind == "class" ||
        kind == "enum")
        return read_text(description, "name", "?", where);
    if (kind == "pointer") {
        const auto sub = description.find("subtype");
        return (sub == description.end() ? std::string("?") : type_to_string(*sub, where)) + "*";
    }
    if (kind == "array") {
        const auto sub = description.find("subtype");
        std::string text = sub == description.end() ? std::string("?") : type_to_string(*sub, where);
        const auto count = description.find("count");
        const std::uint64_t n = count == description.end() ? 0 : read_extent(*count, where, "count");
        return fmt::format("{}[{}]", text, n);
    }
    if (kind == "function")
        return "fn";
    if (kind == "bitfield") {
        const auto inner = description.find("type");
        return inner == description.end() ? std::string("?") : type_to_string(*inner, where);
    }
    return kind;
}

bool is_anonymous(const FieldInfo& field)
{
    return (field.kind == "struct" || field.kind == "union") && field.type.rfind("unnamed_", 0) == 0;
}

// Fills an IsfSymbols from the parser's events without building the whole
// document: each entry of "user_types", "base_types" and "symbols" (and
// the "metadata" value) is built as a small JSON value, converted and
// dropped; everything else is only scanned.
class IsfReader final : public nlohmann::json_sax<json> {
public:
    IsfReader(IsfSymbols& out, std::string_view origin) : out_(out), origin_(origin) {}

    // Called once the parse succeeded: anonymous members, then base types.
    void finish()
    {
        flatten_anonymous_members();
        for (auto& [name, type] : base_types_)
            out_.types.try_emplace(std::move(name), std::move(type));
        base_types_.clear();
        log::debug("ISF: anonymous members lifted with {} offers", lift_offers_);
    }

    // Values inside a passed-over value are not even built.
    bool null() override { return passing_over() || scalar(json(nullptr)); }
    bool boolean(bool value) override { return passing_over() || scalar(json(value)); }
    bool number_integer(number_integer_t value) override { return passing_over() || scalar(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return passing_over() || scalar(json(value)); }
    bool number_float(number_float_t value, const string_t&) override
    {
        return passing_over() || scalar(json(value));
    }
    // The text is copied: the parser reuses its buffer for the next token.
    bool string(string_t& value) override { return passing_over() || scalar(json(value)); }
    bool binary(binary_t&) override { return passing_over() || scalar(json(nullptr)); }

    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        if (!stack_.empty() || !frames_.empty()) {
            if (skip_ == 0)
                key_.assign(name); // a copy into a buffer kept from key to key
        } else if (depth_ == 1 && root_object_) {
            section_ = name == "metadata"     ? Section::Metadata
                       : name == "user_types" ? Section::UserTypes
                       : name == "base_types" ? Section::BaseTypes
                       : name == "symbols"    ? Section::Symbols
                                              : Section::Other;
        } else if (depth_ == 2 && in_map_) {
            entry_name_.assign(name);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
    {
        throw_error("ISF: {}: malformed JSON: {}", origin_, strip_library_tag(error.what()));
    }

private:
    enum class Section { Other, Metadata, UserTypes, BaseTypes, Symbols };

    static std::string_view strip_library_tag(std::string_view text)
    {
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (!text.empty() && text.front() == '[') {
            const auto end = text.find("] ");
            if (end != std::string_view::npos)
                return text.substr(end + 2);
        }
        return text;
    }

    bool passing_over() const { return skip_ > 0 && stack_.empty(); }

    // Whether a value starting at the current position is to be built.
    bool wanted_here() const
    {
        if (depth_ == 1 && root_object_)
            return section_ == Section::Metadata;
        return depth_ == 2 && in_map_;
    }

    bool scalar(json&& value)
    {
        if (!stack_.empty()) {
            insert(std::move(value));
        } else if (skip_ > 0) {
            // inside a value no one reads
        } else if (!frames_.empty()) {
            stream_scalar(value);
        } else if (depth_ == 2 && in_map_) {
            fail(entry_where(), "is {}, expected an object", value.type_name());
        } else if (wanted_here()) {
            entry_ = std::move(value);
            complete();
        } else {
            check_container(value.type_name(), value.is_object());
        }
        return true;
    }

    // The document and its sections that list entries must be objects:
    // anything else is not an ISF document (and would otherwise load as
    // one without types, to fail later as an unknown type).
    void check_container(const char* kind, bool is_object) const
    {
        if (is_object)
            return;
        if (depth_ == 0)
            fail(Where{origin_, "", "", ""}, "the document is {}, expected an object", article(kind));
        if (depth_ == 1 && root_object_ && section_ != Section::Other && section_ != Section::Metadata)
            fail(Where{origin_, "", "", ""}, "'{}' is {}, expected an object", section_name(), kind);
    }

    static std::string article(std::string_view kind)
    {
        if (kind == "null")
            return "null";
        const bool vowel = !kind.empty() && std::string_view("aeiou").find(kind.front()) != std::string_view::npos;
        return fmt::format("{} {}", vowel ? "an" : "a", kind);
    }

    const char* section_name() const
    {
        switch (section_) {
        case Section::UserTypes: return "user_types";
        case Section::BaseTypes: return "base_types";
        case Section::Symbols: return "symbols";
        default: return "";
        }
    }

    bool open(json::value_t kind)
    {
        if (!stack_.empty()) {
            if (stack_.size() >= kMaxEntryDepth)
                fail(where(), "nested more than {} levels deep", kMaxEntryDepth);
            stack_.push_back(insert(json(kind)));
            return true;
        }
        if (skip_ > 0) {
            if (++skip_ > kMaxEntryDepth)
                fail(where(), "nested more than {} levels deep", kMaxEntryDepth);
            return true;
        }
        if (!frames_.empty()) {
            stream_open(kind);
            return true;
        }
        if (depth_ == 2 && in_map_) {
            if (kind != json::value_t::object)
                fail(entry_where(), "is {}, expected an object", json(kind).type_name());
            begin_entry();
            return true;
        }
        if (wanted_here()) {
            entry_ = json(kind);
            stack_.push_back(&entry_);
            return true;
        }
        check_container(json(kind).type_name(), kind == json::value_t::object);
        if (depth_ == 0)
            root_object_ = true;
        if (depth_ == 1 && root_object_ && kind == json::value_t::object &&
            (section_ == Section::UserTypes || section_ == Section::BaseTypes ||
             section_ == Section::Symbols))
            in_map_ = true;
        ++depth_;
        return true;
    }

    bool close()
    {
        if (!stack_.empty()) {
            stack_.pop_back();
            if (stack_.empty())
                complete();
            return true;
        }
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (!frames_.empty()) {
            stream_close();
            return true;
        }
        --depth_;
        if (depth_ == 1)
            in_map_ = false;
        return true;
    }

    // Adds a value to the container being built; returns where it went.
    // Pointers stay valid: a container only grows while it is the innermost.
    json* insert(json&& value)
    {
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }

    Where where() const
    {
        switch (depth_ == 1 ? Section::Metadata : section_) {
        case Section::Metadata: return {origin_, "metadata", "", ""};
        case Section::UserTypes: return {origin_, "user type", entry_name_, ""};
        case Section::BaseTypes: return {origin_, "base type", entry_name_, ""};
        case Section::Symbols: return {origin_, "symbol", entry_name_, ""};
        default: return {origin_, "", "", ""};
        }
    }

    // A value built whole: the metadata, or a type description inside a
    // streamed entry.
    void complete()
    {
        switch (building_) {
        case Built::Metadata: read_metadata(entry_); break;
        case Built::SymbolType: symbol_.type = type_to_string(entry_, entry_where()); break;
        case Built::MemberType: {
            const Where at = member_where();
            field_.kind = read_text(entry_, "kind", "", at);
            field_.type = type_to_string(entry_, at);
            break;
        }
        }
        building_ = Built::Metadata;
        entry_ = json();
    }

    // ---- entries of user_types, base_types and symbols, read as they stream:
    // only the members kept are looked at, type descriptions are built whole
    // (they are small), everything else is passed over. Within an entry a
    // repeated key counts once, its last value, as in a parsed document.

    enum class Frame { Entry, Fields, Member };
    enum class Built { Metadata, SymbolType, MemberType };

    Where entry_where() const
    {
        switch (section_) {
        case Section::UserTypes: return {origin_, "user type", entry_name_, ""};
        case Section::BaseTypes: return {origin_, "base type", entry_name_, ""};
        default: return {origin_, "symbol", entry_name_, ""};
        }
    }
    Where member_where() const { return {origin_, "user type", entry_name_, member_name_}; }

    void begin_entry()
    {
        frames_.push_back(Frame::Entry);
        type_ = TypeInfo{};
        kind_seen_ = false;
        symbol_ = SymbolInfo{};
        constant_data_.reset();
    }

    void build(json::value_t kind, Built what)
    {
        building_ = what;
        entry_ = json(kind);
        stack_.push_back(&entry_);
    }

    void stream_open(json::value_t kind)
    {
        const char* kind_name = json(kind).type_name();
        switch (frames_.back()) {
        case Frame::Entry: {
            const Where at = entry_where();
            if (section_ == Section::Symbols) {
                if (key_ == "address") {
                    read_address(json(kind), at); // throws: not a number
                } else if (key_ == "type") {
                    build(kind, Built::SymbolType);
                } else {
                    if (key_ == "constant_data")
                        constant_data_.reset();
                    skip_ = 1;
                }
                return;
            }
            if (key_ == "size") {
                read_extent(json(kind), at, "size"); // throws: not a number
            } else if (section_ == Section::UserTypes && key_ == "kind") {
                fail(at, "'kind' is {}, expected a string", kind_name);
            } else if (section_ == Section::UserTypes && key_ == "fields") {
                if (kind != json::value_t::object)
                    fail(at, "'fields' is {}, expected an object", kind_name);
                type_.fields.clear();
                frames_.push_back(Frame::Fields);
            } else {
                skip_ = 1;
            }
            return;
        }
        case Frame::Fields:
            member_name_ = key_;
            if (kind != json::value_t::object)
                fail(member_where(), "is {}, expected an object", kind_name);
            field_ = FieldInfo{};
            frames_.push_back(Frame::Member);
            return;
        case Frame::Member:
            if (key_ == "offset") {
                read_extent(json(kind), member_where(), "offset"); // throws
            } else if (key_ == "type") {
                if (kind != json::value_t::object)
                    fail(member_where(), "'type' is {}, expected an object", kind_name);
                build(kind, Built::MemberType);
            } else {
                skip_ = 1;
            }
            return;
        }
    }

    void stream_scalar(const json& value)
    {
        switch (frames_.back()) {
        case Frame::Entry: {
            const Where at = entry_where();
            if (section_ == Section::Symbols) {
                if (key_ == "address")
                    symbol_.address = read_address(value, at);
                else if (key_ == "type")
                    symbol_.type = type_to_string(value, at);
                else if (key_ == "constant_data")
                    constant_data_ = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
            } else if (key_ == "size") {
                type_.size = read_extent(value, at, "size");
            } else if (section_ == Section::UserTypes && key_ == "kind") {
                if (!value.is_string())
                    fail(at, "'kind' is {}, expected a string", value.type_name());
                type_.kind = value.get<std::string>();
                kind_seen_ = true;
            } else if (section_ == Section::UserTypes && key_ == "fields") {
                fail(at, "'fields' is {}, expected an object", value.type_name());
            }
            return;
        }
        case Frame::Fields:
            member_name_ = key_;
            fail(member_where(), "is {}, expected an object", value.type_name());
        case Frame::Member:
            if (key_ == "offset")
                field_.offset = read_extent(value, member_where(), "offset");
            else if (key_ == "type")
                fail(member_where(), "'type' is {}, expected an object", value.type_name());
            return;
        }
    }

    void stream_close()
    {
        const Frame frame = frames_.back();
        frames_.pop_back();
        switch (frame) {
        case Frame::Member: type_.fields.insert_or_assign(member_name_, std::move(field_)); return;
        case Frame::Fields: return;
        case Frame::Entry:
            switch (section_) {
            case Section::UserTypes:
                if (!kind_seen_)
                    type_.kind = "struct";
                out_.types.try_emplace(entry_name_, std::move(type_));
                return;
            case Section::BaseTypes:
                type_.kind = "base";
                type_.fields.clear();
                base_types_.emplace_back(entry_name_, std::move(type_));
                return;
            default:
                // Base64 bytes; a value that does not decode is left out.
                if (constant_data_)
                    if (auto bytes = decode_base64(*constant_data_))
                        out_.constant_data.try_emplace(entry_name_, std::move(*bytes));
                out_.symbols.try_emplace(entry_name_, std::move(symbol_));
                return;
            }
        }
    }

    void read_metadata(const json& metadata)
    {
        if (!metadata.is_object())
            return;
        read_producer(metadata);
        const auto linux_it = metadata.find("linux");
        if (linux_it == metadata.end() || !linux_it->is_object())
            return;
        const auto symbols_it = linux_it->find("symbols");
        if (symbols_it == linux_it->end() || !symbols_it->is_array() || symbols_it->empty())
            return;
        const Where at{origin_, "", "", ""};
        const json& first = symbols_it->front();
        if (!first.is_object())
            fail(at, "metadata.linux.symbols[0] is {}, expected an object", first.type_name());
        const auto name = first.find("name");
        std::string release;
        if (name != first.end()) {
            if (!name->is_string())
                fail(at, "metadata.linux.symbols[0].name is {}, expected a string",
                     name->type_name());
            release = name->get<std::string>();
        }
        if (release.rfind("vmlinux-", 0) == 0)
            release.erase(0, 8);
        out_.kernel_release = std::move(release);
        log::info("ISF kernel release: {}", out_.kernel_release);
    }

    // metadata.producer's name and version, when they are strings (other
    // shapes say nothing of the document and are passed over).
    void read_producer(const json& metadata)
    {
        const auto producer = metadata.find("producer");
        if (producer == metadata.end() || !producer->is_object())
            return;
        const auto text = [&](const char* key) {
            const auto it = producer->find(key);
            return it != producer->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        out_.producer_name = text("name");
        out_.producer_version = text("version");
    }

    // Makes the members of anonymous struct/union members reachable under
    // their own names in the enclosing type (six levels deep). Runs while
    // `types` holds the user types only. Lifting reads each anonymous
    // type's members as the document gave them, so the result does not
    // depend on which type the map happens to flatten first.
    void flatten_anonymous_members()
    {
        for (const auto& [name, type] : out_.types) {
            if (name.rfind("unnamed_", 0) != 0)
                continue;
            auto& members = original_members_[name];
            members.reserve(type.fields.size());
            for (const auto& member : type.fields)
                members.push_back(&member); // map nodes stay put when the map grows
        }
        if (original_members_.empty())
            return;
        for (auto& [name, type] : out_.types) {
            std::vector<std::pair<std::string, std::uint64_t>> anonymous;
            for (const auto& [member_name, field] : type.fields)
                if (is_anonymous(field))
                    anonymous.emplace_back(field.type, field.offset);
            for (const auto& [inner, offset] : anonymous)
                lift(name, type, inner, offset, 1);
        }
    }

    void lift(const std::string& outer_name, TypeInfo& outer, const std::string& inner_name,
              std::uint64_t base, int depth)
    {
        if (depth > kMaxAnonymousDepth)
            return;
        const auto found = original_members_.find(inner_name);
        if (found == original_members_.end())
            return;
        for (const auto* member : found->second) {
            const auto& [member_name, field] = *member;
            if (++lift_offers_ > kMaxLiftOffers)
                fail(Where{origin_, "user type", outer_name, ""},
                     "anonymous struct/union members nest too widely");
            if (is_anonymous(field))
                lift(outer_name, outer, field.type, base + field.offset, depth + 1);
            else if (outer.fields.find(member_name) == outer.fields.end())
                outer.fields.try_emplace(member_name,
                                         FieldInfo{base + field.offset, field.type, field.kind});
        }
    }

    IsfSymbols& out_;
    std::string_view origin_;

    std::size_t depth_ = 0; // open containers outside the one being built
    bool root_object_ = false;
    bool in_map_ = false; // inside the object of a section that lists entries
    Section section_ = Section::Other;
    std::string entry_name_;

    json entry_;               // the value being built
    std::vector<json*> stack_; // its open containers, innermost last
    std::string key_;          // key of the next value in an object being built or streamed
    Built building_ = Built::Metadata;

    std::vector<Frame> frames_; // containers open in the entry being streamed
    std::size_t skip_ = 0;      // containers open in a value passed over
    TypeInfo type_;             // the user or base type being streamed
    bool kind_seen_ = false;
    SymbolInfo symbol_;         // the symbol being streamed
    std::optional<std::string> constant_data_; // its "constant_data" text
    std::string member_name_;
    FieldInfo field_;           // the member being streamed

    std::vector<std::pair<std::string, TypeInfo>> base_types_;
    // Members of the "unnamed_" types before any lifting.
    std::unordered_map<std::string, std::vector<const FieldMap::value_type*>> original_members_;
    std::uint64_t lift_offers_ = 0;
};

// The text a pipe decodes, one character at a time, for the JSON parser.
class PipeCursor {
public:
    explicit PipeCursor(XzPipe& pipe) : pipe_(pipe) {}

    bool more()
    {
        if (pos_ < chunk_.size())
            return true;
        pos_ = 0;
        while (pipe_.next(chunk_))
            if (!chunk_.empty())
                return true;
        chunk_.clear();
        return false;
    }
    const char& current() const { return reinterpret_cast<const char&>(chunk_[pos_]); }
    void advance() { ++pos_; }

private:
    XzPipe& pipe_;
    std::vector<std::uint8_t> chunk_;
    std::size_t pos_ = 0;
};

// An input iterator over a PipeCursor; the default-constructed one is the end.
class PipeIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    PipeIterator() = default;
    explicit PipeIterator(PipeCursor* cursor) : cursor_(cursor) {}

    reference operator*() const { return cursor_->current(); }
    PipeIterator& operator++()
    {
        cursor_->advance();
        return *this;
    }
    PipeIterator operator++(int)
    {
        PipeIterator before = *this;
        cursor_->advance();
        return before;
    }
    friend bool operator==(const PipeIterator& a, const PipeIterator& b) { return a.at_end() == b.at_end(); }
    friend bool operator!=(const PipeIterator& a, const PipeIterator& b) { return !(a == b); }

private:
    bool at_end() const { return cursor_ == nullptr || !cursor_->more(); }

    PipeCursor* cursor_ = nullptr;
};

// Runs the parser over [first, last) into a fresh IsfSymbols; the JSON
// library's own exceptions become "ISF: {origin}: malformed JSON: ...".
// `on_refused` runs before a refusal of the document is reported (and may
// throw an error of its own instead).
template <typename Iterator, typename OnRefused>
std::unique_ptr<IsfSymbols> parse_range(Iterator first, Iterator last, std::string_view origin, OnRefused on_refused)
{
    auto result = std::make_unique<IsfSymbols>();
    IsfReader reader(*result, origin);
    try {
        if (!json::sax_parse(first, last, &reader))
            throw_error("ISF: {}: malformed JSON", origin);
    } catch (const Error& error) {
        if (std::string_view(error.what()).rfind("lzma:", 0) == 0)
            throw_error("ISF: {}: {}", origin, error.what());
        on_refused();
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        // Anything the JSON library throws on its own.
        on_refused();
        throw_error("ISF: {}: malformed JSON: {}", origin, error.what());
    }
    reader.finish();
    log::info("ISF: {} types, {} symbols", result->types.size(), result->symbols.size());
    return result;
}

std::unique_ptr<IsfSymbols> parse_bytes(const std::uint8_t* data, std::size_t size,
                                        std::string_view origin)
{
    log::info("Parsing ISF JSON ({} bytes uncompressed)...", size);
    return parse_range(data, data + size, origin, [] {});
}

// Decodes and parses at once: the decoding runs on a worker thread while
// the parser reads, and the decoded document is never held whole. When the
// parser refuses the text, the rest of the xz data is decoded (and
// dropped) first, so that a damaged or oversized xz file is reported as
// such rather than by what its damage made of the text.
std::unique_ptr<IsfSymbols> parse_xz(const std::vector<std::uint8_t>& compressed, std::string_view origin)
{
    log::info("Parsing ISF JSON (decoded while read)...");
    XzPipe pipe(compressed.data(), compressed.size(), kMaxDocumentBytes);
    PipeCursor cursor(pipe);
    auto result = parse_range(PipeIterator(&cursor), PipeIterator(), origin, [&] {
        try {
            pipe.check_rest();
        } catch (const Error& error) {
            throw_error("ISF: {}: {}", origin, error.what());
        }
    });
    log::info("ISF JSON: {} bytes uncompressed", pipe.produced());
    return result;
}

std::vector<std::uint8_t> read_whole_uncompressed(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw_error("Cannot open {}", path);
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored))
        throw_error("Cannot open {}: not a regular file", path);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0)
        throw_error("Cannot open {}", path);
    if (static_cast<std::uint64_t>(size) > kMaxDocumentBytes)
        throw_error("ISF: {}: file is {} bytes, more than the {} bytes accepted", path,
                    static_cast<std::uint64_t>(size), kMaxDocumentBytes);
    file.seekg(0, std::ios::beg);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!bytes.empty() && !file.read(reinterpret_cast<char*>(bytes.data()), size))
        throw_error("Short read of {}", path);
    return bytes;
}

bool has_xz_magic(const std::vector<std::uint8_t>& bytes)
{
    return bytes.size() >= sizeof kXzMagic && std::memcmp(bytes.data(), kXzMagic, sizeof kXzMagic) == 0;
}

} // namespace

std::unique_ptr<IsfSymbols> IsfSymbols::load(const std::string& path)
{
    const std::string extension = std::filesystem::path(path).extension().string();
    if (extension == ".xz") {
        std::vector<std::uint8_t> compressed;
        try {
            compressed = read_xz_file(path, kMaxDocumentBytes);
        } catch (const Error& error) {
            if (std::string_view(error.what()).rfind("lzma:", 0) == 0)
                throw_error("ISF: {}: {}", path, error.what());
            throw;
        }
        return parse_xz(compressed, path);
    }
    std::vector<std::uint8_t> bytes = read_whole_uncompressed(path);
    // Any name but *.json: xz when the data says so, plain JSON otherwise.
    if (extension != ".json" && has_xz_magic(bytes)) {
        log::info("Decompressing symbols: {}", path);
        return parse_xz(bytes, path);
    }
    return parse_bytes(bytes.data(), bytes.size(), path);
}

std::unique_ptr<IsfSymbols> IsfSymbols::parse(std::string_view json_text, std::string_view origin)
{
    return parse_bytes(reinterpret_cast<const std::uint8_t*>(json_text.data()), json_text.size(),
                       origin);
}

const TypeInfo* IsfSymbols::find_type(std::string_view name) const
{
    const auto it = types.find(name);
    return it == types.end() ? nullptr : &it->second;
}

const SymbolInfo* IsfSymbols::find_symbol(std::string_view name) const
{
    const auto it = symbols.find(name);
    return it == symbols.end() ? nullptr : &it->second;
}

std::uint64_t IsfSymbols::type_size(std::string_view name) const
{
    const TypeInfo* type = find_type(name);
    if (type == nullptr)
        throw_error("ISF: unknown type '{}'", name);
    return type->size;
}

std::uint64_t IsfSymbols::field_offset(std::string_view type_name, std::string_view member) const
{
    const TypeInfo* type = find_type(type_name);
    if (type == nullptr)
        throw_error("ISF: unknown type '{}'", type_name);
    const auto it = type->fields.find(member);
    if (it == type->fields.end())
        throw_error("ISF: type '{}' has no field '{}'", type_name, member);
    return it->second.offset;
}

std::optional<std::uint64_t> IsfSymbols::field_offset_opt(std::string_view type_name,
                                                          std::string_view member) const
{
    const TypeInfo* type = find_type(type_name);
    if (type == nullptr)
        return std::nullopt;
    const auto it = type->fields.find(member);
    if (it == type->fields.end())
        return std::nullopt;
    return it->second.offset;
}

} // namespace orvik
