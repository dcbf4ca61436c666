// Names from the dump cut to the width of a report's column: the process
// name of the YARA, indicator-of-compromise and security-product rows, the
// tracepoint name of tracepoints.txt. Each is shown escaped once, and the
// cut takes whole characters: never half an escape, which would read back
// as other bytes, nor half a UTF-8 character, which no reader can show.

#include "base/shown_name.hpp"
#include "base/utf8.hpp"
#include "linux/integrity/av_edr.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/search/ioc_reports.hpp"
#include "linux/search/yara_reports.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;

// Names as a dump can hold them; the first ones put an escape or a UTF-8
// letter across the column's edge.
const std::vector<std::string> kNames = {
    "aaaaaaaaaaaaa\x01\xc3\xa9xyz",                     // a letter after an escape, at the edge
    "\x1b[2J\x1b[H\r\n\x08",                            // an ESC sequence, CR, LF, BS
    "abcdefghijklmn\xff\xfe",                           // bytes that are no UTF-8, at the edge
    "abc\\x0a\\\\def",                                  // the text of an escape
    "nl\n\xe2\x80\xae" "cod.exe\xc2\x9b",               // a line feed, an override, a C1 control
    "plain",
};

// Whether `text` holds no control byte but TAB and LF, no DEL, and is UTF-8.
bool safe_to_show(const std::string& text)
{
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f)
            return false;
    }
    return orvik::is_utf8(text);
}

TEST(NamesInColumns, ACutNameShowsItsFirstCharactersEscapedOnce)
{
    struct Column {
        const char* report;
        std::size_t width;
        // The report over records holding the name `raw` as their producer
        // holds it.
        std::function<std::string(const std::string& raw)> render;
    };
    const std::vector<Column> columns = {
        {"yara.txt", 16,
         [](const std::string& raw) {
             YaraHit hit;
             hit.rule = "rule";
             hit.string = "$s";
             hit.pid = 7;
             hit.comm = orvik::shown_name(raw); // as the task list shows it
             return render_yara_results({hit}, "", "all processes", YaraCuts{});
         }},
        {"iocs.txt", 16,
         [](const std::string& raw) {
             return render_iocs_text({IocHit{"url", "http://example.invalid/x", 7, orvik::shown_name(raw)}});
         }},
        {"av_edr.txt", 16,
         [](const std::string& raw) {
             AvEdrScan scan;
             AvEdrHit hit;
             hit.vendor = "Vendor";
             hit.product = "Product";
             hit.pid = 7;
             hit.name = orvik::shown_name(raw);
             hit.evidence = orvik::shown_name(raw);
             scan.hits.push_back(hit);
             // The evidence column is not cut: the whole name, once escaped.
             const std::string text = render_av_edr(scan);
             EXPECT_NE(text.find("  " + orvik::shown_name(raw) + "\n"), std::string::npos) << text;
             return text;
         }},
        {"tracepoints.txt", 34,
         [](const std::string& raw) {
             TracepointInfo tp;
             tp.name = raw; // raw, as kallsyms give it
             tp.tp_va = 0xffffffff81000000ULL;
             TracepointHandler handler;
             handler.func_va = 0xffffffff81000100ULL;
             handler.audit.value = handler.func_va;
             tp.handlers.push_back(handler);
             return render_tracepoints(std::vector<TracepointInfo>{tp}, "");
         }},
    };
    for (const Column& column : columns)
        for (const std::string& short_name : kNames) {
            // Long enough to be cut in the widest column.
            const std::string raw = short_name + (column.width > 16 ? "0123456789abcdefghijk" + short_name : "");
            SCOPED_TRACE(std::string(column.report) + ": " + orvik::shown_name(raw));
            const std::string text = column.render(raw);
            EXPECT_TRUE(safe_to_show(text)) << text;
            const std::string cut = orvik::shown_prefix(orvik::shown_name(raw), column.width);
            // The cut name stands whole in its column, a blank after it; a
            // name escaped twice would not (its escapes' backslashes doubled).
            EXPECT_NE(text.find("  " + cut + " "), std::string::npos) << text;
        }
}

} // namespace
