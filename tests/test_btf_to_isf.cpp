// BTF to ISF conversion on small hand-built BTF blobs: the header rules, the
// type descriptions and member layouts of the generated document, the
// naming rules, the plausibility gate, and hostile blobs (out-of-range ids
// and offsets, cycles, truncation, expansion bombs).

#include "base/sha256.hpp"
#include "symbols/btf_to_isf.hpp"
#include "symbols/btf_to_isf_declared.hpp"
#include "symbols/btf_format.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "tests/support/btf_builder.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/fetch_test_env.hpp"
#include "tests/support/isf_check.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace orvik::btf;
using tarvelin::test::BtfBuilder;
using tarvelin::test::MemberSpec;

void set_u32(std::vector<std::uint8_t>& blob, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        blob[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class BtfToIsfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               fmt::format("tarvelin-btfisf-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Converts into a plain JSON file and returns the result; the parsed
    // document lands in `doc_` when the conversion went through.
    orvik::BtfToIsfResult convert(const std::vector<std::uint8_t>& blob,
                                  const orvik::linux::KallsymsResult* kallsyms = nullptr,
                                  const std::string& release = "6.1.0-test")
    {
        const fs::path out = dir_ / "out.json";
        fs::remove(out);
        auto result = orvik::btf_to_isf(blob, release, out, kallsyms);
        doc_ = json();
        if (result.ok) {
            std::ifstream in(out, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            doc_ = json::parse(text.str());
        }
        return result;
    }

    const json& user(const std::string& name) const { return doc_.at("user_types").at(name); }
    const json& field(const std::string& type, const std::string& name) const
    {
        return user(type).at("fields").at(name);
    }

    fs::path dir_;
    json doc_;
};

// ---------------------------------------------------------------------------
// Header

TEST_F(BtfToIsfTest, HeaderRulesRejectInOrder)
{
    BtfBuilder b;
    b.pad_for_gate();
    const std::vector<std::uint8_t> good = b.blob();
    const std::size_t rest = good.size() - 24;

    struct Case {
        const char* what;
        std::function<std::vector<std::uint8_t>()> make;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"23 bytes", [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + 23); },
         "BTF blob too small for header"},
        {"empty", [] { return std::vector<std::uint8_t>(); }, "BTF blob too small for header"},
        {"magic", [&] { auto v = good; v[0] = 0x9E; return v; }, "bad BTF magic"},
        {"byte-swapped magic", [&] { auto v = good; v[0] = 0xEB; v[1] = 0x9F; return v; },
         "bad BTF magic"},
        {"version 2", [&] { auto v = good; v[2] = 2; return v; }, "unsupported BTF version"},
        {"hdr_len 16", [&] { auto v = good; set_u32(v, 4, 16); return v; }, "short BTF hdr"},
        {"hdr_len past blob",
         [&] { auto v = good; set_u32(v, 4, static_cast<std::uint32_t>(v.size() + 1)); return v; },
         "BTF hdr_len past blob"},
        {"strings one byte past",
         [&] {
             auto v = good;
             set_u32(v, 20, static_cast<std::uint32_t>(rest - b.type_bytes() + 1));
             return v;
         },
         "BTF sections out of bounds"},
        {"type_len past", [&] { auto v = good; set_u32(v, 12, static_cast<std::uint32_t>(rest + 1)); return v; },
         "BTF sections out of bounds"},
        {"type_off past", [&] { auto v = good; set_u32(v, 8, static_cast<std::uint32_t>(rest + 1)); return v; },
         "BTF sections out of bounds"},
        {"offset + length wrap 32 bits",
         [&] {
             auto v = good;
             set_u32(v, 8, static_cast<std::uint32_t>(rest - 8));
             set_u32(v, 12, 0xFFFFFFFFu);
             return v;
         },
         "BTF sections out of bounds"},
        {"huge str_len", [&] { auto v = good; set_u32(v, 20, 0xFFFFFFFFu); return v; },
         "BTF sections out of bounds"},
    };
    for (const auto& c : cases) {
        const auto result = convert(c.make());
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(result.types, 0u) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "out.json")) << c.what;
    }

    // A longer header is fine: the sections count from its end.
    const auto long_header = convert(b.blob(300));
    EXPECT_TRUE(long_header.ok) << long_header.error;
    // The flags byte is not looked at.
    auto flagged = good;
    flagged[3] = 0xFF;
    EXPECT_TRUE(convert(flagged).ok);
}

// ---------------------------------------------------------------------------
// Types and members in the document

TEST_F(BtfToIsfTest, BaseTypesFromIntsAndFloats)
{
    BtfBuilder b;
    b.integer("char", 1, 0x1 | 0x2);
    b.integer("_Bool", 1, 0x4);
    b.integer("unsigned int", 4, 0);
    b.integer("long int", 8, 0x1);
    b.integer("", 4, 1); // unnamed: skipped
    b.floating("double", 8);
    b.integer("unsigned int", 2, 0); // a later record of a name replaces the earlier one
    b.pad_for_gate(0);
    const auto result = convert(b.blob());
    ASSERT_TRUE(result.ok) << result.error;

    const json& base = doc_.at("base_types");
    EXPECT_EQ(base.at("char"),
              (json{{"size", 1}, {"signed", true}, {"kind", "char"}, {"endian", "little"}}));
    EXPECT_EQ(base.at("_Bool"),
              (json{{"size", 1}, {"signed", false}, {"kind", "bool"}, {"endian", "little"}}));
    EXPECT_EQ(base.at("long int"),
              (json{{"size", 8}, {"signed", true}, {"kind", "int"}, {"endian", "little"}}));
    EXPECT_EQ(base.at("unsigned int"),
              (json{{"size", 2}, {"signed", false}, {"kind", "int"}, {"endian", "little"}}));
    EXPECT_EQ(base.at("double"),
              (json{{"size", 8}, {"signed", true}, {"kind", "float"}, {"endian", "little"}}));
    EXPECT_EQ(base.at("void"),
              (json{{"size", 0}, {"signed", false}, {"kind", "void"}, {"endian", "little"}}));
    // Readers size every pointer from this entry.
    EXPECT_EQ(base.at("pointer"),
              (json{{"size", 8}, {"signed", false}, {"kind", "int"}, {"endian", "little"}}));
    EXPECT_EQ(base.size(), 7u);
}

TEST_F(BtfToIsfTest, TypeDescriptionsOfMembers)
{
    BtfBuilder b;
    const auto uint = b.integer("unsigned int", 4, 0);
    const auto chr = b.integer("char", 1, 3);
    const auto foo = b.structure("foo", 4, {{"a", uint, 0}});
    const auto cv_foo_ptr = b.ptr(b.qualifier(kConst, b.qualifier(kVolatile, foo)));
    const auto u32 = b.typedef_("u32", b.typedef_("__u32", uint));
    // Typedefs of a named struct: aliases, unless a struct has the name.
    b.typedef_("foo_t", b.qualifier(kConst, foo));
    b.typedef_("foo_tt", b.typedef_("foo", foo));
    b.structure("bar", 4, {{"b", uint, 0}});
    b.typedef_("bar", foo);
    const auto anon = b.structure("", 8, {{"x", uint, 0}});
    const auto anon_ptr = b.ptr(anon);
    const auto name = b.array(chr, 16);
    const auto grid = b.array(b.array(uint, 3), 4);
    const auto color = b.enumeration("color", 4, {{"RED", 0}});
    const auto wide = b.enum64("wide", 8, {{"BIG", 1}});
    const auto fwd_union = b.fwd("later_u", true);
    const auto fwd_struct = b.fwd("later_s", false);
    const auto proto = b.raw(0, kFuncProto, 0, false, uint);
    const auto fn_ptr = b.ptr(proto);
    const auto const_void_ptr = b.ptr(b.qualifier(kConst, 0));
    const auto restrict_tag = b.qualifier(kRestrict, b.qualifier(kTypeTag, uint));
    const auto var = b.raw(b.str("a_var"), kVar, 0, false, uint, {1});
    b.structure("holder", 128,
                {{"p", cv_foo_ptr, 0},
                 {"n", u32, 64},
                 {"anon_p", anon_ptr, 128},
                 {"name", name, 192},
                 {"grid", grid, 320},
                 {"c", color, 704},
                 {"w", wide, 768},
                 {"fu", fwd_union, 832},
                 {"fs", fwd_struct, 864},
                 {"fn", fn_ptr, 896},
                 {"vp", const_void_ptr, 960},
                 {"q", restrict_tag, 1024},
                 {"unknown_id", 99999, 1056},
                 {"void_id", 0, 1088},
                 {"var", var, 1120},
                 {"embedded", foo, 1152}});
    b.pad_for_gate();
    const auto result = convert(b.blob());
    ASSERT_TRUE(result.ok) << result.error;

    auto base = [](const char* n) { return json{{"kind", "base"}, {"name", n}}; };
    struct Expect {
        const char* member;
        std::uint64_t offset;
        json type;
    };
    const std::vector<Expect> expected = {
        {"p", 0, {{"kind", "pointer"}, {"subtype", {{"kind", "struct"}, {"name", "foo"}}}}},
        {"n", 8, base("unsigned int")},
        {"anon_p",
         16,
         {{"kind", "pointer"}, {"subtype", {{"kind", "struct"}, {"name", fmt::format("unnamed_{}", anon)}}}}},
        {"name", 24, {{"kind", "array"}, {"count", 16}, {"subtype", base("char")}}},
        {"grid",
         40,
         {{"kind", "array"},
          {"count", 4},
          {"subtype", {{"kind", "array"}, {"count", 3}, {"subtype", base("unsigned int")}}}}},
        {"c", 88, {{"kind", "enum"}, {"name", "color"}}},
        {"w", 96, {{"kind", "enum"}, {"name", "wide"}}},
        {"fu", 104, {{"kind", "union"}, {"name", "later_u"}}},
        {"fs", 108, {{"kind", "struct"}, {"name", "later_s"}}},
        {"fn", 112, {{"kind", "pointer"}, {"subtype", {{"kind", "function"}}}}},
        {"vp", 120, {{"kind", "pointer"}, {"subtype", base("void")}}},
        {"q", 128, base("unsigned int")},
        {"unknown_id", 132, {{"kind", "unknown"}}},
        {"void_id", 136, base("void")},
        {"var", 140, {{"kind", "unknown"}}},
        {"embedded", 144, {{"kind", "struct"}, {"name", "foo"}}},
    };
    const json& fields = user("holder").at("fields");
    EXPECT_EQ(fields.size(), expected.size());
    for (const auto& e : expected) {
        ASSERT_TRUE(fields.contains(e.member)) << e.member;
        EXPECT_EQ(fields[e.member]["offset"], e.offset) << e.member;
        EXPECT_EQ(fields[e.member]["type"], e.type) << e.member;
    }
    EXPECT_EQ(user("holder")["kind"], "struct");
    EXPECT_EQ(user("holder")["size"], 128);
    // The anonymous structure behind the pointer is defined under its name.
    EXPECT_EQ(user(fmt::format("unnamed_{}", anon))["fields"]["x"]["offset"], 0);
    // Typedef names of base types never appear as types of their own; those
    // of structs do, as the struct, as in an ISF made from DWARF; references
    // keep the struct's name.
    EXPECT_FALSE(doc_["user_types"].contains("u32"));
    EXPECT_FALSE(doc_["base_types"].contains("u32"));
    EXPECT_EQ(user("foo_t"), user("foo"));
    EXPECT_EQ(user("foo_tt"), user("foo"));
    EXPECT_EQ(user("bar")["fields"].begin().key(), "b");
}

TEST_F(BtfToIsfTest, AnonymousMembersAreInlinedAtAbsoluteOffsets)
{
    BtfBuilder b;
    const auto u64 = b.integer("long long unsigned int", 8, 0);
    const auto u8 = b.integer("unsigned char", 1, 0);
    // union { u64 a; u64 b; } at byte 8; inside it a struct { u8 lo; u8 hi; }
    // reached through a const qualifier, two levels deep.
    const auto inner = b.structure("", 2, {{"lo", u8, 0}, {"hi", u8, 8}});
    const auto un = b.union_("", 8, {{"a", u64, 0}, {"b", u64, 0}, {"", b.qualifier(kConst, inner), 0}});
    // A typedef of an anonymous struct is not inlined: it stays one member.
    const auto pair = b.structure("", 2, {{"p", u8, 0}});
    const auto td = b.typedef_("pair_t", pair);
    // A named member of an anonymous struct (as tty_struct's `ctrl`).
    const auto ctrl = b.structure("", 8, {{"pgrp", u64, 0}});
    b.structure("outer", 32,
                {{"first", u64, 0}, {"", un, 64}, {"", td, 128}, {"named", inner, 136}, {"ctrl", ctrl, 192}});
    b.pad_for_gate();
    const auto result = convert(b.blob());
    ASSERT_TRUE(result.ok) << result.error;

    const json& fields = user("outer").at("fields");
    EXPECT_EQ(fields["a"]["offset"], 8);
    EXPECT_EQ(fields["b"]["offset"], 8);
    EXPECT_EQ(fields["lo"]["offset"], 8);
    EXPECT_EQ(fields["hi"]["offset"], 9);
    EXPECT_EQ(fields["named"]["offset"], 17);
    EXPECT_EQ(fields["named"]["type"], (json{{"kind", "struct"}, {"name", fmt::format("unnamed_{}", inner)}}));
    // The typedef'd anonymous struct: one unnamed entry, numbered by the
    // entries present when it was added, of the type the typedef names.
    ASSERT_TRUE(fields.contains("__unnamed_5"));
    EXPECT_EQ(fields["__unnamed_5"]["offset"], 16);
    EXPECT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields["__unnamed_5"]["type"], (json{{"kind", "struct"}, {"name", "pair_t"}}));
    EXPECT_EQ(fields["ctrl"]["type"], (json{{"kind", "struct"}, {"name", fmt::format("unnamed_{}", ctrl)}}));
    // An anonymous aggregate gets an entry of its own when a typedef names
    // it, or when a member refers to it (not when it is only inlined).
    EXPECT_EQ(doc_["user_types"].size(), 104u);
    EXPECT_FALSE(doc_["user_types"].contains(fmt::format("unnamed_{}", un)));
    EXPECT_EQ(user(fmt::format("unnamed_{}", inner))["fields"]["hi"]["offset"], 1);
    EXPECT_EQ(user("pair_t")["size"], 2);

    // The loader reads the inlined members directly, and the members of a
    // named member's anonymous struct in its holder too, as it does with an
    // ISF made from DWARF (where the members inlined here come first).
    const auto isf = orvik::IsfSymbols::load((dir_ / "out.json").string());
    EXPECT_EQ(isf->field_offset("outer", "hi"), 9u);
    EXPECT_EQ(isf->field_offset("outer", "pgrp"), 24u);
    EXPECT_EQ(isf->field_offset("outer", "ctrl"), 24u);
    EXPECT_FALSE(isf->field_offset_opt("outer", "p")); // pair_t is a type with a name
    EXPECT_EQ(isf->type_size("outer"), 32u);
    EXPECT_EQ(isf->kernel_release, "6.1.0-test");
}

TEST_F(BtfToIsfTest, BitfieldsAndMemberNaming)
{
    BtfBuilder b;
    const auto uint = b.integer("unsigned int", 4, 0);
    b.structure("flags", 8,
                {{"x", uint, 0, 0},
                 {"y", uint, 21, 3},
                 {"x", uint, 24, 0},
                 {"", uint, 40, 2},
                 {"__unnamed_5", uint, 48, 0},
                 {"", uint, 56, 1}});
    b.pad_for_gate();
    const auto result = convert(b.blob());
    ASSERT_TRUE(result.ok) << result.error;

    const json& fields = user("flags").at("fields");
    EXPECT_EQ(fields["x"]["offset"], 0);
    EXPECT_EQ(fields["x"]["type"], (json{{"kind", "base"}, {"name", "unsigned int"}}));
    EXPECT_EQ(fields["y"],
              (json{{"offset", 2},
                    {"type",
                     {{"kind", "bitfield"},
                      {"bit_position", 5},
                      {"bit_length", 3},
                      {"type", {{"kind", "base"}, {"name", "unsigned int"}}}}}}));
    EXPECT_EQ(fields["x_2"]["offset"], 3);
    EXPECT_EQ(fields["__unnamed_3"]["type"]["bit_length"], 2);
    EXPECT_EQ(fields["__unnamed_3"]["type"]["bit_position"], 0);
    EXPECT_EQ(fields["__unnamed_3"]["offset"], 5);
    EXPECT_EQ(fields["__unnamed_5"]["offset"], 6);
    // The generated name clashes with a real one: "_" and the count once.
    EXPECT_EQ(fields["__unnamed_5_5"]["offset"], 7);
    EXPECT_EQ(fields.size(), 6u);
}

TEST_F(BtfToIsfTest, ClashingTypeNamesAndEnums)
{
    BtfBuilder b;
    const auto uint = b.integer("unsigned int", 4, 0);
    b.structure("foo", 4, {{"a", uint, 0}});
    b.structure("foo", 8, {{"b", uint, 32}});
    b.union_("bar", 4, {{"c", uint, 0}});
    b.structure("bar", 16, {{"d", uint, 0}});
    // An anonymous struct whose typedef's name a named struct has keeps no
    // name (and, referred to by nothing, no entry).
    b.typedef_("foo", b.structure("", 4, {{"e", uint, 0}}));
    b.enumeration("", 4, {{"A", 1}});
    b.enumeration("", 0, {{"B", 0xFFFFFFFFu}, {"B", 7}});
    b.enumeration("mode", 4, {{"M", 2}});
    b.enum64("mode", 0, {{"TOP", 1ull << 63}, {"ALL", ~0ull}, {"ONE", 1}});
    b.pad_for_gate();
    const auto result = convert(b.blob());
    ASSERT_TRUE(result.ok) << result.error;

    EXPECT_EQ(user("foo")["size"], 4);
    EXPECT_EQ(user("foo__1")["size"], 8);
    EXPECT_EQ(user("foo__1")["fields"]["b"]["offset"], 4);
    EXPECT_EQ(user("bar")["kind"], "union");
    EXPECT_EQ(user("bar__2")["kind"], "struct");
    EXPECT_EQ(doc_["user_types"].size(), 104u);

    const json& enums = doc_.at("enums");
    EXPECT_EQ(enums["anon_enum_1"], (json{{"size", 4}, {"base", "int"}, {"constants", {{"A", 1}}}}));
    EXPECT_EQ(enums["anon_enum_2"]["size"], 4);
    EXPECT_EQ(enums["anon_enum_2"]["constants"]["B"], 7); // the later value of a repeated name
    EXPECT_EQ(enums["mode"]["constants"]["M"], 2);
    EXPECT_EQ(enums["mode__3"]["size"], 8);
    EXPECT_EQ(enums["mode__3"]["constants"]["TOP"].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(enums["mode__3"]["constants"]["ALL"].get<std::int64_t>(), -1);
    EXPECT_TRUE(enums["mode__3"]["constants"]["TOP"].is_number_integer());
    EXPECT_EQ(enums.size(), 4u);
    // The enums' base is defined although the table names no "int".
    EXPECT_EQ(doc_["base_types"]["int"],
              (json{{"size", 4}, {"signed", true}, {"kind", "int"}, {"endian", "little"}}));

    BtfBuilder minus;
    minus.enumeration("neg", 4, {{"N", 0xFFFFFFFFu}});
    minus.pad_for_gate();
    ASSERT_TRUE(convert(minus.blob()).ok);
    EXPECT_EQ(doc_["enums"]["neg"]["constants"]["N"].get<std::int64_t>(), -1);
}

// Every name a description gives, anywhere in `value`, with where it is.
void collect_references(const json& value, const std::string& where,
                        std::vector<std::pair<std::string, json>>& out)
{
    if (value.is_object()) {
        if (value.contains("kind") && value.contains("name"))
            out.emplace_back(where, value);
        for (const auto& [key, inner] : value.items())
            collect_references(inner, where + "." + key, out);
    } else if (value.is_array()) {
        for (const auto& inner : value)
            collect_references(inner, where + "[]", out);
    }
}

// The document stands on its own for any ISF reader: a "pointer" base type,
// every anonymous struct, union, enum and base type that a member, array,
// pointer or symbol uses defined under a name of its own, no "?" anywhere,
// the variables the BTF describes typed; and the program reads it back.
TEST_F(BtfToIsfTest, ConvertedDocumentIsWholeForEveryReader)
{
    BtfBuilder b;
    const auto uint = b.integer("unsigned int", 4, 0);
    const auto sint = b.integer("int", 4, 1);
    const auto counter = b.structure("", 4, {{"counter", sint, 0}});
    const auto atomic = b.typedef_("atomic_like_t", counter); // typedef struct { int counter; } atomic_like_t
    const auto cell = b.union_("", 4, {{"a", uint, 0}, {"b", sint, 0}});
    const auto cells = b.array(cell, 3);
    const auto mode = b.enumeration("", 4, {{"MODE_ONE", 1}});
    const auto modes = b.array(mode, 2);
    const auto node = b.structure("", 8, {{"ref", atomic, 0}, {"m", mode, 32}});
    const auto node_ptr = b.ptr(b.qualifier(kConst, node));
    const auto raw_int = b.integer("", 2, 0);
    const auto inlined = b.union_("", 8, {{"i1", uint, 0}, {"i2", sint, 0}});
    const auto opaque = b.ptr(b.fwd("opaque_s", false));
    const auto holder = b.structure("holder", 64,
                                    {{"ref", atomic, 0},
                                     {"cells", cells, 32},
                                     {"modes", modes, 128},
                                     {"node", node_ptr, 192},
                                     {"", inlined, 256},
                                     {"raw", raw_int, 320},
                                     {"opaque", opaque, 384}});
    // Variables as pahole writes the per-CPU ones; "dup" twice with
    // different types, and "local_twice" named twice by kallsyms, cannot be
    // told apart.
    for (const auto& [name, type] : std::vector<std::pair<const char*, std::uint32_t>>{
             {"runqueues", holder}, {"pcpu_counter", atomic}, {"dup", uint}, {"dup", sint}, {"absent", uint},
             {"local_twice", uint}})
        b.raw(b.str(name), kVar, 0, false, type, {1});
    b.pad_for_gate();

    orvik::linux::KallsymsResult kallsyms;
    kallsyms.ok = true;
    kallsyms.relative_base = 0xffffffff81000000ull;
    kallsyms.entries = {{0xffffffff82000000ull, 'D', "init_task"},
                        {0x31c40, 'A', "runqueues"},
                        {0x31000, 'A', "pcpu_counter"},
                        {0x32000, 'A', "dup"},
                        {0x33000, 'd', "local_twice"}, // file-local in two units: which is the variable?
                        {0x34000, 'd', "local_twice"}};
    const auto result = convert(b.blob(), &kallsyms);
    ASSERT_TRUE(result.ok) << result.error;

    const std::string anon_counter = "atomic_like_t";
    const std::string anon_cell = fmt::format("unnamed_{}", cell);
    const std::string anon_node = fmt::format("unnamed_{}", node);
    const std::string anon_raw = fmt::format("anon_base_{}", raw_int);
    const json& types = doc_["user_types"];
    const json& fields = user("holder")["fields"];
    EXPECT_EQ(fields["ref"]["type"], (json{{"kind", "struct"}, {"name", anon_counter}}));
    EXPECT_EQ(fields["cells"]["type"]["subtype"], (json{{"kind", "union"}, {"name", anon_cell}}));
    EXPECT_EQ(fields["modes"]["type"]["subtype"], (json{{"kind", "enum"}, {"name", "anon_enum_1"}}));
    EXPECT_EQ(fields["node"]["type"]["subtype"], (json{{"kind", "struct"}, {"name", anon_node}}));
    EXPECT_EQ(fields["raw"]["type"], (json{{"kind", "base"}, {"name", anon_raw}}));
    EXPECT_EQ(fields["opaque"]["type"]["subtype"], (json{{"kind", "struct"}, {"name", "opaque_s"}}));
    EXPECT_EQ(fields["i2"]["offset"], 32); // inlined as before
    EXPECT_EQ(types[anon_counter]["fields"]["counter"]["offset"], 0);
    EXPECT_EQ(types[anon_cell]["kind"], "union");
    EXPECT_EQ(types[anon_node]["fields"]["ref"]["type"], (json{{"kind", "struct"}, {"name", anon_counter}}));
    EXPECT_EQ(doc_["base_types"][anon_raw]["size"], 2);
    EXPECT_FALSE(types.contains(fmt::format("unnamed_{}", inlined)));

    // Every reference names an entry of the document.
    std::vector<std::pair<std::string, json>> references;
    collect_references(doc_["user_types"], "user_types", references);
    collect_references(doc_["symbols"], "symbols", references);
    for (const auto& [where, ref] : references) {
        SCOPED_TRACE(where);
        const std::string kind = ref["kind"];
        const std::string name = ref["name"];
        EXPECT_NE(name, "?");
        // opaque_s: a declaration seen only behind a pointer.
        const json& section = kind == "base" ? doc_["base_types"] : kind == "enum" ? doc_["enums"] : types;
        EXPECT_TRUE(section.contains(name) || name == "opaque_s") << kind << " " << name;
    }
    for (const auto& [name, entry] : doc_["enums"].items())
        EXPECT_TRUE(doc_["base_types"].contains(entry["base"].get<std::string>())) << name;

    // Variables the BTF describes carry their type; other symbols none.
    const json& symbols = doc_["symbols"];
    EXPECT_EQ(symbols["runqueues"], (json{{"address", 0x31c40}, {"type", {{"kind", "struct"}, {"name", "holder"}}}}));
    EXPECT_EQ(symbols["pcpu_counter"]["type"], (json{{"kind", "struct"}, {"name", anon_counter}}));
    EXPECT_FALSE(symbols["dup"].contains("type"));
    EXPECT_EQ(symbols["local_twice"], (json{{"address", 0x33000}}));
    EXPECT_FALSE(symbols["init_task"].contains("type"));
    EXPECT_FALSE(symbols.contains("absent"));

    // The same blob gives the same document.
    const std::string first = doc_.dump();
    ASSERT_TRUE(convert(b.blob(), &kallsyms).ok);
    EXPECT_EQ(doc_.dump(), first);

    // The program reads its own output back: the inlined members as before,
    // and no member of a struct a typedef names (as atomic_t) lifted into
    // its holder.
    const auto isf = orvik::IsfSymbols::load((dir_ / "out.json").string());
    EXPECT_EQ(isf->field_offset("holder", "i2"), 32u);
    EXPECT_FALSE(isf->field_offset_opt("holder", "counter"));
    EXPECT_EQ(isf->field_offset(anon_counter, "counter"), 0u);
    EXPECT_EQ(isf->type_size("pointer"), 8u);
    ASSERT_NE(isf->find_symbol("runqueues"), nullptr);
    EXPECT_EQ(isf->find_symbol("runqueues")->type, "holder");
    EXPECT_EQ(isf->find_symbol("init_task")->type, "");

    const tarvelin::test::IsfCheckRun check = tarvelin::test::run_isf_check(dir_ / "out.json");
    if (!check.ran)
        GTEST_SKIP() << check.skip;
    EXPECT_TRUE(check.ok) << check.output;
}

// ---------------------------------------------------------------------------
// Declared types of well-known kernel objects, and the metadata

TEST(BtfDeclaredTypes, DeclarationsParse)
{
    using Base = orvik::DeclaredType::Base;
    using Array = orvik::DeclaredType::Array;
    struct Case {
        const char* text;
        bool ok;
        Base base = Base::Named;
        const char* name = "";
        unsigned pointers = 0;
        Array array = Array::None;
        std::uint64_t count = 0;
    };
    const std::vector<Case> cases = {
        {"struct task_struct", true, Base::Struct, "task_struct"},
        {"union  thing ", true, Base::Union, "thing"},
        {"enum mode", true, Base::Enum, "mode"},
        {"long unsigned int", true, Base::Named, "long unsigned int"},
        {"struct printk_ringbuffer *", true, Base::Struct, "printk_ringbuffer", 1},
        {"char **", true, Base::Named, "char", 2},
        {"gate_desc [256]", true, Base::Named, "gate_desc", 0, Array::Fixed, 256},
        {"struct hlist_head *[4]", true, Base::Struct, "hlist_head", 1, Array::Fixed, 4},
        {"char []", true, Base::Named, "char", 0, Array::Unsized},
        {"sys_call_ptr_t [...]", true, Base::Named, "sys_call_ptr_t", 0, Array::ToNextSymbol},
        {"", false},
        {"struct", false},
        {"struct ", false},
        {"struct two words", false},
        {"char [0]", false},
        {"char [1048577]", false},
        {"char [12x]", false},
        {"char [-1]", false},
        {"char [2][3]", false},
        {"char 3]", false},
        {"*", false},
        {"char(*)(void)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<orvik::DeclaredType> type = orvik::parse_declared_type(c.text);
        ASSERT_EQ(type.has_value(), c.ok);
        if (!type)
            continue;
        EXPECT_EQ(type->base, c.base);
        EXPECT_EQ(type->name, c.name);
        EXPECT_EQ(type->pointers, c.pointers);
        EXPECT_EQ(type->array, c.array);
        EXPECT_EQ(type->count, c.count);
    }
    // Every entry of the table is well formed, and names a symbol once.
    std::set<std::string_view> seen;
    for (const orvik::DeclaredSymbol& entry : orvik::declared_kernel_symbols()) {
        EXPECT_TRUE(orvik::parse_declared_type(entry.declaration)) << entry.symbol << ": " << entry.declaration;
        EXPECT_TRUE(seen.insert(entry.symbol).second) << entry.symbol;
    }
    for (const char* symbol : {"init_task", "modules", "prb", "idt_table", "sys_call_table", "init_net"})
        EXPECT_TRUE(seen.contains(symbol)) << symbol;
}

// A well-known object gets the type its declaration gives it when BTF
// defines that type and it fits in the space up to the next symbol; each
// one left out says why in the debug log. The metadata holds only what the
// ISF format allows.
TEST_F(BtfToIsfTest, WellKnownObjectsGetTheirDeclaredType)
{
    BtfBuilder b;
    b.integer("char", 1, 2);
    const auto sint = b.integer("int", 4, 1);
    const auto uint = b.integer("unsigned int", 4, 0);
    const auto ulong = b.integer("long unsigned int", 8, 0);
    b.typedef_("u32", uint);
    const auto list_head = b.structure("list_head", 16, {{"next", 0, 0}, {"prev", 0, 64}});
    const auto task = b.structure("task_struct", 64, {{"tasks", list_head, 0}, {"pid", sint, 128}});
    b.structure("printk_ringbuffer", 88, {{"fail", ulong, 0}});
    const auto gate = b.structure("gate_struct", 16, {{"offset_low", uint, 0}});
    b.typedef_("gate_desc", gate);
    b.typedef_("sys_call_ptr_t", b.ptr(b.raw(0, kFuncProto, 0, false, ulong)));
    b.fwd("mm_struct", false); // declared, never defined
    b.structure("idr", 24, {{"idr_next", uint, 0}});
    b.structure("idr", 32, {{"idr_next", uint, 0}}); // a second, different definition
    b.structure("hlist_head", 8, {{"first", 0, 0}});
    // A per-CPU variable BTF types itself keeps that type.
    b.raw(b.str("init_net"), kVar, 0, false, task, {1});
    b.pad_for_gate();

    constexpr std::uint64_t kBase = 0xffffffff82000000ull;
    orvik::linux::KallsymsResult kallsyms;
    kallsyms.ok = true;
    kallsyms.relative_base = 0xffffffff81000000ull;
    kallsyms.entries = {
        {0xffffffff81000000ull, 'T', "_text"},
        {0xffffffff81000000ull, 'T', "startup_64"}, // same address: not the next symbol
        {0xffffffff81000070ull, 'T', "secondary_startup_64"},
        {kBase, 'D', "init_task"},                   // 64 bytes of room
        {kBase + 0x40, 'D', "init_mm"},              // struct only declared
        {kBase + 0x100, 'D', "modules"},             // 8 bytes: too small for a list_head
        {kBase + 0x108, 'd', "prb"},
        {kBase + 0x110, 'd', "log_buf_len"},
        {kBase + 0x118, 'd', "tty_drivers"},         // held twice
        {kBase + 0x128, 'd', "tty_drivers"},
        {kBase + 0x138, 'd', "prog_idr"},            // "idr" defined twice with different sizes
        {kBase + 0x1000, 'b', "idt_table"},          // 4096 bytes: 256 gates
        {kBase + 0x2000, 'D', "sys_call_table"},     // 0xe20 bytes: 452 entries
        {kBase + 0x2e20, 'd', "next_thing"},
        {kBase + 0x2e40, 'D', "init_net"},
        {kBase + 0x3000, 'b', "kprobe_table"},       // the last symbol: nothing bounds it
    };
    const std::string log = tarvelin::test::capture_stderr(orvik::log::Debug, [&] {
        ASSERT_TRUE(convert(b.blob(), &kallsyms).ok);
    });
    const json& symbols = doc_["symbols"];
    auto type_of = [&](const char* name) { return symbols.at(name).value("type", json()); };
    const json char_array0 = {{"kind", "array"}, {"count", 0}, {"subtype", {{"kind", "base"}, {"name", "char"}}}};
    EXPECT_EQ(type_of("_text"), char_array0);
    EXPECT_EQ(type_of("init_task"), (json{{"kind", "struct"}, {"name", "task_struct"}}));
    EXPECT_EQ(type_of("prb"),
              (json{{"kind", "pointer"}, {"subtype", {{"kind", "struct"}, {"name", "printk_ringbuffer"}}}}));
    EXPECT_EQ(type_of("log_buf_len"), (json{{"kind", "base"}, {"name", "unsigned int"}}));
    EXPECT_EQ(type_of("idt_table"),
              (json{{"kind", "array"}, {"count", 256}, {"subtype", {{"kind", "struct"}, {"name", "gate_struct"}}}}));
    EXPECT_EQ(type_of("sys_call_table"),
              (json{{"kind", "array"},
                    {"count", 452},
                    {"subtype", {{"kind", "pointer"}, {"subtype", {{"kind", "function"}}}}}}));
    EXPECT_EQ(type_of("init_net"), (json{{"kind", "struct"}, {"name", "task_struct"}}));
    for (const char* untyped : {"init_mm", "modules", "tty_drivers", "prog_idr", "kprobe_table", "next_thing"})
        EXPECT_TRUE(type_of(untyped).is_null()) << untyped;
    for (const char* line : {"init_mm left untyped: BTF does not define mm_struct",
                             "modules left untyped: the type takes 16 bytes, the space before the next symbol 8",
                             "tty_drivers left untyped: the symbol table holds the name more than once",
                             "prog_idr left untyped: BTF defines idr more than once, with different sizes",
                             "kprobe_table left untyped: no symbol follows it to bound its size",
                             "init_files left untyped: the kernel has no such symbol"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // The metadata: no kind (BTF and kallsyms are none of the kinds the
    // format knows), the BTF blob's SHA-256 for the types.
    const std::vector<std::uint8_t> blob = b.blob();
    const json name_only = {{"name", "vmlinux-6.1.0-test"}};
    json types_source = name_only;
    types_source["hash_type"] = "sha256";
    types_source["hash_value"] = orvik::to_hex(orvik::sha256(blob.data(), blob.size()));
    EXPECT_EQ(doc_["metadata"],
              (json{{"format", "6.2.0"},
                    {"linux", {{"symbols", json::array({name_only})}, {"types", json::array({types_source})}}},
                    {"producer", {{"name", "orvik-btf-to-isf"}, {"version", "0.3"}}}}));

    const auto isf = orvik::IsfSymbols::load((dir_ / "out.json").string());
    EXPECT_EQ(isf->kernel_release, "6.1.0-test");
    EXPECT_EQ(isf->find_symbol("idt_table")->type, "gate_struct[256]");
    EXPECT_EQ(isf->find_symbol("prb")->type, "printk_ringbuffer*");

    const tarvelin::test::IsfCheckRun check =
        tarvelin::test::run_isf_check(dir_ / "out.json", "init_task,prb,idt_table,sys_call_table,_text");
    if (!check.ran)
        GTEST_SKIP() << check.skip;
    EXPECT_TRUE(check.ok) << check.output;
    // The checker does refuse a symbol without a type.
    EXPECT_FALSE(tarvelin::test::run_isf_check(dir_ / "out.json", "modules").ok);
}

// Declarations resolved against a crafted table: typedef cycles, arrays
// whose size overflows 64 bits, a declared type whose records reach past
// the table, and symbols at the ends of the address space leave the
// symbols untyped, with no crash and nothing unbounded.
TEST_F(BtfToIsfTest, DeclaredTypesOfHostileTablesStayBounded)
{
    BtfBuilder b;
    const auto sint = b.integer("int", 4, 1);
    // typedef gate_desc -> typedef gate_desc: a cycle through the next id.
    const auto loop = b.next_id();
    b.typedef_("gate_desc", loop + 1);
    b.typedef_("gate_desc", loop);
    // sys_call_ptr_t: int[2^32-1][2^32-1][2^32-1], more than 2^64 bytes.
    const auto huge = b.array(b.array(b.array(sint, 0xffffffffu), 0xffffffffu), 0xffffffffu);
    b.typedef_("sys_call_ptr_t", huge);
    // u32 -> an id past the table; list_head only declared.
    b.typedef_("u32", 0x7fffffff);
    b.fwd("list_head", false);
    b.structure("task_struct", 0xffffffffu, {{"pid", sint, 0}});
    b.pad_for_gate();

    orvik::linux::KallsymsResult kallsyms;
    kallsyms.ok = true;
    kallsyms.relative_base = 0xffffffff81000000ull;
    kallsyms.entries = {
        {0, 'A', "cap_last_cap"},
        {0x10, 'd', "idt_table"},
        {0x20, 'D', "sys_call_table"},
        {0x30, 'd', "log_buf_len"},
        {0x40, 'D', "modules"},
        {0xfffffffffffff000ull, 'D', "init_task"}, // 4 KiB below the top: a 4 GiB struct does not fit
        {0xffffffffffffffffull, 'D', "prb"},
    };
    const std::string log = tarvelin::test::capture_stderr(orvik::log::Debug, [&] {
        ASSERT_TRUE(convert(b.blob(), &kallsyms).ok);
    });
    for (const char* name : {"idt_table", "sys_call_table", "log_buf_len", "modules", "init_task", "prb"})
        EXPECT_FALSE(doc_["symbols"].at(name).contains("type")) << name;
    EXPECT_EQ(doc_["symbols"]["cap_last_cap"]["type"], (json{{"kind", "base"}, {"name", "int"}}));
    EXPECT_NE(log.find("sys_call_table left untyped: BTF does not define sys_call_ptr_t"), std::string::npos) << log;
    EXPECT_NE(log.find("init_task left untyped: the type takes 4294967295 bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("prb left untyped: BTF does not define printk_ringbuffer"), std::string::npos) << log;
}

// A file converted before anonymous types had names of their own (no
// "pointer" entry, references to "?") is read as it always was.
TEST_F(BtfToIsfTest, DocumentsConvertedBeforeStillLoad)
{
    const std::string old_document = R"({"base_types":{"unsigned int":{"endian":"little","kind":"int","signed":false,"size":4},)"
                                     R"("void":{"endian":"little","kind":"void","signed":false,"size":0}},"enums":{},)"
                                     R"("metadata":{"format":"6.2.0","linux":{"symbols":[{"hash_type":"none","hash_value":"",)"
                                     R"("kind":"btf","name":"vmlinux-6.1.0-old"}],"types":[{"hash_type":"none","hash_value":"",)"
                                     R"("kind":"btf","name":"vmlinux-6.1.0-old"}]},"producer":{"name":"orvik-btf-to-isf","version":"0.1"}},)"
                                     R"("symbols":{"init_task":{"address":18446744071603273728}},)"
                                     R"("user_types":{"holder":{"fields":{"a":{"offset":0,"type":{"kind":"base","name":"unsigned int"}},)"
                                     R"("p":{"offset":8,"type":{"kind":"pointer","subtype":{"kind":"struct","name":"?"}}},)"
                                     R"("s":{"offset":16,"type":{"kind":"struct","name":"?"}}},"kind":"struct","size":24}}})";
    const auto isf = orvik::IsfSymbols::parse(old_document, "old.json");
    EXPECT_EQ(isf->kernel_release, "6.1.0-old");
    EXPECT_EQ(isf->field_offset("holder", "s"), 16u);
    EXPECT_EQ(isf->find_type("holder")->fields.at("p").type, "?*");
    EXPECT_EQ(isf->find_type("pointer"), nullptr);
    EXPECT_EQ(isf->find_symbol("init_task")->address, 18446744071603273728ull);
}

// ---------------------------------------------------------------------------
// Plausibility gate and result fields

TEST_F(BtfToIsfTest, GateNeedsFiveBaseTypesAndHundredUserTypes)
{
    struct Case {
        std::size_t ints, structs;
        bool ok;
        const char* error;
    };
    const std::vector<Case> cases = {
        {4, 100, true, ""}, // 4 INTs + void = 5 base types
        {3, 100, false,
         "BTF parse looks degenerate: 4 base_types, 100 user_types (expected 20+/10000+ for a "
         "real kernel BTF)"},
        {5, 99, false,
         "BTF parse looks degenerate: 6 base_types, 99 user_types (expected 20+/10000+ for a "
         "real kernel BTF)"},
        {0, 0, false,
         "BTF parse looks degenerate: 1 base_types, 0 user_types (expected 20+/10000+ for a "
         "real kernel BTF)"},
    };
    for (const auto& c : cases) {
        BtfBuilder b;
        b.pad_for_gate(c.ints, c.structs);
        const auto result = convert(b.blob());
        EXPECT_EQ(result.ok, c.ok) << c.ints << "/" << c.structs;
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(fs::exists(dir_ / "out.json"), c.ok);
        if (c.ok) {
            EXPECT_EQ(result.types, 1 + c.ints + c.structs);
            EXPECT_EQ(result.path, dir_ / "out.json");
            EXPECT_EQ(result.symbols, 0u);
            EXPECT_GT(result.string_bytes, 0u);
            EXPECT_EQ(doc_["symbols"], json::object());
        }
    }
}

TEST_F(BtfToIsfTest, XzOutputInNewFolderReplacesEarlierFile)
{
    BtfBuilder b;
    b.pad_for_gate();
    const fs::path out = dir_ / "a" / "b" / "6.1.0-test.json.xz";
    const auto first = orvik::btf_to_isf(b.blob(), "6.1.0-test", out, nullptr);
    ASSERT_TRUE(first.ok) << first.error;
    auto isf = orvik::IsfSymbols::load(out.string());
    EXPECT_EQ(isf->kernel_release, "6.1.0-test");
    EXPECT_NE(isf->find_type("pad_struct_99"), nullptr);

    BtfBuilder more;
    more.pad_for_gate(5, 120);
    ASSERT_TRUE(orvik::btf_to_isf(more.blob(), "6.1.0-other", out, nullptr).ok);
    isf = orvik::IsfSymbols::load(out.string());
    EXPECT_EQ(isf->kernel_release, "6.1.0-other");
    EXPECT_NE(isf->find_type("pad_struct_119"), nullptr);
    // Nothing but the output is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()),
              1);

    // A blob that fails leaves the earlier file as it was.
    const auto before = fs::file_size(out);
    EXPECT_FALSE(orvik::btf_to_isf({0x9F, 0xEB}, "x", out, nullptr).ok);
    EXPECT_EQ(fs::file_size(out), before);
}

TEST_F(BtfToIsfTest, SymbolsComeFromKallsymsWhenGiven)
{
    BtfBuilder b;
    b.pad_for_gate();
    orvik::linux::KallsymsResult kallsyms;
    kallsyms.ok = true;
    kallsyms.relative_base = 0xffffffff81000000ull;
    kallsyms.entries = {{0xffffffff81000000ull, 'T', "_text"},
                        {0xffffffff82000000ull, 'D', "init_task"},
                        {0xffffffff83000000ull, 'd', "init_task"},
                        {0x31c40, 'A', "runqueues"},
                        {0x1, 't', "bad-name"}};
    auto result = convert(b.blob(), &kallsyms);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.symbols, 3u);
    EXPECT_EQ(doc_["symbols"],
              (json{{"_text", {{"address", 0xffffffff81000000ull}}},
                    {"init_task", {{"address", 0xffffffff82000000ull}}},
                    {"runqueues", {{"address", 0x31c40}}}}));

    kallsyms.ok = false;
    result = convert(b.blob(), &kallsyms);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.symbols, 0u);
    EXPECT_EQ(doc_["symbols"], json::object());
}

// ---------------------------------------------------------------------------
// Hostile and damaged blobs

TEST_F(BtfToIsfTest, TruncatedTypeSectionKeepsEarlierRecords)
{
    BtfBuilder b;
    b.pad_for_gate();
    const auto uint = b.integer("unsigned int", 4, 0);
    b.structure("whole", 8, {{"a", uint, 0}, {"b", uint, 32}});
    const std::size_t cut_at = b.type_bytes() + 12 + 12 + 6; // in the second member
    b.structure("cut", 8, {{"a", uint, 0}, {"b", uint, 32}});
    auto blob = b.blob();
    set_u32(blob, 12, static_cast<std::uint32_t>(cut_at));
    const auto result = convert(blob);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(doc_["user_types"].contains("whole"));
    EXPECT_FALSE(doc_["user_types"].contains("cut"));
    EXPECT_EQ(result.types, 1 + 105 + 1 + 1u);
}

TEST_F(BtfToIsfTest, HostileTablesStayBounded)
{
    struct Case {
        const char* what;
        std::function<void(BtfBuilder&)> add;
        std::function<void(const orvik::BtfToIsfResult&, const json&)> check;
    };
    auto field_type = [](const json& doc, const char* type, const char* member) {
        return doc.at("user_types").at(type).at("fields").at(member).at("type");
    };
    const json void_type = {{"kind", "base"}, {"name", "void"}};

    const std::vector<Case> cases = {
        {"typedef naming itself",
         [](BtfBuilder& b) {
             const auto self = b.typedef_("loop_t", b.next_id());
             b.structure("uses_loop", 4, {{"l", self, 0}});
         },
         [&](const orvik::BtfToIsfResult& r, const json& doc) {
             ASSERT_TRUE(r.ok) << r.error;
             EXPECT_EQ(field_type(doc, "uses_loop", "l"), void_type);
         }},
        {"const qualifiers in a cycle",
         [](BtfBuilder& b) {
             const auto first = b.next_id();
             b.qualifier(kConst, first + 1);
             b.qualifier(kVolatile, first);
             b.structure("uses_cycle", 4, {{"q", first, 0}, {"", first + 1, 32}});
         },
         [&](const orvik::BtfToIsfResult& r, const json& doc) {
             ASSERT_TRUE(r.ok) << r.error;
             EXPECT_EQ(field_type(doc, "uses_cycle", "q"), void_type);
             EXPECT_EQ(doc["user_types"]["uses_cycle"]["fields"].size(), 2u);
         }},
        {"pointer chain longer than the description depth",
         [](BtfBuilder& b) {
             std::uint32_t id = b.integer("deep_int", 4, 0);
             for (int i = 0; i < 1000; ++i)
                 id = b.ptr(id);
             b.structure("deep", 8, {{"p", id, 0}});
         },
         [&](const orvik::BtfToIsfResult& r, const json& doc) {
             ASSERT_TRUE(r.ok) << r.error;
             json t = field_type(doc, "deep", "p");
             int levels = 0;
             while (t["kind"] == "pointer") {
                 t = json(t["subtype"]);
                 ++levels;
             }
             EXPECT_EQ(levels, 33);
             EXPECT_EQ(t, void_type);
         }},
        {"anonymous struct holding itself",
         [](BtfBuilder& b) {
             const auto uint = b.integer("self_int", 4, 0);
             const auto self = b.next_id();
             b.structure("", 8, {{"v", uint, 0}, {"", self, 32}});
             b.structure("recursive", 8, {{"", self, 0}});
         },
         [&](const orvik::BtfToIsfResult& r, const json& doc) {
             ASSERT_TRUE(r.ok) << r.error;
             const json& fields = doc["user_types"]["recursive"]["fields"];
             // eight levels of inlining, each adding "v" (renamed after the first)
             EXPECT_EQ(fields["v"]["offset"], 0);
             EXPECT_EQ(fields["v_1"]["offset"], 4);
             EXPECT_EQ(fields.size(), 8u);
         }},
        {"ids and string offsets past the tables",
         [](BtfBuilder& b) {
             const auto uint = b.integer("oob_int", 4, 0);
             b.raw(0x7FFFFFF0u, kStruct, 1, false, 4, {0x7FFFFFF0u, uint, 0}); // nameless
             const auto bad_array = b.raw(0, kArray, 0, false, 0, {0xFFFFFFFFu, 0, 2});
             b.raw(b.str("oob"), kStruct, 3, false, 12,
                   {0xFFFFFF00u, uint, 0, b.str("arr"), bad_array, 32, b.str("ptr"), 0, 64});
             b.raw(0, kPtr, 0, false, 0xFFFFFFFFu);
             b.raw(b.str("tail"), kStruct, 1, false, 4, {b.str("p"), bad_array + 2, 0});
         },
         [&](const orvik::BtfToIsfResult& r, const json& doc) {
             ASSERT_TRUE(r.ok) << r.error;
             const json& fields = doc["user_types"]["oob"]["fields"];
             EXPECT_EQ(fields["__unnamed_0"]["offset"], 0);
             EXPECT_EQ(fields["arr"]["type"],
                       (json{{"kind", "array"}, {"count", 2}, {"subtype", {{"kind", "unknown"}}}}));
             EXPECT_EQ(field_type(doc, "tail", "p"),
                       (json{{"kind", "pointer"}, {"subtype", {{"kind", "unknown"}}}}));
         }},
        {"kinds beyond the known ones carry no data",
         [](BtfBuilder& b) {
             const auto first = b.raw(b.str("k20"), 20, 5, true, 1);
             for (std::uint32_t kind = 21; kind < 32; ++kind)
                 b.raw(0, kind, 0xFFFF, false, 0xFFFFFFFFu);
             b.structure("odd", 4, {{"k", first, 0}});
         },
         [&](const orvik::BtfToIsfResult& r, const json& doc) {
             ASSERT_TRUE(r.ok) << r.error;
             EXPECT_EQ(field_type(doc, "odd", "k"), (json{{"kind", "unknown"}}));
         }},
        {"skipped records jumping past the section end",
         [](BtfBuilder& b) {
             b.raw(0, kFuncProto, 0xFFFF, false, 0);
             b.structure("never_seen", 4, {});
         },
         [&](const orvik::BtfToIsfResult& r, const json& doc) {
             ASSERT_TRUE(r.ok) << r.error;
             EXPECT_FALSE(doc["user_types"].contains("never_seen"));
         }},
        {"members counted past the section end",
         [](BtfBuilder& b) { b.raw(b.str("too_long"), kStruct, 0xFFFF, false, 4, {0, 1, 0}); },
         [&](const orvik::BtfToIsfResult& r, const json& doc) {
             ASSERT_TRUE(r.ok) << r.error;
             EXPECT_FALSE(doc["user_types"].contains("too_long"));
         }},
        {"anonymous aggregates inlined into each other explode",
         [](BtfBuilder& b) {
             // An anonymous struct of 2000 unnamed members of its own type:
             // 2000^9 entries if nothing stops it.
             const auto self = b.integer("bomb_int", 4, 0) + 1; // the next record
             std::vector<MemberSpec> members(2000, MemberSpec{"", self, 0, 0});
             members[0] = {"v", self - 1, 0, 0};
             b.structure("", 4, members);
             b.structure("bomb", 4, {{"", self, 0}});
         },
         [&](const orvik::BtfToIsfResult& r, const json&) {
             EXPECT_FALSE(r.ok);
             EXPECT_NE(r.error.find("corrupt or crafted"), std::string::npos) << r.error;
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BtfBuilder b;
        b.pad_for_gate();
        c.add(b);
        const auto result = convert(b.blob());
        c.check(result, doc_);
    }
}

// The caps count the work and memory actually spent: one structure whose
// members each expand into a long description chain is refused on its own
// account, and many structures each below that are refused on the whole
// document's; both long before the document grows large.
TEST_F(BtfToIsfTest, DocumentCapsCountNodesPerTypeAndInTotal)
{
    struct Case {
        const char* what;
        std::size_t structures;
        std::size_t members;
        const char* message;
    };
    for (const Case& c : {Case{"one wide structure", 1, 4000, "BTF type \"wide_0\" expands into more than"},
                          Case{"many structures", 60, 1000, "ISF document nodes — corrupt or crafted blob"}}) {
        SCOPED_TRACE(c.what);
        BtfBuilder b;
        b.pad_for_gate();
        // A pointer chain 40 deep: each member's description is cut at depth
        // 33, about 100 nodes.
        std::uint32_t chain = b.integer("deep_int", 4, 0);
        for (int i = 0; i < 40; ++i)
            chain = b.ptr(chain);
        for (std::size_t k = 0; k < c.structures; ++k) {
            std::vector<MemberSpec> members;
            for (std::size_t i = 0; i < c.members; ++i)
                members.push_back({fmt::format("m{}", i), chain, static_cast<std::uint32_t>(64 * i), 0});
            b.structure(fmt::format("wide_{}", k), 8, members);
        }
        const auto result = convert(b.blob());
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    }
}

// The crafted blob of the hostile inputs (when the shared folder is beside
// the project) is refused, not converted for minutes.
TEST_F(BtfToIsfTest, HostileFlattenBlowupIsRefused)
{
    const std::filesystem::path path = tarvelin::test::hostile_dir() / "btf-flatten-blowup.bin";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "hostile inputs not available: " << path;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto result = convert(blob);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("corrupt or crafted"), std::string::npos) << result.error;
}

TEST_F(BtfToIsfTest, UnterminatedOverlongNameIsRejected)
{
    BtfBuilder b;
    b.pad_for_gate();
    b.structure("victim", 4, {}); // the last record: 12 bytes, name_off first
    auto blob = b.blob();
    const std::size_t strings_at = 24 + b.type_bytes();
    const auto old_len = static_cast<std::uint32_t>(blob.size() - strings_at);
    // The string section ends in 5000 bytes without a NUL.
    blob.insert(blob.end(), 5000, 'A');
    set_u32(blob, 20, old_len + 5000);
    const std::size_t victim_name = strings_at - 12;

    set_u32(blob, victim_name, old_len);
    const auto result = convert(blob);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("longer than"), std::string::npos) << result.error;

    // A short name running to the section's end without a NUL is fine.
    set_u32(blob, victim_name, old_len + 5000 - 10);
    const auto short_tail = convert(blob);
    ASSERT_TRUE(short_tail.ok) << short_tail.error;
    EXPECT_TRUE(doc_["user_types"].contains("AAAAAAAAAA"));
}

TEST_F(BtfToIsfTest, InvalidUtf8NameIsReportedNotWritten)
{
    BtfBuilder b;
    b.pad_for_gate();
    const auto uint = b.integer("unsigned int", 4, 0);
    b.structure("bad\xff\xfename", 4, {{"a", uint, 0}});
    const auto result = convert(b.blob());
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("UTF-8"), std::string::npos) << result.error;
    EXPECT_FALSE(fs::exists(dir_ / "out.json"));
}

} // namespace
