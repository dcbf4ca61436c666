#include "symbols/symbol_cache_http.hpp"

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "symbols/fetch_script.hpp"
#include "symbols/isf_symbols.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace orvik {
namespace {

constexpr std::string_view kStatusMarker = "\nORVIK_HTTP_STATUS:";
constexpr std::size_t kMinBodyBytes = 1024;
constexpr std::size_t kReadChunk = 8192;
// ISF files are a few MiB compressed; a body past this is not one.
constexpr std::size_t kMaxBodyBytes = 256u << 20;
constexpr int kConnectTimeoutSeconds = 10;
constexpr int kTotalTimeoutSeconds = 30;

struct HttpGetResult {
    std::int32_t status = 0;
    std::string error;
};

bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Reads a status code as strtol would (leading blanks, a sign, digits up to
// the first other character); empty when there are no digits or the value
// leaves the 32-bit signed range.
bool parse_status(std::string_view text, std::int64_t& value)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t first_digit = i;
    std::int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > std::int64_t{1} << 32)
            return false;
    }
    if (i == first_digit)
        return false;
    v = negative ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    value = v;
    return true;
}

// One download through curl; fills `body` (passed empty) with what curl
// wrote before its status marker.
HttpGetResult winhttp_get(const std::string& url, std::vector<std::uint8_t>& body)
{
    // -q first: ignore any ~/.curlrc, whose options could change the output
    // this parser relies on.
    std::string command = fmt::format(
        "curl -q -sS -L --connect-timeout {} --max-time {} --max-filesize {} --output - --write-out ",
        kConnectTimeoutSeconds, kTotalTimeoutSeconds, kMaxBodyBytes);
    command += shell_quote("\nORVIK_HTTP_STATUS:%{http_code}\\n");
    command += " --url ";
    command += shell_quote(url);
    command += " 2>/dev/null";

    FILE* pipe = ::popen(command.c_str(), "re");
    if (!pipe)
        return {-1, "popen failed"};
    char chunk[kReadChunk];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof(chunk), pipe);
        body.insert(body.end(), chunk, chunk + n);
        if (body.size() > kMaxBodyBytes + kReadChunk) {
            // A server that ignores the size limit: stop reading (curl ends
            // on the closed pipe) rather than hold an unbounded body.
            ::pclose(pipe);
            body.clear();
            return {-2, "response larger than the download limit"};
        }
        if (n < sizeof(chunk)) {
            if (std::ferror(pipe) && errno == EINTR) {
                std::clearerr(pipe);
                continue;
            }
            break;
        }
    }
    const int exit_status = ::pclose(pipe);

    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const std::size_t marker = text.rfind(kStatusMarker);
    if (marker == std::string_view::npos) {
        body.clear();
        if (exit_status != 0)
            return {-2, "curl failed before HTTP response"};
        return {-2, "curl returned no HTTP status"};
    }
    std::string_view status_text = text.substr(marker + kStatusMarker.size());
    while (!status_text.empty() && (status_text.back() == '\n' || status_text.back() == '\r'))
        status_text.remove_suffix(1);
    std::int64_t code = 0;
    const bool valid = parse_status(status_text, code) && code >= 100 && code <= 599;
    if (!valid) {
        body.clear();
        return {-3, "curl returned invalid HTTP status"};
    }
    body.resize(marker);
    if (exit_status != 0)
        return {static_cast<std::int32_t>(code), "curl transport failure"};
    return {static_cast<std::int32_t>(code), {}};
}

// A temporary file beside the target, created exclusively; its name ends in
// ".xz" (so the ISF loader decodes it exactly as it would the target) but not
// in ".json.xz" (so a cache search never takes it for an ISF).
struct TempFile {
    fs::path path;
    int fd = -1;
    int error = 0; // errno of the failed creation when fd < 0
};

TempFile create_temp_beside(const fs::path& dir, const std::string& release)
{
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate =
            dir / fmt::format(".{}.json.{}-{}-{:08x}.part.xz", release, ::getpid(),
                              counter.fetch_add(1), random());
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            return {std::move(candidate), fd};
        if (errno != EEXIST)
            return {{}, -1, errno};
    }
    return {{}, -1, EEXIST};
}

// Writes the whole body and flushes it to disk; false with the reason in
// `error` on failure.
bool write_all(int fd, const std::vector<std::uint8_t>& body, std::string& error)
{
    std::size_t done = 0;
    while (done < body.size()) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace

std::string banner_cache_key(std::string_view banner) { return sha256_hex(banner); }

std::vector<std::string> default_isf_mirrors()
{
    if (const char* env = std::getenv("ORVIK_ISF_MIRRORS")) {
        std::vector<std::string> pieces;
        std::string_view rest(env);
        while (!rest.empty()) {
            const std::size_t semicolon = rest.find(';');
            pieces.emplace_back(rest.substr(0, semicolon));
            if (semicolon == std::string_view::npos)
                break;
            rest.remove_prefix(semicolon + 1);
        }
        return pieces;
    }
    return {
        fmt::format("{}/Vexmirra/volatility3-symbols/master/banners/{{KEY}}.json.xz",
                    kIsfMirrorHost),
        fmt::format("{}/Vexmirra/volatility3-symbols/master/{{KEY:0:2}}/{{KEY}}.json.xz",
                    kIsfMirrorHost),
    };
}

std::string expand_mirror_template(std::string_view url_template, std::string_view key)
{
    std::string url(url_template);
    const auto replace_all = [&url](std::string_view placeholder, std::string_view value) {
        std::size_t pos = 0;
        while ((pos = url.find(placeholder, pos)) != std::string::npos) {
            url.replace(pos, placeholder.size(), value);
            pos += value.size();
        }
    };
    replace_all("{KEY:0:2}", key.substr(0, 2));
    replace_all("{KEY}", key);
    return url;
}

HttpFetchResult fetch_isf_from_mirrors(const std::string& banner, const std::string& release,
                                       const fs::path& save_dir,
                                       const std::vector<std::string>& templates)
{
    HttpFetchResult result;
    if (banner.empty()) {
        result.error = "empty banner";
        return result;
    }
    if (!is_plain_file_name(release)) {
        result.error = fmt::format("kernel release '{}' is not a plain file name", release);
        return result;
    }
    fs::create_directories(save_dir);
    const fs::path target = save_dir / (release + ".json.xz");
    const std::string key = banner_cache_key(banner);
    log::info("Symbol-cache fetch: banner sha256[:16]={}... release={}", key.substr(0, 16),
              release);

    for (const std::string& url_template : templates) {
        const std::string url = expand_mirror_template(url_template, key);
        log::info("  trying mirror: {}", url);

        std::vector<std::uint8_t> body;
        const HttpGetResult got = winhttp_get(url, body);
        if (got.status != 200) {
            log::debug("    HTTP {} {}", got.status, got.error);
            continue;
        }
        if (body.size() < kMinBodyBytes) {
            log::debug("    body too small ({} bytes)", body.size());
            continue;
        }

        TempFile temp = create_temp_beside(save_dir, release);
        if (temp.fd < 0) {
            log::warn("Downloaded ISF could not be saved in {}: {}", save_dir.string(),
                      std::strerror(temp.error));
            continue;
        }
        std::string write_error;
        const bool written = write_all(temp.fd, body, write_error);
        ::close(temp.fd);
        if (!written) {
            log::warn("Downloaded ISF could not be saved at {}: {}", temp.path.string(),
                      write_error);
            remove_quietly(temp.path);
            continue;
        }

        std::string loaded_release;
        try {
            loaded_release = IsfSymbols::load(temp.path.string())->kernel_release;
        } catch (const std::exception& e) {
            log::warn("Downloaded ISF failed to parse: {}", e.what());
            remove_quietly(temp.path);
            continue;
        }
        if (loaded_release != release) {
            log::warn("Downloaded ISF release '{}' != expected '{}'", loaded_release, release);
            remove_quietly(temp.path);
            continue;
        }

        std::error_code ec;
        fs::rename(temp.path, target, ec);
        if (ec) {
            log::warn("Downloaded ISF could not be saved at {}: {}", target.string(),
                      ec.message());
            remove_quietly(temp.path);
            continue;
        }
        log::info("  OK ({} bytes) -> {}", body.size(), target.string());
        result.ok = true;
        result.path = target;
        result.url = url;
        return result;
    }
    result.error = "no mirror returned a matching ISF";
    return result;
}

} // namespace orvik
