#include "linux/system/boot_log_banner.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/system/dmesg.hpp"
#include "memory/kva_reader.hpp"
#include "memory/paging.hpp"
#include "symbols/banner_scan.hpp"
#include "symbols/banner_witnesses.hpp"
#include "symbols/isf_symbols.hpp"

#include <fmt/format.h>

#include <string_view>

namespace orvik::linux {

namespace {

std::string_view first_line(std::string_view text) { return text.substr(0, text.find_first_of("\n\r")); }

// The banner's record is printed first; a ring that wrapped past it holds
// other records first, and a "Linux version " line printed later (a module
// quoting it) is no copy of the boot's.
constexpr std::size_t kFirstRecords = 8;

// Whether the ISF stands with init_uts_ns against the banner `running`:
// its own banner names init_uts_ns's build or, when it carries none, its
// release is not the banner's.
bool isf_sides_with_uts(const IsfSymbols& isf, const UtsName& uts, std::string_view running)
{
    if (const std::string built = build_banner(isf); !built.empty())
        return banner_line_names_uts(first_line(built), uts);
    return !isf.kernel_release.empty() && parse_kernel_release(running) != isf.kernel_release;
}

} // namespace

std::optional<std::string> boot_log_banner(const PhysicalLayer& layer, const IsfSymbols& isf,
                                           const KernelContext& kernel)
{
    if (kernel.dtb_pa == 0 && kernel.direct_map_base == 0)
        return std::nullopt;
    const x86_64::PageTable table{&layer, kernel.dtb_pa};
    const KernelView view = kernel_view_of(layer, isf, kernel, kernel.dtb_pa != 0 ? &table : nullptr);
    const PrintkLog log = collect_printk_log(isf, static_cast<std::uint64_t>(kernel.kaslr_virt),
                                             [&](std::uint64_t va, void* buffer, std::uint64_t length) {
                                                 return kva_read(view, va, buffer, length);
                                             });
    for (std::size_t i = 0; i < log.records.size() && i < kFirstRecords; ++i) {
        const PrintkRecord& r = log.records[i];
        if (r.seq < kFirstRecords && std::string_view(r.text).starts_with(kBannerPrefix))
            return std::string(first_line(r.text));
    }
    return std::nullopt;
}

void weigh_boot_log_banner(KernelContext& kernel, const PhysicalLayer& layer, const IsfSymbols& isf)
{
    if (!kernel.isf_mismatch.empty() || isf.find_symbol("linux_banner") == nullptr ||
        isf.find_symbol("init_task") == nullptr)
        return;
    const std::optional<std::string> boot = boot_log_banner(layer, isf, kernel);
    if (!boot) {
        log::debug("kernel: the boot log holds no copy of the banner; it is weighed against init_uts_ns alone");
        return;
    }
    const std::string_view running = first_line(kernel.banner);
    if (same_build_banner(running, *boot)) {
        // The record names the banner's build. It speaks only where
        // init_uts_ns names another (a banner changed in its white space
        // alone is no contest of builds), and it is the weakest witness: a
        // rootkit edits a record of the ring as easily as the banner, so it
        // never outweighs init_uts_ns and the ISF's build together.
        if (kernel.banner_altered.empty())
            return;
        const UtsName uts = read_init_uts(layer, isf, kernel.kaslr_phys);
        if (!uts.read || banner_line_names_uts(running, uts))
            return;
        // Identification's finding is quoted without its conclusion: the
        // banner's is drawn once, at the end; the uts name's is another.
        const std::string_view before = without_banner_written_conclusion(kernel.banner_altered);
        if (isf_sides_with_uts(isf, uts, running))
            kernel.banner_altered = banner_written_finding(
                fmt::format("{}; the boot log's first record reads the same ('{}'), but a record of the ring is "
                            "written as easily and does not outweigh init_uts_ns and the ISF's build",
                            before, shown_name(*boot)));
        else
            kernel.banner_altered = fmt::format(
                "the kernel's init_uts_ns does not name the build its banner at linux_banner and its boot log "
                "read ('{}'): the kernel's uts name was written after boot ({})",
                shown_name(running), before);
        return;
    }
    // The banner, init_uts_ns and the ISF's build agree against the log:
    // two copies and the build outweigh one record of a ring that rootkits
    // edit to hide themselves.
    if (kernel.banner_altered.empty() && kernel.isf_other_build.empty()) {
        log::info("kernel: the boot log's banner '{}' is not the kernel's ('{}'), which init_uts_ns and the ISF "
                  "confirm; the log record is not believed",
                  shown_name(*boot), shown_name(running));
        return;
    }
    const auto it = isf.constant_data.find("linux_banner");
    const bool boot_is_isf_build = it != isf.constant_data.end() && same_build_banner(first_line(it->second), *boot);
    // Identification's finding, when it made one, is quoted without its
    // conclusion: the conclusion is drawn once.
    const std::string_view before = without_banner_written_conclusion(kernel.banner_altered);
    kernel.banner_altered = banner_written_finding(
        fmt::format("the kernel's banner at linux_banner reads '{}', but the kernel's boot log recorded '{}' at "
                    "boot{}{}",
                    shown_name(running), shown_name(*boot), before.empty() ? "" : "; ", before));
    if (boot_is_isf_build)
        kernel.isf_other_build.clear();
    log::warn("kernel: {}", kernel.banner_altered);
}

} // namespace orvik::linux
