// Time and memory of the BTF to ISF conversion on a real kernel.
//
//   bench_btf_to_isf [--no-kallsyms] [--runs N] [DUMP]
//
// Opens the dump (default: the corpus snapshot guest-a.raw in
// ${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/), finds the
// largest BTF blob, extracts kallsyms once (unless --no-kallsyms), closes
// the dump, then N times (default 3):
//   - converts the blob into a plain ".json" and an xz-compressed ".json.xz"
//     file in a temporary folder (whole conversion, as the program runs it);
//   - times the phases that the library's public interface exposes on their
//     own: assembling the document around the type sections
//     (build_isf_document), serialising it (serialize_isf_json), xz
//     compression (xz_compress) and writing the file (write_isf_text).
// Decoding the BTF records and building the type sections from them happen
// inside btf_to_isf and have no public entry point of their own; their time
// is the plain conversion's minus the separately timed assembly,
// serialisation and write. The document the separate phases work on is the
// plain conversion's output parsed back (untimed); its serialisation is
// checked to be byte-identical to that output.
//
// Each phase's peak memory is the process's peak resident set (VmHWM) while
// it ran, measured by setting the peak back to the current resident set
// before the phase (Linux clear_refs) after handing freed heap memory back
// to the system. The scans themselves are not timed (bench_scans does that).
#include "base/error.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/btf_to_isf.hpp"
#include "symbols/isf_writer.hpp"
#include "symbols/kallsyms.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string default_dump() { return (bench::corpus_guest_dir() / "guest-a.raw").string(); }

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        orvik::throw_error("Cannot read {}", path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PhaseFigure {
    double seconds = 0;
    bench::PhasePeak peak;
    bool derived = false; // time obtained by subtraction; no peak of its own
};

// Best time, highest peak and largest growth of every phase over the runs,
// in first-seen order.
struct SummaryRow {
    std::string name;
    double seconds = 0;
    std::int64_t peak_kib = 0;
    std::int64_t growth_kib = 0;
    bool derived = false;
};

class Summary {
public:
    void add(const std::string& name, const PhaseFigure& f)
    {
        const std::int64_t growth = f.peak.peak_kib - f.peak.start_kib;
        auto it = std::find_if(rows_.begin(), rows_.end(),
                               [&](const SummaryRow& row) { return row.name == name; });
        if (it == rows_.end()) {
            rows_.push_back({name, f.seconds, f.peak.peak_kib, growth, f.derived});
            return;
        }
        it->seconds = std::min(it->seconds, f.seconds);
        it->peak_kib = std::max(it->peak_kib, f.peak.peak_kib);
        it->growth_kib = std::max(it->growth_kib, growth);
    }
    const std::vector<SummaryRow>& rows() const { return rows_; }

private:
    std::vector<SummaryRow> rows_;
};

void print_row(const std::string& name, const PhaseFigure& f, const std::string& what)
{
    std::string line =
        f.derived ? fmt::format("  {:<44} {:8.3f} s  {:>11}  {:>12}  {}", name, f.seconds, "-", "-",
                                what)
                  : fmt::format("  {:<44} {:8.3f} s  {:7.1f} MiB  {:+8.1f} MiB  {}", name, f.seconds,
                                f.peak.peak_mib(), f.peak.growth_mib(), what);
    line.erase(line.find_last_not_of(' ') + 1);
    fmt::print("{}\n", line);
}

void print_header()
{
    fmt::print("  {:<44} {:>10}  {:>11}  {:>12}\n", "phase", "time", "peak RSS", "peak - start");
}

} // namespace

int main(int argc, char** argv)
{
    bool with_kallsyms = true;
    int runs = 3;
    std::string dump;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-kallsyms")
            with_kallsyms = false;
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "-h" || arg == "--help") {
            fmt::print("usage: bench_btf_to_isf [--no-kallsyms] [--runs N] [DUMP]\n");
            return 0;
        } else
            dump = arg;
    }
    if (dump.empty())
        dump = default_dump();

    try {
        std::vector<std::uint8_t> blob;
        orvik::linux::KallsymsResult kallsyms;
        {
            const auto layer = orvik::open_dump(dump);
            const auto blobs = orvik::linux::probe_btf_all(*layer);
            if (blobs.empty()) {
                fmt::print(stderr, "{}: no BTF blob found\n", dump);
                return 1;
            }
            blob = orvik::linux::read_btf(*layer, blobs.front());
            fmt::print("{}: BTF blob of {} bytes at PA {:#x}\n", dump, blob.size(),
                       blobs.front().pa);
            if (with_kallsyms) {
                kallsyms = orvik::linux::extract_kallsyms(*layer);
                fmt::print("kallsyms: {}\n", kallsyms.ok
                                                 ? fmt::format("{} entries", kallsyms.entries.size())
                                                 : "failed: " + kallsyms.error);
            }
        } // the dump is closed: its mapped pages leave the resident set
        const orvik::linux::KallsymsResult* symbols = kallsyms.ok ? &kallsyms : nullptr;
        bench::trim_heap();
        const bool peaks_isolated = bench::reset_peak_rss();
        fmt::print("resident set with the blob and kallsyms loaded: {:.1f} MiB\n",
                   bench::kib_to_mib(bench::current_rss_kib()));
        if (!peaks_isolated)
            fmt::print("note: the kernel refused to reset the peak resident set; every peak "
                       "below is the process's peak so far\n");

        const fs::path folder =
            fs::temp_directory_path() / fmt::format("bench-btf-to-isf-{}", ::getpid());
        const fs::path json_path = folder / "kernel.json";
        const fs::path xz_path = folder / "kernel.json.xz";
        Summary summary;
        for (int run = 1; run <= runs; ++run) {
            fmt::print("\nrun {}\n", run);
            print_header();
            const auto record = [&](const std::string& name, const PhaseFigure& f,
                                    const std::string& what) {
                print_row(name, f, what);
                summary.add(name, f);
            };

            // Whole conversions, as the program runs them.
            orvik::BtfToIsfResult result;
            PhaseFigure to_json;
            to_json.seconds = bench::measure_phase(
                [&] { result = orvik::btf_to_isf(blob, "bench", json_path, symbols); },
                to_json.peak);
            if (!result.ok) {
                fmt::print(stderr, "conversion failed: {}\n", result.error);
                fs::remove_all(folder);
                return 1;
            }
            record("btf_to_isf -> .json (whole)", to_json,
                   fmt::format("{} bytes, {} types, {} symbols", fs::file_size(json_path),
                               result.types, result.symbols));
            PhaseFigure to_xz;
            to_xz.seconds = bench::measure_phase(
                [&] { result = orvik::btf_to_isf(blob, "bench", xz_path, symbols); }, to_xz.peak);
            if (!result.ok) {
                fmt::print(stderr, "conversion failed: {}\n", result.error);
                fs::remove_all(folder);
                return 1;
            }
            record("btf_to_isf -> .json.xz (whole)", to_xz,
                   fmt::format("{} bytes", fs::file_size(xz_path)));

            // Untimed: the type sections of the plain output, parsed back.
            bench::trim_heap();
            const std::int64_t rss_empty = bench::current_rss_kib();
            orvik::IsfTypeSections sections;
            {
                nlohmann::json parsed = nlohmann::json::parse(read_text(json_path));
                sections.base_types = std::move(parsed.at("base_types"));
                sections.user_types = std::move(parsed.at("user_types"));
                sections.enums = std::move(parsed.at("enums"));
                // The symbols' types, which the document writes back onto
                // the same symbols.
                for (const auto& [name, entry] : parsed.at("symbols").items())
                    if (const auto type = entry.find("type"); type != entry.end())
                        sections.symbol_types[name] = *type;
            }

            orvik::IsfDocument document;
            PhaseFigure assemble;
            assemble.seconds = bench::measure_phase(
                [&] { document = orvik::build_isf_document(std::move(sections), "bench", symbols); },
                assemble.peak);
            bench::trim_heap();
            const std::int64_t rss_document = bench::current_rss_kib();

            std::string text;
            PhaseFigure serialise;
            serialise.seconds = bench::measure_phase(
                [&] { text = orvik::serialize_isf_json(document.json); }, serialise.peak);
            const bool identical = text == read_text(json_path);
            document.json = nlohmann::json();

            std::vector<std::uint8_t> packed;
            PhaseFigure compress;
            compress.seconds =
                bench::measure_phase([&] { packed = orvik::xz_compress(text); }, compress.peak);

            PhaseFigure write_json;
            write_json.seconds =
                bench::measure_phase([&] { orvik::write_isf_text(json_path, text); }, write_json.peak);
            PhaseFigure write_xz;
            write_xz.seconds = bench::measure_phase(
                [&] { orvik::write_file_replacing(xz_path, packed.data(), packed.size()); },
                write_xz.peak);

            PhaseFigure parse_build;
            parse_build.derived = true;
            parse_build.seconds = std::max(
                0.0, to_json.seconds - assemble.seconds - serialise.seconds - write_json.seconds);

            record("  BTF parse + type sections (derived)", parse_build,
                   "= whole .json - the three phases below");
            record("  document assembly (build_isf_document)", assemble,
                   fmt::format("{} symbols; document holds {:.1f} MiB", document.symbols,
                               bench::kib_to_mib(rss_document - rss_empty)));
            record("  serialisation (serialize_isf_json)", serialise,
                   fmt::format("{} bytes, {} the converter's .json", text.size(),
                               identical ? "identical to" : "DIFFERENT FROM"));
            record("  write .json (write_isf_text, fsync)", write_json,
                   fmt::format("{} bytes", text.size()));
            record("  xz compression (xz_compress)", compress,
                   fmt::format("{} -> {} bytes ({:.1f}%)", text.size(), packed.size(),
                               100.0 * static_cast<double>(packed.size()) /
                                   static_cast<double>(std::max<std::size_t>(1, text.size()))));
            record("  write .json.xz (write_file_replacing)", write_xz,
                   fmt::format("{} bytes", packed.size()));
            if (!identical) {
                fmt::print(stderr, "the re-serialised document differs from the converter's output\n");
                fs::remove_all(folder);
                return 1;
            }
        }
        fs::remove_all(folder);

        fmt::print("\nbest time and highest peak over {} run(s)\n", runs);
        print_header();
        for (const SummaryRow& row : summary.rows()) {
            PhaseFigure f;
            f.seconds = row.seconds;
            f.derived = row.derived;
            f.peak.peak_kib = row.peak_kib;
            f.peak.start_kib = row.peak_kib - row.growth_kib;
            print_row(row.name, f, "");
        }
        fmt::print(
            "\nBTF record decoding and building the type sections run inside btf_to_isf with no\n"
            "public entry point each: they are timed together, by subtraction, and have no peak\n"
            "of their own (the whole .json conversion's peak bounds it). The other phases are\n"
            "timed on their own on the converter's output parsed back. peak RSS: the process's\n"
            "peak resident set while the phase ran (reset before it); peak - start: its growth\n"
            "over the resident set when the phase began.\n");
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
    return 0;
}
