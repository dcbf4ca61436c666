#include "symbols/kernel_image.hpp"

#include "base/byte_order.hpp"
#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/banner_scan.hpp"
#include "symbols/dtb_resolver.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace orvik::linux {
namespace {

// The x86 boot protocol's setup header inside struct boot_params.
constexpr std::size_t kBootFlagOffset = 0x1fe;     // u16 0xAA55
constexpr std::size_t kHeaderMagicOffset = 0x202;  // u32 "HdrS"
constexpr std::size_t kVersionOffset = 0x206;      // u16 protocol version
constexpr std::size_t kPrefAddressOffset = 0x258;  // u64, protocol 2.10 and later
constexpr std::size_t kSetupHeaderEnd = 0x268;
constexpr std::uint16_t kBootFlag = 0xAA55;
constexpr std::uint32_t kHeaderMagic = 0x53726448;
constexpr std::uint16_t kFirstVersionWithPrefAddress = 0x020a;

// Every symbol used here lies in the kernel image, which the kernel image
// mapping bounds to 1 GiB.
constexpr std::uint64_t kMaxImageSpan = 1ULL << 30;
constexpr std::uint64_t kPage = 4096;
// Banner hits examined; a dump holds a handful of copies of the banner.
constexpr std::size_t kMaxHitsTried = 64;
constexpr std::size_t kMaxBannerBytes = 512;
constexpr std::string_view kBannerPrefix = "Linux version ";

struct SetupHeader {
    std::uint16_t version = 0;
    std::uint64_t pref_address = 0;
};

// The setup header of the boot_params at `pa`, when it carries the boot
// protocol's signatures.
std::optional<SetupHeader> read_setup_header(const PhysicalLayer& layer, std::uint64_t pa)
{
    std::array<std::uint8_t, kSetupHeaderEnd> bytes{};
    if (layer.read(pa, bytes.data(), bytes.size()) != bytes.size())
        return std::nullopt;
    if (le16(bytes.data() + kBootFlagOffset) != kBootFlag ||
        le32(bytes.data() + kHeaderMagicOffset) != kHeaderMagic)
        return std::nullopt;
    SetupHeader header;
    header.version = le16(bytes.data() + kVersionOffset);
    if (header.version >= kFirstVersionWithPrefAddress)
        header.pref_address = le64(bytes.data() + kPrefAddressOffset);
    return header;
}

// linux_banner's bytes at `pa`, NUL included; empty unless it reads as a
// banner ending within the bytes read.
std::string read_banner_bytes(const PhysicalLayer& layer, std::uint64_t pa)
{
    char text[kMaxBannerBytes];
    const std::uint64_t got = layer.read(pa, text, sizeof text);
    const void* nul = std::memchr(text, 0, static_cast<std::size_t>(got));
    if (nul == nullptr)
        return {};
    const std::string_view banner(text, static_cast<std::size_t>(static_cast<const char*>(nul) - text) + 1);
    if (banner.substr(0, kBannerPrefix.size()) != kBannerPrefix)
        return {};
    return std::string(banner);
}

} // namespace

RunningKernelImage recover_running_kernel_image(const PhysicalLayer& layer,
                                                const KallsymsResult& kallsyms,
                                                const std::vector<BannerCandidate>& banners)
{
    RunningKernelImage image;
    if (!kallsyms.ok || kallsyms.relative_base == 0)
        return image;
    const KallsymsEntry* text = find_symbol(kallsyms, "_text");
    const KallsymsEntry* banner = find_symbol(kallsyms, "linux_banner");
    const KallsymsEntry* boot_params = find_symbol(kallsyms, "boot_params");
    if (text == nullptr || banner == nullptr) {
        log::debug("kernel image: kallsyms lacks _text or linux_banner");
        return image;
    }
    image.running_text = text->address;
    const std::uint64_t banner_offset = banner->address - text->address;
    if (banner->address < text->address || banner_offset >= kMaxImageSpan) {
        log::debug("kernel image: linux_banner {:#x} lies outside the image at _text {:#x}",
                   banner->address, text->address);
        return image;
    }
    const bool have_boot_params = boot_params != nullptr && boot_params->address >= text->address &&
                                  boot_params->address - text->address < kMaxImageSpan;
    if (!have_boot_params)
        log::debug("kernel image: kallsyms has no usable boot_params");

    // The running image is where a banner hit, taken as linux_banner, puts
    // boot_params with its boot-protocol signatures. boot_params is filled
    // at boot, so a stale copy of the image elsewhere does not pass.
    std::size_t tried = 0;
    std::optional<SetupHeader> header;
    for (const BannerCandidate& candidate : banners) {
        if (!have_boot_params || tried == kMaxHitsTried)
            break;
        if (candidate.score < 0 || candidate.pa < banner_offset)
            continue;
        ++tried;
        const std::uint64_t text_pa = candidate.pa - banner_offset;
        if (text_pa % kPage != 0)
            continue;
        header = read_setup_header(layer, text_pa + (boot_params->address - text->address));
        if (!header)
            continue;
        image.text_pa = text_pa;
        image.banner = read_banner_bytes(layer, candidate.pa);
        log::debug("kernel image: _text {:#x} at PA {:#x} (boot protocol {:x}.{:02x}, preferred load "
                   "address {:#x})",
                   image.running_text, text_pa, header->version >> 8, header->version & 0xff,
                   header->pref_address);
        break;
    }
    if (image.banner.empty())
        if (const BannerCandidate* best = select_best_banner(banners))
            image.banner = read_banner_bytes(layer, best->pa);

    if (!header) {
        log::warn("kernel image: boot_params not found in the dump — cannot tell where the kernel "
                  "was linked");
        return image;
    }
    const std::uint64_t pref = header->pref_address;
    if (pref == 0 || pref % static_cast<std::uint64_t>(kKaslrAlign) != 0 || pref >= kMaxImageSpan) {
        log::warn("kernel image: boot_params gives no usable preferred load address ({:#x}) — "
                  "cannot tell where the kernel was linked",
                  pref);
        return image;
    }
    const std::uint64_t link_text = kKernelImageBase + pref;
    const auto shift = static_cast<std::int64_t>(image.running_text - link_text);
    if (!is_plausible_virt_shift(shift)) {
        log::warn("kernel image: _text {:#x} against link-time {:#x} is no KASLR shift — cannot tell "
                  "where the kernel was linked",
                  image.running_text, link_text);
        return image;
    }
    image.link_text = link_text;
    image.virt_shift = shift;
    return image;
}

} // namespace orvik::linux
