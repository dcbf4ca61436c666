#include "tests/support/scans_kallsyms_fixture.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>

namespace tarvelin::test {
namespace {

std::vector<std::string> make_tokens()
{
    std::vector<std::string> tokens;
    for (char c = 'a'; c <= 'z'; ++c)
        tokens.emplace_back(1, c);
    for (char c = 'A'; c < 'Z'; ++c)
        tokens.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c)
        tokens.emplace_back(1, c);
    tokens.emplace_back("_");
    tokens.emplace_back(".");
    for (const char* t : {"Tfn_", "tfn_", "Dfn_", "dfn_", "Bfn_", "bfn_", "Rfn_", "rfn_", "fn_", "percpu_", "00",
                          "10", "20", "dup"})
        tokens.emplace_back(t);
    for (int i = 0; tokens.size() < 255; ++i)
        tokens.push_back(std::string("qz") + static_cast<char>('a' + i % 26) +
                         static_cast<char>('0' + i / 26));
    // The last token is in use (the long name is made of it), and the table
    // has alignment padding after it, as the kernel's usually does.
    tokens.emplace_back("Z");
    std::size_t bytes = 0;
    for (const auto& t : tokens)
        bytes += t.size() + 1;
    if (bytes % 8 == 0)
        tokens[100] += "q";
    return tokens;
}

// Greedy longest-match encoding of `text` into token numbers.
std::vector<std::uint8_t> encode(const std::string& text, const std::vector<std::string>& tokens)
{
    std::vector<std::uint8_t> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        int best = -1;
        std::size_t best_len = 0;
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            const auto& t = tokens[k];
            if (t.size() > best_len && text.compare(pos, t.size(), t) == 0) {
                best = static_cast<int>(k);
                best_len = t.size();
            }
        }
        if (best < 0)
            throw std::logic_error("fixture text has a character without a token: " + text);
        out.push_back(static_cast<std::uint8_t>(best));
        pos += best_len;
    }
    return out;
}

class Writer {
public:
    explicit Writer(std::uint64_t pa) : pa_(pa) {}
    std::uint64_t here() const { return pa_ + bytes.size(); }
    void align8()
    {
        while (bytes.size() % 8 != 0)
            bytes.push_back(0);
    }
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void raw(const std::vector<std::uint8_t>& v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
    std::vector<std::uint8_t> bytes;

private:
    void le(std::uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::uint64_t pa_;
};

} // namespace

KallsymsFixture build_kallsyms_fixture(const KallsymsFixtureOptions& o, std::uint64_t pa)
{
    if (pa % 8 != 0)
        throw std::logic_error("kallsyms fixture must be 8-aligned");
    KallsymsFixture f;
    f.pa = pa;
    const std::size_t n = o.symbols;
    const std::uint64_t rb = o.relative_base;

    // Symbols: a few per-CPU ones, then functions and data; one long name
    // (two-byte length) and one repeated name.
    const char* types = "TtDdBbRr";
    for (std::size_t k = 0; k < n; ++k) {
        KallsymsFixture::Symbol s;
        if (o.absolute_percpu && k < 3) {
            static const std::uint64_t percpu[] = {0x0, 0x1000, 0x1fb80};
            s.type = 'A';
            s.name = "percpu_" + std::to_string(k);
            s.address = percpu[k];
        } else {
            s.type = types[k % 8];
            s.name = "fn_" + std::to_string(k);
            s.address = rb + 0x10 * k;
            if (k == 100)
                s.name = "long_" + std::string(140, 'Z');
            if (k == 201)
                s.name = "dup";
            if (k == 202)
                s.name = "dup";
        }
        f.symbols.push_back(s);
    }

    const auto tokens = make_tokens();
    std::vector<std::uint8_t> names;
    std::vector<std::uint64_t> markers;
    for (std::size_t k = 0; k < n; ++k) {
        if (k % 256 == 0)
            markers.push_back(names.size());
        const auto enc = encode(std::string(1, f.symbols[k].type) + f.symbols[k].name, tokens);
        if (enc.size() < 0x80) {
            names.push_back(static_cast<std::uint8_t>(enc.size()));
        } else {
            names.push_back(static_cast<std::uint8_t>((enc.size() & 0x7F) | 0x80));
            names.push_back(static_cast<std::uint8_t>(enc.size() >> 7));
        }
        names.insert(names.end(), enc.begin(), enc.end());
    }
    f.names_size = static_cast<std::uint32_t>(names.size());
    f.marker_count = static_cast<std::uint32_t>(markers.size());

    std::vector<std::int32_t> offsets;
    for (const auto& s : f.symbols) {
        if (o.absolute_percpu)
            offsets.push_back(s.type == 'A' ? static_cast<std::int32_t>(s.address)
                                            : static_cast<std::int32_t>(rb - s.address - 1));
        else
            offsets.push_back(static_cast<std::int32_t>(s.address - rb));
    }

    // seqs_of_names: symbol positions in name order, 3 bytes big-endian each.
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return f.symbols[a].name < f.symbols[b].name; });

    Writer w(pa);
    const auto put_offsets = [&] {
        w.align8();
        f.offsets_pa = w.here();
        for (auto v : offsets)
            w.u32(static_cast<std::uint32_t>(v));
        w.align8();
        f.relative_base_pa = w.here();
        w.u64(rb);
    };
    const auto put_seqs = [&] {
        w.align8();
        f.seqs_pa = w.here();
        for (auto seq : order) {
            w.u8(static_cast<std::uint8_t>(seq >> 16));
            w.u8(static_cast<std::uint8_t>(seq >> 8));
            w.u8(static_cast<std::uint8_t>(seq));
        }
    };

    if (!o.offsets_after_index)
        put_offsets();
    w.align8();
    f.num_syms_pa = w.here();
    w.u32(static_cast<std::uint32_t>(n));
    w.align8();
    f.names_pa = w.here();
    w.raw(names);
    w.align8();
    f.markers_pa = w.here();
    for (auto m : markers) {
        if (o.u64_markers)
            w.u64(m);
        else
            w.u32(static_cast<std::uint32_t>(m));
    }
    if (o.seqs_table && !o.offsets_after_index)
        put_seqs();
    w.align8();
    f.token_table_pa = w.here();
    std::vector<std::uint16_t> index;
    std::uint16_t at = 0;
    for (const auto& t : tokens) {
        index.push_back(at);
        for (char c : t)
            w.u8(static_cast<std::uint8_t>(c));
        w.u8(0);
        at = static_cast<std::uint16_t>(at + t.size() + 1);
    }
    w.align8();
    f.token_index_pa = w.here();
    f.token_table_size = static_cast<std::uint32_t>(f.token_index_pa - f.token_table_pa);
    for (auto v : index)
        w.u16(v);
    if (o.offsets_after_index) {
        put_offsets();
        if (o.seqs_table)
            put_seqs();
    }
    w.align8();
    f.bytes = std::move(w.bytes);
    return f;
}

} // namespace tarvelin::test
