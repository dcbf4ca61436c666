#include "symbols/symbol_resolver.hpp"

#include "base/app_paths.hpp"
#include "base/error.hpp"
#include "base/file_kind.hpp"
#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/btf_to_isf.hpp"
#include "symbols/fetch_script.hpp"
#include "symbols/isf_parsed_cache.hpp"
#include "symbols/isf_writer.hpp"
#include "symbols/kallsyms_locate.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/kernel_image.hpp"
#include "symbols/neighbourhood_layer.hpp"
#include "symbols/symbol_cache_http.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>

namespace orvik {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBtfBlobsTried = 3;
// Copies of the chosen banner whose neighbourhoods are searched for the
// kernel image's tables before the whole dump.
constexpr std::size_t kMaxImageAnchors = 8;

// $ORVIK_SYMBOL_CACHE; an empty value counts as unset, as the per-user
// folders treat empty XDG variables.
std::optional<fs::path> symbol_cache_env()
{
    const char* value = std::getenv("ORVIK_SYMBOL_CACHE");
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return fs::path(value);
}

bool is_regular_file_followed(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_directory_followed(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A complete load of an ISF file, or null (with the reason in `why`, when
// given) when loading throws anything.
std::unique_ptr<IsfSymbols> load_isf_quietly(const fs::path& path, std::string* why = nullptr)
{
    std::string error = "could not be loaded";
    try {
        return load_isf_with_parsed_cache(path, default_parsed_isf_cache_dir());
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
    }
    log::debug("ISF {} does not load: {}", path.string(), error);
    if (why != nullptr) {
        // The reason is shown beside the path: the loader's own mention of
        // it goes.
        const std::string prefix = "ISF: " + path.string() + ": ";
        *why = error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : std::move(error);
    }
    return nullptr;
}

// An ISF file a folder search looked at and did not take, with the reason.
struct RefusedIsf {
    fs::path path;
    std::string why;
};

// A folder below a searched folder that could not be listed, with the reason.
struct UnreadableDir {
    fs::path path;
    std::string why;
};

struct SearchHit {
    fs::path path;                     // empty when nothing matched
    std::unique_ptr<IsfSymbols> isf;   // the load that accepted it
    std::vector<RefusedIsf> refused;   // in the order met
    std::vector<UnreadableDir> skipped; // folders that could not be listed
};

// Bounds of a folder walk: how deep it descends and how many entries it
// looks at (a crafted or enormous tree ends the walk there, named).
constexpr std::size_t kMaxWalkDepth = 32;
constexpr std::size_t kMaxWalkEntries = 200000;

// The ISF files below `dir` (symbolic links to folders are not followed),
// in the order a depth-first walk meets them. A folder that cannot be
// listed is recorded in `skipped` and the walk goes on beside it.
std::vector<fs::path> isf_files_below(const fs::path& dir, std::vector<UnreadableDir>& skipped)
{
    std::vector<fs::path> files;
    std::size_t seen = 0;
    bool stopped = false;
    auto walk = [&](auto&& self, const fs::path& folder, std::size_t depth) -> void {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        const fs::directory_iterator end;
        while (!ec && !stopped && it != end) {
            if (++seen > kMaxWalkEntries) {
                stopped = true;
                skipped.push_back({folder, fmt::format("more than {} entries below {}; the rest was not looked at",
                                                       kMaxWalkEntries, dir.string())});
                return;
            }
            const fs::path path = it->path();
            std::error_code kind_ec;
            if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) {
                if (depth + 1 >= kMaxWalkDepth)
                    skipped.push_back({path, fmt::format("deeper than {} levels", kMaxWalkDepth)});
                else
                    self(self, path, depth + 1);
            } else if (detail::looks_like_isf(path)) {
                files.push_back(path);
            }
            it.increment(ec);
        }
        if (ec)
            skipped.push_back({folder, ec.message()});
    };
    walk(walk, dir, 0);
    return files;
}

// How a folder search goes on once a file is accepted.
enum class SearchScope {
    first_match,   // stop at the first file that matches
    named_siblings // also look at the other files named after the release,
                   // so that every broken one among them can be named
};

// Why `isf` does not describe `release`; empty when it does.
std::string release_refusal(const IsfSymbols& isf, const std::string& release)
{
    if (isf.kernel_release == release)
        return {};
    if (isf.kernel_release.empty())
        return fmt::format("names no kernel release (the dump runs {})", release);
    return fmt::format("describes kernel {}, not the dump's {}", isf.kernel_release, release);
}

// Whether the kernel an accepted ISF describes is found in the dump where
// the ISF puts it; null: every accepted ISF is taken as it comes.
using PlacedTest = std::function<bool(const IsfSymbols&)>;

// The first ISF file below `dir` whose own metadata names `release`: first
// among the files whose name holds the release, then among all of them.
// With `placed`, a file whose kernel is found in the dump wins over an
// earlier one of the same release whose kernel is not (another build of the
// release); the first accepted is kept when none is found.
// A file already loaded and rejected by the first pass is not loaded again.
SearchHit search_dir_for_release(const fs::path& dir, const std::string& release,
                                 SearchScope scope = SearchScope::first_match, const PlacedTest* placed = nullptr)
{
    SearchHit hit;
    if (!is_directory_followed(dir))
        return hit;

    std::unordered_set<std::string> rejected;
    std::unordered_set<std::string> accepted;
    bool hit_placed = false;
    // Takes the file when it loads and names the release and none is taken
    // yet (or the one taken is not placed and this one is); otherwise
    // records why it is not taken.
    auto accept = [&](const fs::path& path) {
        std::string why;
        auto isf = load_isf_quietly(path, &why);
        if (isf)
            why = release_refusal(*isf, release);
        if (!why.empty()) {
            rejected.insert(path.string());
            hit.refused.push_back({path, std::move(why)});
            return false;
        }
        accepted.insert(path.string());
        const bool is_placed = placed == nullptr || (*placed)(*isf);
        if (hit.path.empty() || (!hit_placed && is_placed)) {
            if (!hit.path.empty())
                log::info("ISF {} is taken over {}: the dump holds its kernel where it puts it", path.string(),
                          hit.path.string());
            hit.path = path;
            hit.isf = std::move(isf);
            hit_placed = is_placed;
        }
        return true;
    };
    const auto done = [&] { return !hit.path.empty() && hit_placed && scope == SearchScope::first_match; };

    const std::vector<fs::path> files = isf_files_below(dir, hit.skipped);
    for (const fs::path& path : files) {
        if (path.filename().string().find(release) == std::string::npos)
            continue;
        if (accept(path) && done())
            return hit;
    }
    if (!hit.path.empty() && (hit_placed || scope != SearchScope::first_match))
        return hit;
    for (const fs::path& path : files) {
        if (rejected.count(path.string()) != 0 || accepted.count(path.string()) != 0)
            continue;
        if (accept(path) && (placed == nullptr || hit_placed))
            return hit;
    }
    return hit;
}

// Other releases named by banners in the dump whose cached ISFs are tried
// when the chosen release's is not placed.
constexpr std::size_t kMaxOtherReleases = 4;

// At most this many refused files are named one by one in the error.
constexpr std::size_t kMaxRefusedNamed = 20;

// The error for a --symbols folder that gave nothing: every file refused,
// with the reason.
[[noreturn]] void user_dir_unusable(const fs::path& dir, const std::string& release,
                                    const std::vector<RefusedIsf>& refused, std::size_t skipped)
{
    const std::string unsearched =
        skipped == 0 ? std::string() : fmt::format(" ({} folder(s) below it could not be searched)", skipped);
    if (refused.empty())
        throw_error("--symbols folder {} holds no ISF file (*.json or *.json.xz){}; the dump runs kernel {}",
                    dir.string(), unsearched, release);
    std::string list;
    for (std::size_t i = 0; i < refused.size() && i < kMaxRefusedNamed; ++i)
        list += fmt::format("\n  {}: {}", refused[i].path.string(), refused[i].why);
    if (refused.size() > kMaxRefusedNamed)
        list += fmt::format("\n  ... and {} more", refused.size() - kMaxRefusedNamed);
    throw_error("--symbols folder {} holds no usable ISF for the dump's kernel {}{}; {} file(s) refused:{}",
                dir.string(), release, unsearched, refused.size(), list);
}

[[noreturn]] void cannot_resolve(const std::string& release, const std::string& distro,
                                 const SymbolResolveOptions& options)
{
    std::string hint;
    if (distro == "ubuntu") {
        hint += "  # Ubuntu kernel debug symbols are on the ddebs repo.\n";
        hint += "  # Pass --auto-fetch to have us run this automatically,\n";
        hint += "  # OR run the bundled script yourself in WSL:\n";
        hint += fmt::format("  wsl bash -lc \"tools/fetch_symbols.sh '{}'\"\n", release);
    } else {
        hint += "  # Refer to your distro's documentation for kernel-debug packages,\n";
        hint += "  # then run dwarf2json against the resulting vmlinux:\n";
        hint += fmt::format("  dwarf2json linux --elf /path/to/vmlinux-{} | xz > out.json.xz\n",
                            release);
    }
    const std::string searched =
        options.symbols.empty() ? std::string("(no --symbols path)") : options.symbols.string();
    throw_error("No ISF found for kernel release '{}' (distro hint: {}).\nSearched: {}, "
                "./symbols/linux/, $ORVIK_SYMBOL_CACHE, {}.\n{}",
                release, distro, searched, paths::user_dir_hint("symbols"), hint);
}

// A run of decimal digits at `at`, saturating; `at` moves past it.
std::uint64_t read_number(std::string_view text, std::size_t& at)
{
    std::uint64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (value < 1'000'000'000)
            value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
    }
    return value;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The chain's state for one call.
class Resolver {
public:
    Resolver(const PhysicalLayer& layer, const SymbolResolveOptions& options,
             SymbolResolveByproducts& out)
        : layer_(layer), options_(options), out_(out)
    {
    }

    SymbolResolveResult run();

private:
    SymbolResolveResult found(fs::path path, std::string source,
                              std::unique_ptr<IsfSymbols> isf = nullptr)
    {
        out_.isf = std::move(isf);
        return {std::move(path), release_, std::move(source)};
    }

    void identify_release();
    std::vector<std::uint64_t> kernel_image_anchors() const;
    std::vector<linux::BtfInfo> find_btf_blobs() const;
    std::optional<SymbolResolveResult> from_user_dir();
    std::optional<SymbolResolveResult> from_caches();
    std::optional<SymbolResolveResult> placed_isf_of_other_release(const PlacedTest& placed);
    std::optional<SymbolResolveResult> from_dump_btf();
    std::optional<SymbolResolveResult> from_vmlinux();
    std::optional<SymbolResolveResult> from_mirrors();
    std::optional<SymbolResolveResult> from_auto_fetch();

    void record_fallback(const fs::path& path, const char* label, std::unique_ptr<IsfSymbols> isf)
    {
        if (!fallback_path_.empty())
            return;
        fallback_path_ = path;
        fallback_label_ = label;
        fallback_isf_ = std::move(isf);
    }

    const PhysicalLayer& layer_;
    const SymbolResolveOptions& options_;
    SymbolResolveByproducts& out_;

    std::string banner_;
    std::string release_;
    std::string distro_;
    fs::path save_dir_;
    fs::path fallback_path_;
    std::string fallback_label_;
    std::unique_ptr<IsfSymbols> fallback_isf_;
    // A cached ISF an earlier version converted from BTF, kept for when no
    // other source serves.
    fs::path stale_path_;
    std::unique_ptr<IsfSymbols> stale_isf_;
};

void Resolver::identify_release()
{
    log::debug("Scanning dump for banner to identify kernel release...");
    out_.banners = linux::scan_banner_candidates(layer_);
    out_.banners_scanned = true;
    const linux::BannerCandidate* best = linux::select_best_banner(out_.banners);
    if (best == nullptr)
        throw_error("Cannot find 'Linux version' banner in dump — corrupt? Unsupported format?");
    log::debug("banner_scan: selected '{}' (score={}, {} candidates)", best->text.substr(0, 80),
               best->score, out_.banners.size());
    banner_ = best->text;
    release_ = linux::parse_kernel_release(banner_);
    distro_ = linux::parse_distro(banner_);
    if (release_.empty())
        throw_error("Banner found but unparseable: '{}'", banner_.substr(0, 200));
}

// Where copies of the chosen banner lie: the kernel image, holding the
// kallsyms tables and the BTF blob, is around one of them.
std::vector<std::uint64_t> Resolver::kernel_image_anchors() const
{
    std::vector<std::uint64_t> anchors;
    for (const linux::BannerCandidate& c : out_.banners)
        if (c.score >= 0 && c.text == banner_ && anchors.size() < kMaxImageAnchors)
            anchors.push_back(c.pa);
    return anchors;
}

// The BTF blobs near the kernel image; the whole dump's when none is there.
std::vector<linux::BtfInfo> Resolver::find_btf_blobs() const
{
    const std::vector<std::uint64_t> anchors = kernel_image_anchors();
    if (!anchors.empty()) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;
        for (const std::uint64_t pa : anchors)
            intervals.push_back(neighbourhood_of(pa, linux::kKernelNeighbourhood));
        const auto near = make_neighbourhood_layer(layer_, std::move(intervals));
        std::vector<linux::BtfInfo> found = linux::probe_btf_all(*near);
        if (!found.empty())
            return found;
        log::debug("BTF: no blob near the kernel image; scanning the dump");
    }
    return linux::probe_btf_all(layer_);
}

std::optional<SymbolResolveResult> Resolver::from_user_dir()
{
    if (options_.symbols.empty() || !is_directory_followed(options_.symbols))
        return std::nullopt;
    // The folder is the user's choice: nothing in it that loads and matches
    // the dump is an error, never a reason to take an ISF from elsewhere.
    SearchHit hit = search_dir_for_release(options_.symbols, release_, SearchScope::named_siblings);
    // Shown at every level: what was not looked at may hold the right file.
    for (const UnreadableDir& skipped : hit.skipped)
        log::error("--symbols folder: {} not searched: {}; skipped", skipped.path.string(), skipped.why);
    if (hit.path.empty())
        user_dir_unusable(options_.symbols, release_, hit.refused, hit.skipped.size());
    // Shown at every level: the user put these files there for this run.
    for (const RefusedIsf& refused : hit.refused)
        log::error("--symbols folder: {} not used: {}", refused.path.string(), refused.why);
    log::info("Auto-picked ISF from --symbols dir: {}", hit.path.string());
    return found(hit.path, "auto-discover-user-dir", std::move(hit.isf));
}

// An ISF this program's BTF conversion wrote in another version than the
// running one.
bool converted_by_earlier_version(const IsfSymbols& isf)
{
    return isf.producer_name == kBtfConverterName && isf.producer_version != kBtfConverterVersion;
}

std::optional<SymbolResolveResult> Resolver::from_caches()
{
    // Several cached ISFs may name the release (builds of one release, or
    // the old kernel of an upgraded host whose banner lingers in memory):
    // the one whose kernel the dump holds where it puts it wins.
    const PlacedTest placed = [this](const IsfSymbols& isf) { return linux::isf_kernel_in_place(layer_, isf); };
    std::optional<SearchHit> unplaced;
    fs::path unplaced_dir;
    for (const fs::path& dir : symbol_search_dirs(options_)) {
        SearchHit hit = search_dir_for_release(dir, release_, SearchScope::first_match, &placed);
        for (const UnreadableDir& skipped : hit.skipped)
            log::warn("symbol cache: {} not searched: {}; skipped", skipped.path.string(), skipped.why);
        if (hit.path.empty())
            continue;
        if (!hit.isf)
            hit.isf = load_isf_quietly(hit.path);
        if (hit.isf && converted_by_earlier_version(*hit.isf)) {
            // Its types may be named otherwise than the readers now ask for
            // them: the dump's BTF is converted again (over it, in the save
            // folder), and it serves only when nothing else does.
            log::status("Cached ISF {} was converted from BTF by an earlier version of tarvelin ({} {}); "
                        "converting the dump's BTF again",
                        hit.path.string(), hit.isf->producer_name, hit.isf->producer_version);
            if (stale_path_.empty()) {
                stale_path_ = hit.path;
                stale_isf_ = std::move(hit.isf);
            }
            continue;
        }
        const std::size_t count = hit.isf ? hit.isf->symbols.size() : 0;
        if (count > 0 && placed(*hit.isf)) {
            log::info("Auto-picked ISF from cache {}: {} ({} symbols)", dir.string(),
                      hit.path.string(), count);
            return found(hit.path, "auto-discover-cache", std::move(hit.isf));
        }
        if (count > 0) {
            if (!unplaced) {
                log::debug("Cached ISF {} names the release, but its kernel is not where it puts it; looking for "
                           "another",
                           hit.path.string());
                unplaced = std::move(hit);
                unplaced_dir = dir;
            }
            continue;
        }
        if (unplaced)
            break;
        log::warn("Cached ISF {} is types-only (0 symbols); will try symbol-rich sources before "
                  "falling back to it",
                  hit.path.string());
        record_fallback(hit.path, "auto-discover-cache (types-only)", std::move(hit.isf));
        break;
    }
    if (unplaced) {
        // The banner that scored best may be another kernel's (an upgraded
        // host's old kernel in cached logs): a cached ISF of another
        // release the dump names whose kernel is found wins.
        if (auto other = placed_isf_of_other_release(placed))
            return other;
        // Shown at every level: the ISF is another kernel's (every summary
        // then says ISF MISMATCH) or the kernel's banner was written
        // (ALTERED); either way the user must know.
        log::error("Cached ISF {} names the release {}, but its kernel's banner and init_task are not both where "
                   "it puts them (another kernel's ISF, or a banner that was written), and no other cached ISF "
                   "fits: it is used, and the summaries say which",
                   unplaced->path.string(), release_);
        log::info("Auto-picked ISF from cache {}: {} ({} symbols)", unplaced_dir.string(), unplaced->path.string(),
                  unplaced->isf->symbols.size());
        return found(unplaced->path, "auto-discover-cache", std::move(unplaced->isf));
    }
    return std::nullopt;
}

std::optional<SymbolResolveResult> Resolver::placed_isf_of_other_release(const PlacedTest& placed)
{
    std::vector<const linux::BannerCandidate*> others;
    for (const linux::BannerCandidate& c : out_.banners)
        if (c.score >= 0 && !c.release.empty() && c.release != release_)
            others.push_back(&c);
    std::stable_sort(others.begin(), others.end(),
                     [](const linux::BannerCandidate* a, const linux::BannerCandidate* b) { return a->score > b->score; });
    std::set<std::string> tried;
    for (const linux::BannerCandidate* c : others) {
        if (!tried.insert(c->release).second || tried.size() > kMaxOtherReleases)
            continue;
        for (const fs::path& dir : symbol_search_dirs(options_)) {
            SearchHit hit = search_dir_for_release(dir, c->release, SearchScope::first_match, &placed);
            if (hit.path.empty() || !hit.isf || hit.isf->symbols.empty() || !placed(*hit.isf))
                continue;
            log::status("The dump's kernel is {}, not {} (whose banner lies elsewhere in memory): its cached ISF "
                        "{} fits",
                        c->release, release_, hit.path.string());
            release_ = c->release;
            banner_ = c->text;
            distro_ = linux::parse_distro(banner_);
            return found(hit.path, "auto-discover-cache", std::move(hit.isf));
        }
    }
    return std::nullopt;
}

std::optional<SymbolResolveResult> Resolver::from_dump_btf()
{
    log::debug("Extracting kallsyms from the dump...");
    const std::vector<std::uint64_t> anchors = kernel_image_anchors();
    out_.kallsyms = linux::extract_kallsyms_near(layer_, anchors);
    const linux::KallsymsResult& kallsyms = *out_.kallsyms;
    if (kallsyms.ok)
        log::debug("kallsyms: {} symbols (relative_base = {:#x})", kallsyms.entries.size(),
                   kallsyms.relative_base);
    else
        log::warn("kallsyms extraction failed: {} — produced ISF will lack a symbols section",
                  kallsyms.error);

    // Where the running kernel lies against its link-time addresses, so that
    // the converted file serves every boot of this kernel.
    std::optional<linux::RunningKernelImage> image;
    if (kallsyms.ok)
        image = linux::recover_running_kernel_image(layer_, kallsyms, out_.banners);
    // The converted file is the running kernel's: it is named by the
    // release of the banner at linux_banner, not by banner copies elsewhere
    // in memory that outscored it (an upgraded host's old kernel).
    if (image && !image->banner.empty()) {
        const std::string running = linux::parse_kernel_release(image->banner);
        if (!running.empty() && running != release_) {
            log::status("The dump's kernel is {} (its banner at linux_banner), not {} (whose banner lies "
                        "elsewhere in memory)",
                        running, release_);
            release_ = running;
            banner_ = image->banner.substr(0, image->banner.find_first_of(std::string_view("\0\n\r", 3)));
            distro_ = linux::parse_distro(banner_);
        }
    }

    const fs::path out_path = save_dir_ / (release_ + ".json.xz");
    const std::vector<linux::BtfInfo> blobs = detail::btf_blobs_to_try(find_btf_blobs());
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        const linux::BtfInfo& blob = blobs[i];
        log::debug("Trying BTF→ISF from blob #{} ({} bytes @ PA {:#x})", i + 1, blob.size,
                   blob.pa);
        const std::vector<std::uint8_t> bytes = linux::read_btf(layer_, blob);
        const BtfToIsfResult converted =
            btf_to_isf(bytes, release_, out_path, kallsyms.ok ? &kallsyms : nullptr,
                       image ? &*image : nullptr);
        if (!converted.ok) {
            log::debug("  BTF→ISF failed: {}", converted.error);
            continue;
        }
        std::unique_ptr<IsfSymbols> isf = load_isf_quietly(out_path);
        const std::string written_release = isf ? isf->kernel_release : std::string();
        if (written_release != release_)
            log::debug("  generated ISF kernel_release mismatch (got '{}')", written_release);
        if (converted.symbols == 0) {
            log::warn("BTF→ISF: generated {} types but 0 symbols (kallsyms not in dump) — keeping "
                      "as fallback, trying symbol-rich sources next",
                      converted.types);
            record_fallback(out_path, "btf-from-dump (types-only)", std::move(isf));
            return std::nullopt;
        }
        log::info("BTF→ISF: generated {} ({} types, {} symbols) — using as our ISF",
                  out_path.string(), converted.types, converted.symbols);
        return found(out_path, "btf+kallsyms-from-dump", std::move(isf));
    }
    return std::nullopt;
}

std::optional<SymbolResolveResult> Resolver::from_vmlinux()
{
    if (options_.vmlinux.empty())
        return std::nullopt;
    if (!is_regular_file_followed(options_.vmlinux))
        throw_error("--vmlinux file does not exist: {}", options_.vmlinux.string());
    log::info("Generating ISF from user-supplied vmlinux: {}", options_.vmlinux.string());
    fs::path produced = try_fetch(release_, save_dir_, options_.vmlinux);
    if (produced.empty()) {
        log::error("ISF generation from vmlinux failed");
        return std::nullopt;
    }
    log::info("Generated + cached ISF at: {}", produced.string());
    return found(produced, "from-vmlinux");
}

std::optional<SymbolResolveResult> Resolver::from_mirrors()
{
    if (!options_.http_cache)
        return std::nullopt;
    log::debug("Trying community symbol cache (HTTP)...");
    HttpFetchResult fetched = fetch_isf_from_mirrors(banner_, release_, save_dir_, default_isf_mirrors());
    if (!fetched.ok) {
        log::debug("HTTP cache miss: {}", fetched.error);
        return std::nullopt;
    }
    log::info("Downloaded ISF from {}", fetched.url);
    return found(fetched.path, "community-cache");
}

std::optional<SymbolResolveResult> Resolver::from_auto_fetch()
{
    if (!options_.auto_fetch)
        return std::nullopt;
    log::debug("--auto-fetch enabled, running symbol-fetch pipeline...");
    fs::path produced = try_fetch(release_, save_dir_, fs::path());
    if (produced.empty()) {
        log::error("Auto-fetch did not produce an ISF.");
        return std::nullopt;
    }
    log::info("Fetched + cached ISF at: {}", produced.string());
    return found(produced, "auto-fetched");
}

SymbolResolveResult Resolver::run()
{
    if (!options_.symbols.empty() && is_regular_file_followed(options_.symbols))
        return {options_.symbols, std::string(), "user-file"};
    // A path the user named that is not there is a mistake to report, not a
    // reason to fall back silently on the caches or the dump's BTF.
    if (!options_.symbols.empty()) {
        std::error_code ec;
        if (!fs::exists(options_.symbols, ec))
            throw_error("--symbols path does not exist: {}", options_.symbols.string());
        // Nor is a FIFO or a device (/dev/zero) a reason to use another ISF.
        const FileKind kind = file_kind(options_.symbols.string());
        if (kind != FileKind::Regular && kind != FileKind::Directory)
            throw_error("--symbols path is {}, not an ISF file or a directory: {}", file_kind_name(kind),
                        options_.symbols.string());
    }

    identify_release();

    if (detail::release_below_floor(release_)) {
        if (options_.symbols.empty() && options_.vmlinux.empty())
            throw_error("Unsupported kernel release '{}' is below Tarvelin's current compatibility "
                        "floor (4.18+ best effort). Older kernels use task/VMA/search layouts that "
                        "may not be fully handled. Re-run with --symbols <isf> or --vmlinux <path> "
                        "to force best-effort analysis, or use kallsyms triage.",
                        release_);
        log::warn("Kernel release '{}' is below the 4.18 best-effort floor; continuing because "
                  "explicit symbols were provided. Output may be incomplete.",
                  release_);
    }

    log::status("Detected kernel release: {} (distro={}, banner shown above)", release_, distro_);
    save_dir_ = symbol_save_dir(options_);

    if (auto result = from_user_dir())
        return std::move(*result);
    if (auto result = from_caches())
        return std::move(*result);
    if (fallback_path_.empty()) {
        if (auto result = from_dump_btf())
            return std::move(*result);
    }
    if (auto result = from_vmlinux())
        return std::move(*result);
    if (auto result = from_mirrors())
        return std::move(*result);
    if (auto result = from_auto_fetch())
        return std::move(*result);

    if (fallback_path_.empty() && !stale_path_.empty()) {
        log::warn("No other ISF available for {}: using {}, converted by an earlier version of tarvelin (some "
                  "types may be missed)",
                  release_, stale_path_.string());
        return found(stale_path_, "auto-discover-cache (earlier conversion)", std::move(stale_isf_));
    }
    if (fallback_path_.empty())
        cannot_resolve(release_, distro_, options_);
    log::warn("No symbol-rich ISF available for {} — falling back to types-only ISF {} (degraded: "
              "kernel-VA symbol anchors unavailable). For full symbols, re-run with --auto-fetch "
              "or --vmlinux <path>.",
              release_, fallback_path_.string());
    return found(fallback_path_, fallback_label_, std::move(fallback_isf_));
}

} // namespace

namespace detail {

bool release_below_floor(const std::string& release)
{
    std::size_t at = 0;
    const std::uint64_t major = read_number(release, at);
    if (at == 0 || at + 1 >= release.size() || release[at] != '.' || !is_digit(release[at + 1]))
        return false;
    ++at;
    const std::uint64_t minor = read_number(release, at);
    return major <= 3 || (major == 4 && minor <= 17);
}

bool looks_like_isf(const fs::path& path)
{
    if (!is_regular_file_followed(path))
        return false;
    if (path.extension() == ".json")
        return true;
    if (path.extension() != ".xz")
        return false;
    const std::string stem = path.stem().string();
    const std::size_t dot = stem.rfind('.');
    return dot != std::string::npos && std::string_view(stem).substr(dot) == ".json";
}

std::vector<linux::BtfInfo> btf_blobs_to_try(const std::vector<linux::BtfInfo>& found)
{
    std::vector<linux::BtfInfo> chosen;
    std::set<std::uint64_t> addresses;
    for (const linux::BtfInfo& blob : found) {
        if (chosen.size() >= kMaxBtfBlobsTried)
            break;
        if (addresses.insert(blob.pa).second)
            chosen.push_back(blob);
    }
    return chosen;
}

} // namespace detail

fs::path symbol_save_dir(const SymbolResolveOptions& options)
{
    if (!options.symbol_cache.empty())
        return options.symbol_cache;
    if (auto env = symbol_cache_env())
        return *env;
    return default_symbol_save_dir();
}

fs::path default_symbol_save_dir()
{
    if (fs::path cache = paths::user_write_dir("symbols", true); !cache.empty())
        return cache;
    return fs::current_path() / "symbols" / "linux";
}

std::vector<fs::path> symbol_search_dirs(const SymbolResolveOptions& options)
{
    std::vector<fs::path> dirs;
    if (!options.symbol_cache.empty())
        dirs.push_back(options.symbol_cache);
    dirs.emplace_back(fs::path("symbols") / "linux");
    dirs.emplace_back("symbols");
    if (auto env = symbol_cache_env())
        dirs.push_back(*env);
    for (fs::path& dir : paths::user_dirs("symbols"))
        dirs.push_back(std::move(dir));
    return dirs;
}

SymbolResolveResult resolve_symbols(const PhysicalLayer& layer, const SymbolResolveOptions& options,
                                    SymbolResolveByproducts& byproducts)
{
    byproducts = SymbolResolveByproducts{};
    return Resolver(layer, options, byproducts).run();
}

SymbolResolveResult resolve_symbols(const PhysicalLayer& layer, const SymbolResolveOptions& options)
{
    SymbolResolveByproducts byproducts;
    return resolve_symbols(layer, options, byproducts);
}

} // namespace orvik
