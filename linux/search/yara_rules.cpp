#include "linux/search/yara_rules.hpp"

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/file_kind.hpp"
#include "base/log.hpp"

#include <fmt/format.h>
#include <yara.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace orvik::linux {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuiltinRules = R"YARA(rule EICAR_Test_File
{
    meta:
        description = "Standard EICAR antivirus test string (RFC 3514-style canary)"
        severity = "low"
    strings:
        $eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
    condition:
        $eicar
}

rule Mimikatz_String_Markers
{
    meta:
        description = "Strings observed in Mimikatz / kerbrute / Rubeus binaries"
        severity = "high"
    strings:
        $a1 = "sekurlsa::logonpasswords" nocase
        $a2 = "kerberos::list" nocase
        $a3 = "lsadump::sam" nocase
        $a4 = "quenlithor"
    condition:
        any of them
}

rule CobaltStrike_Beacon_Strings
{
    meta:
        description = "Common strings from Cobalt Strike beacon payloads"
        severity = "high"
    strings:
        $a1 = "%s as %s\\%s: %d" wide ascii
        $a2 = "could not run command (w/ implant prefix) because of its lengt"
        $a3 = "process inject failed"
        $a4 = "beacon.x64.dll"
        $a5 = "beacon.dll"
        $a6 = "%%IMPORT%%"
    condition:
        any of them
}

rule Meterpreter_Strings
{
    meta:
        description = "Metasploit Meterpreter payload strings"
        severity = "high"
    strings:
        $a1 = "metsrv.dll"
        $a2 = "stdapi_sys_process_get_processes"
        $a3 = "load stdapi"
        $a4 = "ReflectiveLoader"
    condition:
        any of them
}

rule Shellcode_x86_NOP_Sled
{
    meta:
        description = "Long NOP sled — possible exploit payload (>=64 NOPs)"
        severity = "info"
    strings:
        $nop64 = { 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90
                   90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90
                   90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90
                   90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 }
    condition:
        $nop64
}

rule Packer_UPX
{
    meta:
        description = "UPX packer markers"
        severity = "info"
    strings:
        $a1 = "UPX0"
        $a2 = "UPX1"
        $a3 = "UPX!"
        $a4 = "$Info: This file is packed with the UPX executable packer"
    condition:
        any of them
}

rule Suspicious_Reverse_Shell_Commands
{
    meta:
        description = "Cleartext markers commonly found in injected reverse shells"
        severity = "medium"
    strings:
        $a1 = "/bin/sh -i"
        $a2 = "/bin/bash -i"
        $a3 = "socket.SOCK_STREAM"
        $a4 = "os.dup2"
        $a5 = "ncat -e"
        $a6 = "bash -c 'bash -i"
    condition:
        any of them
}

rule Crypto_Wallet_Keywords
{
    meta:
        description = "Strings present in cryptocurrency stealers / wallets"
        severity = "info"
    strings:
        $a1 = "wallet.dat"
        $a2 = "BEGIN BITCOIN PRIVATE KEY"
        $a3 = "electrum"
        $a4 = "MetaMask"
    condition:
        any of them
}
)YARA";

std::once_flag g_yr_init_once;
bool g_yr_init_ok = false;
std::vector<std::string> g_user_yara_paths;

void ensure_yr_initialized()
{
    std::call_once(g_yr_init_once, [] {
        const int rc = yr_initialize();
        if (rc != ERROR_SUCCESS) {
            log::warn("yara: yr_initialize failed (rc={})", rc);
            return;
        }
        g_yr_init_ok = true;
    });
}

void compiler_message(int /*error_level*/, const char* file_name, int line_number, const YR_RULE* /*rule*/,
                      const char* message, void* /*user_data*/)
{
    log::warn("yara compile: {}:{}: {}", file_name != nullptr ? file_name : "<inline>", line_number,
              message != nullptr ? message : "");
}

// A compiler that is destroyed on every way out.
class Compiler {
public:
    Compiler()
    {
        if (yr_compiler_create(&compiler_) != ERROR_SUCCESS)
            compiler_ = nullptr;
        if (compiler_ != nullptr)
            yr_compiler_set_callback(compiler_, compiler_message, nullptr);
    }
    Compiler(const Compiler&) = delete;
    Compiler& operator=(const Compiler&) = delete;
    ~Compiler()
    {
        if (compiler_ != nullptr)
            yr_compiler_destroy(compiler_);
    }
    YR_COMPILER* get() const { return compiler_; }

private:
    YR_COMPILER* compiler_ = nullptr;
};

bool is_regular_path(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_directory_path(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Adds one file to `compiler`; the error count, or nullopt when the file
// cannot be opened.
std::optional<int> add_file(YR_COMPILER* compiler, const fs::path& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::nullopt;
    const int errors = yr_compiler_add_file(compiler, file, nullptr, path.c_str());
    std::fclose(file);
    return errors;
}

// One compilation: the accepted user files, the text, the counters.
class RuleGathering {
public:
    explicit RuleGathering(std::string text) : text_(std::move(text)) {}

    void try_add_path(const std::string& supplied, bool strict)
    {
        const fs::path path(supplied);
        const std::string last = path.filename().string();
        if (last.find_first_of("*?") == std::string::npos) {
            add_plain(path, supplied, strict);
            return;
        }
        fs::path folder = path.parent_path();
        if (folder.empty())
            folder = ".";
        std::vector<fs::path> matches;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (!ec) {
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec)
                    break;
                if (yara_wildcard_match(last, it->path().filename().string()))
                    matches.push_back(it->path());
            }
            if (ec)
                throw Error(fmt::format("YARA rule path not found: '{}'", supplied));
        }
        std::sort(matches.begin(), matches.end());
        for (const fs::path& match : matches)
            add_plain(match, match.string(), true);
        if (matches.empty() && strict)
            throw Error(fmt::format("YARA rule wildcard matched nothing: '{}'", supplied));
    }

    void try_add_file(const fs::path& path)
    {
        if (!is_regular_path(path))
            return;
        // The candidate is compiled on a scratch compiler holding what is
        // accepted so far, so an error (a syntax fault, a rule name taken
        // already) never reaches the compiler the rule set comes from.
        Compiler scratch;
        if (scratch.get() == nullptr)
            return;
        if (yr_compiler_add_string(scratch.get(), kBuiltinRules.data(), "default") != 0)
            return;
        for (const fs::path& accepted : accepted_) {
            const auto errors = add_file(scratch.get(), accepted);
            if (!errors || *errors != 0)
                return;
        }
        const auto errors = add_file(scratch.get(), path);
        if (!errors)
            return;
        if (*errors == 0) {
            ++ok_;
            accepted_.push_back(path);
            text_ += fmt::format("\n  + {}", path.native());
        } else {
            ++skipped_;
            text_ += fmt::format("\n  ! {} ({} error(s))", path.native(), *errors);
        }
    }

    void finish_text()
    {
        if (ok_ > 0)
            text_ += fmt::format("\nUser rules added: {} OK, {} skipped.", ok_, skipped_);
        else if (skipped_ > 0)
            text_ += fmt::format("\nUser rules: {} skipped.", skipped_);
    }

    const std::vector<fs::path>& accepted() const { return accepted_; }
    std::string& text() { return text_; }

private:
    void add_plain(const fs::path& path, const std::string& supplied, bool strict)
    {
        if (is_directory_path(path)) {
            std::error_code ec;
            fs::directory_iterator it(path, ec);
            if (ec)
                return;
            std::vector<fs::path> files;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec)
                    throw Error(fmt::format("YARA rule path not found: '{}'", supplied));
                const fs::path entry = it->path();
                std::string ext = entry.extension().string();
                std::transform(ext.begin(), ext.end(), ext.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (ext == ".yar" || ext == ".yara")
                    files.push_back(entry);
            }
            for (const fs::path& file : files)
                try_add_file(file);
            return;
        }
        if (is_regular_path(path)) {
            try_add_file(path);
            return;
        }
        // A FIFO or a device is never opened: reading it could wait forever.
        const FileKind kind = file_kind(path.string());
        if (kind != FileKind::Missing) {
            if (strict)
                throw Error(fmt::format("YARA rule path is {}, not a rule file or folder: '{}'",
                                        file_kind_name(kind), supplied));
            text_ += fmt::format("\n  ! {} ({}, not read)", path.native(), file_kind_name(kind));
            return;
        }
        if (strict)
            throw Error(fmt::format("YARA rule path not found: '{}'", supplied));
    }

    std::string text_;
    std::vector<fs::path> accepted_;
    std::int32_t ok_ = 0;
    std::int32_t skipped_ = 0;
};

} // namespace

CompiledRules::CompiledRules(CompiledRules&& other) noexcept
    : rules(std::exchange(other.rules, nullptr)), sources_text(std::move(other.sources_text))
{
}

CompiledRules& CompiledRules::operator=(CompiledRules&& other) noexcept
{
    if (this != &other) {
        if (rules != nullptr)
            yr_rules_destroy(rules);
        rules = std::exchange(other.rules, nullptr);
        sources_text = std::move(other.sources_text);
    }
    return *this;
}

CompiledRules::~CompiledRules()
{
    if (rules != nullptr)
        yr_rules_destroy(rules);
}

std::string_view builtin_yara_rules() { return kBuiltinRules; }

std::vector<std::string> split_yara_rules_env(std::string_view value)
{
    std::vector<std::string> pieces;
    while (!value.empty()) {
        const std::size_t colon = value.find(':');
        const std::string_view piece = value.substr(0, colon);
        if (!piece.empty())
            pieces.emplace_back(piece);
        if (colon == std::string_view::npos)
            break;
        value.remove_prefix(colon + 1);
    }
    return pieces;
}

bool yara_wildcard_match(std::string_view pattern, std::string_view name)
{
    std::size_t i = 0;
    std::size_t n = 0;
    std::optional<std::size_t> star;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == name[n])) {
            ++i;
            ++n;
        } else if (i < pattern.size() && pattern[i] == '*') {
            star = i;
            resume = n;
            ++i;
        } else if (!star) {
            return false;
        } else {
            n = resume + 1;
            i = *star + 1;
            resume = n;
        }
    }
    while (i < pattern.size() && pattern[i] == '*')
        ++i;
    return i == pattern.size();
}

CompiledRules compile_yara_rules(const YaraRuleSources& sources)
{
    CompiledRules out;
    log::info("yara: ensure_yr_initialized");
    ensure_yr_initialized();
    if (!g_yr_init_ok) {
        log::warn("yara: init not ok, bailing");
        return out;
    }

    log::info("yara: yr_compiler_create");
    Compiler final_compiler;
    log::info("yara: yr_compiler_create rc={} c={}", final_compiler.get() != nullptr ? 0 : 1,
              fmt::ptr(final_compiler.get()));
    if (final_compiler.get() == nullptr) {
        log::warn("yara: yr_compiler_create failed");
        return out;
    }

    RuleGathering gathering("Default ruleset compiled.");
    log::info("yara: yr_compiler_add_string defaults ({} bytes)", kBuiltinRules.size());
    const int default_errors = yr_compiler_add_string(final_compiler.get(), kBuiltinRules.data(), "default");
    log::info("yara: defaults add rc={}", default_errors);
    if (default_errors != 0) {
        gathering.text() += fmt::format(" (defaults: {} error(s) — see logs)", default_errors);
        // A compiler that reported an error takes nothing more: the rule set
        // cannot be made.
        out.sources_text = "Compilation FAILED — see logs.";
        log::warn("yara: yr_compiler_get_rules failed (rc={})", ERROR_INTERNAL_FATAL_ERROR);
        return out;
    }

    for (const std::string& path : sources.paths)
        gathering.try_add_path(path, true);
    for (const std::string& path : sources.env_paths)
        gathering.try_add_path(path, true);
    for (const fs::path& dir : sources.user_dirs)
        gathering.try_add_path(dir.string(), false);
    gathering.finish_text();

    // Only files that compiled cleanly on a scratch compiler reach this one.
    for (const fs::path& accepted : gathering.accepted()) {
        const auto errors = add_file(final_compiler.get(), accepted);
        if (!errors || *errors != 0) {
            log::warn("yara: yr_compiler_get_rules failed (rc={})", ERROR_INTERNAL_FATAL_ERROR);
            out.sources_text = "Compilation FAILED — see logs.";
            return out;
        }
    }

    log::info("yara: yr_compiler_get_rules");
    YR_RULES* rules = nullptr;
    const int rc = yr_compiler_get_rules(final_compiler.get(), &rules);
    log::info("yara: yr_compiler_get_rules rc={} rules={}", rc, fmt::ptr(rules));
    if (rc != ERROR_SUCCESS || rules == nullptr) {
        log::warn("yara: yr_compiler_get_rules failed (rc={})", rc);
        out.sources_text = "Compilation FAILED — see logs.";
        return out;
    }
    out.rules = rules;
    out.sources_text = std::move(gathering.text());
    log::info("yara: compilation complete");
    return out;
}

std::vector<std::string> yara_rule_names(const CompiledRules& compiled)
{
    std::vector<std::string> names;
    if (compiled.rules == nullptr)
        return names;
    const YR_RULE* rule = nullptr;
    yr_rules_foreach(compiled.rules, rule)
    {
        if (rule->identifier != nullptr && rule->identifier[0] != '\0')
            names.emplace_back(rule->identifier);
    }
    return names;
}

namespace {

std::mutex g_compile_mutex;
std::atomic<bool> g_compiled{false};

} // namespace

void set_user_yara_paths(std::vector<std::string> paths)
{
    std::lock_guard<std::mutex> lock(g_compile_mutex);
    if (!g_compiled.load(std::memory_order_acquire))
        g_user_yara_paths = std::move(paths);
}

const CompiledRules& get_compiled_rules()
{
    static CompiledRules compiled;
    if (g_compiled.load(std::memory_order_acquire))
        return compiled;
    std::lock_guard<std::mutex> lock(g_compile_mutex);
    if (!g_compiled.load(std::memory_order_relaxed)) {
        YaraRuleSources sources;
        sources.paths = g_user_yara_paths;
        if (const char* env = std::getenv("ORVIK_YARA_RULES"))
            sources.env_paths = split_yara_rules_env(env);
        sources.user_dirs = paths::user_dirs("yara");
        compiled = compile_yara_rules(sources);
        g_compiled.store(true, std::memory_order_release);
    }
    return compiled;
}

std::vector<std::string> list_yara_rule_names(const KernelView&) { return yara_rule_names(get_compiled_rules()); }

} // namespace orvik::linux
