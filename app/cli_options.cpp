#include "app/cli_options.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <limits>

namespace orvik::cli {

namespace {

bool starts_with_dash(const std::string& s) { return !s.empty() && s[0] == '-'; }

// Bit of one forensic category name; 0 for an unknown one.
std::uint32_t category_bit(std::string_view piece)
{
    if (piece == "system-info" || piece == "sysinfo")
        return 2;
    if (piece == "threat-hunt" || piece == "vavuvero")
        return 4;
    if (piece == "per-process" || piece == "procs")
        return 8;
    if (piece == "yara")
        return 16;
    return 0;
}

// The bits named by a comma list; unknown pieces (the empty one included)
// warn and are skipped, a trailing comma adds nothing.
std::uint32_t category_bits(const std::string& list)
{
    std::uint32_t bits = 0;
    if (list.empty())
        return 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const bool last = comma == std::string::npos;
        const std::string_view piece =
            std::string_view(list).substr(start, last ? std::string::npos : comma - start);
        if (last && piece.empty())
            break;
        if (const std::uint32_t bit = category_bit(piece))
            bits |= bit;
        else
            log::warn("--forensic: unknown category '{}' (valid: system-info, threat-hunt, "
                      "per-process, yara)",
                      piece);
        if (last)
            break;
        start = comma + 1;
    }
    return bits;
}

} // namespace

std::optional<std::uint64_t> parse_number_value(std::string_view text)
{
    std::string s(text);
    std::uint64_t multiplier = 1;
    if (!s.empty()) {
        switch (s.back()) {
        case 'K': case 'k': multiplier = 1ULL << 10; break;
        case 'M': case 'm': multiplier = 1ULL << 20; break;
        case 'G': case 'g': multiplier = 1ULL << 30; break;
        case 'T': case 't': multiplier = 1ULL << 40; break;
        default: break;
        }
        if (multiplier != 1)
            s.pop_back();
    }
    s.erase(0, std::min(s.find_first_not_of(" \t\n\v\f\r"), s.size()));
    unsigned base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.erase(0, 2);
    }
    // Leading blanks were skipped; the rest must be digits of the base: no
    // sign, nothing after the number ("-1" is no 2^64-1 and "10x" no 10).
    if (s.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    if (value > std::numeric_limits<std::uint64_t>::max() / multiplier)
        return std::nullopt;
    return value * multiplier;
}

namespace {

// What one step of the parser made of the argument at the cursor.
enum class Step {
    NotMine, // another step may take it
    Taken,   // consumed (with its value, the cursor moved past it)
    Missing, // an option or command word without its value: "Unknown arg"
};

// The cursor over the arguments.
struct ArgCursor {
    const std::vector<std::string>& args;
    std::size_t i = 0;
    const std::string& current() const { return args[i]; }
    bool has_next() const { return i + 1 < args.size(); }
    const std::string& take_next() { return args[++i]; }
};

// -v, -vv, -q: set the log level at once.
Step parse_log_flag(const std::string& a)
{
    if (a == "-v" || a == "--verbose")
        log::set_level(log::Debug);
    else if (a == "-vv")
        log::set_level(log::Trace);
    else if (a == "-q" || a == "--quiet")
        log::set_level(log::Error);
    else
        return Step::NotMine;
    return Step::Taken;
}

// Options that take a path or word; the value is the next argument whatever it is.
Step parse_value_option(ArgCursor& c, Settings& s)
{
    const std::string& a = c.current();
    std::string* path_value = nullptr;
    if (a == "--dump")
        path_value = &s.dump;
    else if (a == "--symbols")
        path_value = &s.symbols;
    else if (a == "--vmlinux")
        path_value = &s.vmlinux;
    else if (a == "--symbol-cache" || a == "--symbols-cache")
        path_value = &s.symbol_cache;
    else if (a == "--forensic-include")
        path_value = &s.forensic_include;
    else if (a == "--forensic-exclude")
        path_value = &s.forensic_exclude;
    if (path_value != nullptr) {
        if (!c.has_next())
            return Step::Missing;
        *path_value = c.take_next();
        if (a == "--forensic-include" || a == "--forensic-exclude")
            s.forensic = true;
        return Step::Taken;
    }
    if (a == "--yara-rules") {
        if (!c.has_next())
            return Step::Missing;
        s.yara_rules.push_back(c.take_next());
        return Step::Taken;
    }
    return Step::NotMine;
}

// Options that take a number; an invalid number is a usage error.
Step parse_number_option(ArgCursor& c, Settings& s, std::string& error)
{
    const std::string& a = c.current();
    if (a != "--warm-jobs" && a != "--offset" && a != "--length")
        return Step::NotMine;
    if (!c.has_next())
        return Step::Missing;
    const std::string& value = c.take_next();
    std::optional<std::uint64_t> n = parse_number_value(value);
    if (n && a == "--warm-jobs" && *n > std::numeric_limits<std::uint32_t>::max())
        n.reset();
    if (!n) {
        error = "Invalid number for " + a + ": '" + value + "'\n\n";
        return Step::Taken;
    }
    if (a == "--warm-jobs")
        s.warm_jobs = static_cast<std::uint32_t>(*n);
    else if (a == "--offset")
        s.offset = *n;
    else
        s.length = *n;
    return Step::Taken;
}

// Switches without a value, and "--forensic=" with its mode; a mode that is
// none of the documented ones is a usage error.
Step parse_switch(const std::string& a, Settings& s, std::string& error)
{
    if (a == "--auto-fetch")
        s.auto_fetch = true;
    else if (a == "--no-http-cache")
        s.no_http_cache = true;
    else if (a == "--forensic")
        s.forensic = true;
    else if (a.rfind("--forensic=", 0) == 0) {
        const std::string mode = a.substr(11);
        if (mode != "quick" && mode != "smart" && mode != "full") {
            error = "Invalid value for --forensic: '" + mode + "' (valid: quick, smart, full)\n\n";
            return Step::Taken;
        }
        s.forensic = true;
        s.forensic_mode = mode;
    } else if (a == "--precompute")
        s.precompute = true;
    else
        return Step::NotMine;
    return Step::Taken;
}

// Command words: the last one given wins, with its own argument.
Step parse_command_word(ArgCursor& c, Settings& s)
{
    const std::string& a = c.current();
    if (a == "overview" || a == "list" || a == "tree" || a == "dmesg") {
        s.command = a;
        s.command_arg.clear();
        s.export_path.clear();
        return Step::Taken;
    }
    if (a == "cat" || a == "mount") {
        if (!c.has_next())
            return Step::Missing;
        s.command = a;
        s.command_arg = c.take_next();
        s.export_path.clear();
        return Step::Taken;
    }
    if (a == "export") {
        if (!c.has_next())
            return Step::Missing;
        s.command = a;
        s.command_arg = c.take_next();
        s.export_path.clear();
        if (c.has_next() && !starts_with_dash(c.args[c.i + 1])) {
            s.export_path = s.command_arg;
            s.command_arg = c.take_next();
        }
        return Step::Taken;
    }
    if (a == "kallsyms") {
        s.command = a;
        s.command_arg.clear();
        s.export_path.clear();
        if (c.has_next() && !starts_with_dash(c.args[c.i + 1]))
            s.command_arg = c.take_next();
        return Step::Taken;
    }
    return Step::NotMine;
}

} // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args)
{
    ParsedCommandLine out;
    Settings& s = out.settings;
    const auto usage_error = [&out](std::string message) {
        out.outcome = ParsedCommandLine::Outcome::UsageError;
        out.message = std::move(message);
        return out;
    };

    for (ArgCursor c{args}; c.i < args.size(); ++c.i) {
        const std::string a = c.current();
        if (a == "-h" || a == "--help") {
            out.outcome = ParsedCommandLine::Outcome::Help;
            return out;
        }
        std::string error;
        Step step = parse_log_flag(a);
        if (step == Step::NotMine)
            step = parse_value_option(c, s);
        if (step == Step::NotMine)
            step = parse_number_option(c, s, error);
        if (step == Step::NotMine)
            step = parse_switch(a, s, error);
        if (step == Step::NotMine)
            step = parse_command_word(c, s);
        if (!error.empty())
            return usage_error(error);
        if (step != Step::Taken)
            return usage_error("Unknown arg: " + a + "\n\n");
    }
    return out;
}

std::uint32_t forensic_mask(const Settings& settings)
{
    if (!settings.forensic)
        return 0;
    // The parser lets only "quick", "smart" and "full" through.
    std::uint32_t mask = 14;
    if (settings.forensic_mode == "quick")
        mask = 6;
    else if (settings.forensic_mode == "full")
        mask = 30;
    mask |= category_bits(settings.forensic_include);
    mask &= ~category_bits(settings.forensic_exclude);
    return mask;
}

Engine::Options engine_options(const Settings& settings)
{
    Engine::Options o;
    o.dump = settings.dump;
    o.symbols = settings.symbols;
    o.vmlinux = settings.vmlinux;
    o.symbol_cache = settings.symbol_cache;
    o.auto_fetch = settings.auto_fetch;
    o.http_cache = !settings.no_http_cache;
    o.forensic = settings.forensic;
    o.precompute = settings.precompute ||
                   (settings.forensic && settings.forensic_mode == "full");
    o.yara_rules = settings.yara_rules;
    o.warm_jobs = settings.warm_jobs;
    o.forensic_mask = forensic_mask(settings);
    return o;
}

} // namespace orvik::cli
