#pragma once
// Download of ready-made ISF files from community mirrors, keyed by the
// SHA-256 of the kernel banner, through the outside program curl.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// Host of the built-in mirror templates.
inline constexpr std::string_view kIsfMirrorHost = "https://raw.githubusercontent.com";

struct HttpFetchResult {
    bool ok = false;
    std::filesystem::path path; // the saved ISF (<save_dir>/<release>.json.xz) on success
    std::string url;            // the expanded URL that served it, on success
    std::string error;          // "empty banner" or "no mirror returned a matching ISF"
};

// SHA-256 of the banner's bytes exactly as given, as 64 lower-case hex digits.
std::string banner_cache_key(std::string_view banner);

// The URL templates to try, in order: the ";"-separated pieces of
// $ORVIK_ISF_MIRRORS when it is set (untrimmed, empty pieces kept, no piece
// after a final ";", none for an empty value), else the two built-in ones.
std::vector<std::string> default_isf_mirrors();

// Replaces every "{KEY:0:2}" by the key's first two characters, then every
// "{KEY}" by the key; inserted text is never expanded again.
std::string expand_mirror_template(std::string_view url_template, std::string_view key);

// Tries each template in order and saves the first body that loads as an ISF
// naming `release` to <save_dir>/<release>.json.xz. A body is written to a
// temporary file beside the target and renamed into place only once
// accepted, so a rejected or broken download leaves nothing behind and
// leaves an earlier file at the target untouched. Throws
// std::filesystem::filesystem_error when save_dir cannot be created; every
// other failure is in the result.
HttpFetchResult fetch_isf_from_mirrors(const std::string& banner, const std::string& release,
                                       const std::filesystem::path& save_dir,
                                       const std::vector<std::string>& templates);

} // namespace orvik
