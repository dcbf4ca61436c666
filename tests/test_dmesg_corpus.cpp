// The kernel log of the corpus guest against the log the guest itself read
// from /dev/kmsg just before the dump, in every dump format.

#include "linux/system/dmesg.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "tests/support/corpus.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tarvelin::test;

struct KmsgRecord {
    unsigned prio = 0;
    std::uint64_t usec = 0;
    std::string text; // raw bytes, /dev/kmsg's \xNN escapes undone
};

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// truth/kmsg.txt: "prio,seq,usec,flags;text" per record; lines beginning
// with a blank continue the record with its device properties.
std::vector<KmsgRecord> read_kmsg(const std::filesystem::path& path)
{
    std::vector<KmsgRecord> records;
    for (const std::string& line : read_lines(path)) {
        if (line.empty() || line[0] == ' ')
            continue;
        const auto semi = line.find(';');
        if (semi == std::string::npos)
            continue;
        KmsgRecord r;
        std::istringstream head(line.substr(0, semi));
        std::string field;
        std::getline(head, field, ',');
        r.prio = static_cast<unsigned>(std::stoul(field));
        std::getline(head, field, ','); // seq
        std::getline(head, field, ',');
        r.usec = std::stoull(field);
        const std::string escaped = line.substr(semi + 1);
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] == 'x' &&
                hex_digit(escaped[i + 2]) >= 0 && hex_digit(escaped[i + 3]) >= 0) {
                r.text.push_back(static_cast<char>(hex_digit(escaped[i + 2]) * 16 + hex_digit(escaped[i + 3])));
                i += 3;
            } else {
                r.text.push_back(escaped[i]);
            }
        }
        records.push_back(std::move(r));
    }
    return records;
}

// The line a record should give: its whole text on one line, carriage
// returns dropped, a backslash doubled, bytes outside tab and 0x20-0x7e
// (line feeds included) shown as \xNN.
std::string expected_line(const KmsgRecord& r)
{
    std::string text;
    for (const char ch : r.text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r')
            continue;
        if (c == '\\')
            text += "\\\\";
        else if (c == '\t' || (c >= 0x20 && c <= 0x7e))
            text.push_back(ch);
        else
            text += fmt::format("\\x{:02x}", c);
    }
    return fmt::format("[{:>5}.{:06}] <{}>{}", r.usec / 1000000, r.usec % 1000000, r.prio & 7, text);
}

std::vector<std::string> split_lines(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::string> lines;
    std::string current;
    for (const auto b : bytes) {
        if (b == '\n') {
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(b));
        }
    }
    EXPECT_TRUE(current.empty()) << "the text must end with a line feed";
    return lines;
}

class DmesgCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (corpus_dir())
            isf_ = orvik::IsfSymbols::load(corpus_isf().string());
    }
    static void TearDownTestSuite() { isf_.reset(); }

    // An Engine over one dump, made from its parts; it borrows the suite's
    // ISF until give_back().
    static std::unique_ptr<orvik::Engine> engine_for(const std::filesystem::path& dump)
    {
        auto engine = std::make_unique<orvik::Engine>();
        engine->layer = orvik::open_dump(dump.string());
        engine->kernel = orvik::linux::resolve_kernel(*engine->layer, *isf_);
        engine->kernel_page_table = std::make_unique<orvik::x86_64::PageTable>(
            orvik::x86_64::PageTable{engine->layer.get(), engine->kernel.dtb_pa});
        engine->symbols = std::move(isf_);
        return engine;
    }
    static void give_back(orvik::Engine& engine) { isf_ = std::move(engine.symbols); }

    static std::unique_ptr<orvik::IsfSymbols> isf_;
};
std::unique_ptr<orvik::IsfSymbols> DmesgCorpus::isf_;

TEST_F(DmesgCorpus, EveryFormatGivesTheGuestsKernelLog)
{
    TARVELIN_REQUIRE_CORPUS();
    ASSERT_TRUE(isf_);
    const auto truth = read_kmsg(*corpus_dir() / "truth" / "kmsg.txt");
    ASSERT_GT(truth.size(), 100u);
    std::vector<std::string> expected;
    std::size_t several_lines = 0;
    for (const auto& r : truth) {
        expected.push_back(expected_line(r));
        several_lines += r.text.find('\n') != std::string::npos;
    }
    // Records of several lines are compared whole like the others.
    std::cout << "[          ] " << several_lines << " of " << truth.size() << " records hold line feeds\n";

    std::vector<std::uint8_t> first_output;
    for (const auto& dump : corpus_dumps()) {
        SCOPED_TRACE(dump.filename().string());
        auto engine = engine_for(dump);
        const auto text = orvik::linux::format_dmesg(*engine);
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        give_back(*engine);
        ASSERT_FALSE(bytes.empty());
        ASSERT_NE(bytes.front(), ';') << std::string(bytes.begin(), bytes.end());

        if (first_output.empty()) {
            first_output = bytes;
            const auto lines = split_lines(bytes);
            // The guest read its log just before the dump: every record it
            // saw is there, in order, and later ones may follow.
            const auto start = std::find(lines.begin(), lines.end(), expected.front());
            ASSERT_NE(start, lines.end()) << "first record missing: " << expected.front();
            const auto offset = static_cast<std::size_t>(start - lines.begin());
            ASSERT_GE(lines.size() - offset, expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(lines[offset + i], expected[i]) << "record " << i;
            for (std::size_t i = offset + expected.size(); i < lines.size(); ++i)
                EXPECT_EQ(lines[i].rfind("[", 0), 0u) << lines[i];
        } else {
            EXPECT_EQ(bytes, first_output) << "formats disagree";
        }
    }
}

TEST_F(DmesgCorpus, UserFacilityMarkersKeepTheirLevels)
{
    TARVELIN_REQUIRE_CORPUS();
    ASSERT_TRUE(isf_);
    const auto truth = read_kmsg(*corpus_dir() / "truth" / "kmsg.txt");
    auto engine = engine_for(corpus_dumps().front());
    const auto text = orvik::linux::format_dmesg(*engine);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    give_back(*engine);
    const auto lines = split_lines(bytes);

    for (const char* marker : {"TARVELIN-KMSG-MARKER-1", "TARVELIN-KMSG-MARKER-2"}) {
        SCOPED_TRACE(marker);
        const auto rec = std::find_if(truth.begin(), truth.end(), [&](const KmsgRecord& r) {
            return r.text.find(marker) != std::string::npos;
        });
        ASSERT_NE(rec, truth.end());
        EXPECT_EQ(rec->prio >> 3, 1u) << "a record of facility user";
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(marker) != std::string::npos;
        });
        ASSERT_NE(line, lines.end());
        EXPECT_EQ(*line, expected_line(*rec));
        EXPECT_NE(line->find(fmt::format("] <{}>tarvelin: ", rec->prio & 7)), std::string::npos) << *line;
    }
}

} // namespace
