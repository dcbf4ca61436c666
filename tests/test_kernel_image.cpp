// Where the running kernel image lies against its link-time addresses, and
// what an ISF converted from the dump makes of it: link-time symbol
// addresses and linux_banner's bytes as base64 constant_data, read back by
// the loader.

#include "base/base64.hpp"
#include "symbols/banner_scan.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/isf_writer.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_image.hpp"
#include "tests/support/fake_physical.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using nlohmann::json;
using orvik::linux::BannerCandidate;
using orvik::linux::KallsymsResult;
using orvik::linux::RunningKernelImage;
using tarvelin::test::FakePhysical;

namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\n", 4), "//4ACg=="},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(orvik::encode_base64(bytes), text);
        EXPECT_EQ(orvik::decode_base64(text), bytes) << text;
    }
    std::string every;
    for (int i = 0; i < 256; ++i)
        every += static_cast<char>(i);
    EXPECT_EQ(orvik::decode_base64(orvik::encode_base64(every)), every);
}

TEST(Base64, RejectsWhatIsNotBase64)
{
    for (const char* text : {"Zg=", "Zg", "Z===", "Zg=a", "Zm9v!A==", "Zm 9v", "=Zm9", "Zg==Zg==", "Zm9v\n"})
        EXPECT_FALSE(orvik::decode_base64(text).has_value()) << text;
}

// A running kernel image in a small physical space: _text at kTextPa,
// running kShift above where it was linked, with linux_banner and the boot
// protocol's boot_params in it.
constexpr std::uint64_t kLinkText = 0xffffffff81000000ull;
constexpr std::uint64_t kShift = 0x3a00000;
constexpr std::uint64_t kRunningText = kLinkText + kShift;
constexpr std::uint64_t kTextPa = 0x200000;
constexpr std::uint64_t kBannerOffset = 0x60360;
constexpr std::uint64_t kBootParamsOffset = 0x91dc0;
const std::string kBanner = "Linux version 6.1.0-test (builder@host) #1 SMP\n";

struct BootRecord {
    std::uint16_t version = 0x020f;
    std::uint64_t pref_address = 0x1000000;
    bool signatures = true;
    bool boot_params_symbol = true;
};

struct Fixture {
    FakePhysical layer{4ull << 20};
    KallsymsResult kallsyms;
    std::vector<BannerCandidate> banners;
};

void add_symbol(KallsymsResult& kallsyms, std::uint64_t address, char type, const std::string& name)
{
    kallsyms.by_name.emplace(name, kallsyms.entries.size());
    kallsyms.entries.push_back({address, type, name});
}

void build(Fixture& f, const BootRecord& s)
{
    f.kallsyms.ok = true;
    f.kallsyms.relative_base = kRunningText;
    add_symbol(f.kallsyms, kRunningText, 'T', "_text");
    add_symbol(f.kallsyms, kRunningText + kBannerOffset, 'D', "linux_banner");
    if (s.boot_params_symbol)
        add_symbol(f.kallsyms, kRunningText + kBootParamsOffset, 'B', "boot_params");

    // A stale copy of the banner lower down (an old image: page-aligned as
    // linux_banner, without boot_params) is found first; the copy in the
    // running image follows.
    const std::uint64_t stale = kTextPa + kBannerOffset - 0x100000;
    f.layer.write(stale, kBanner.data(), kBanner.size() + 1);
    f.layer.write(kTextPa + kBannerOffset, kBanner.data(), kBanner.size() + 1);
    f.banners = {{0x10, "Linux version junk", "junk", -1000},
                 {stale, kBanner.substr(0, kBanner.size() - 1), "6.1.0-test", 10},
                 {kTextPa + kBannerOffset, kBanner.substr(0, kBanner.size() - 1), "6.1.0-test", 10}};

    std::uint8_t header[0x268] = {};
    if (s.signatures) {
        const std::uint16_t flag = 0xAA55;
        std::memcpy(header + 0x1fe, &flag, 2);
        std::memcpy(header + 0x202, "HdrS", 4);
    }
    std::memcpy(header + 0x206, &s.version, 2);
    std::memcpy(header + 0x258, &s.pref_address, 8);
    f.layer.write(kTextPa + kBootParamsOffset, header, sizeof header);
}

TEST(KernelImage, LinkTimeTextFromTheBootProtocolsPreferredAddress)
{
    Fixture f;
    build(f, {});
    const RunningKernelImage image = orvik::linux::recover_running_kernel_image(f.layer, f.kallsyms, f.banners);
    EXPECT_EQ(image.running_text, kRunningText);
    EXPECT_EQ(image.text_pa, kTextPa);
    EXPECT_EQ(image.link_text, kLinkText);
    EXPECT_EQ(image.virt_shift, static_cast<std::int64_t>(kShift));
    EXPECT_EQ(image.banner, kBanner + '\0');
}

TEST(KernelImage, NoShiftWhereTheDumpDoesNotTellTheLinkAddress)
{
    struct Case {
        const char* what;
        std::function<void(BootRecord&)> change;
    };
    const Case cases[] = {
        {"boot protocol before pref_address", [](BootRecord& s) { s.version = 0x0209; }},
        {"preferred address 0", [](BootRecord& s) { s.pref_address = 0; }},
        {"preferred address not 2 MiB aligned", [](BootRecord& s) { s.pref_address = 0x1001000; }},
        {"running below the link address", [](BootRecord& s) { s.pref_address = 0x6000000; }},
        {"preferred address beyond the image mapping", [](BootRecord& s) { s.pref_address = 1ull << 40; }},
        {"no boot-protocol signatures", [](BootRecord& s) { s.signatures = false; }},
        {"no boot_params in kallsyms", [](BootRecord& s) { s.boot_params_symbol = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BootRecord s;
        c.change(s);
        Fixture f;
        build(f, s);
        const RunningKernelImage image =
            orvik::linux::recover_running_kernel_image(f.layer, f.kallsyms, f.banners);
        EXPECT_FALSE(image.virt_shift.has_value());
        EXPECT_EQ(image.link_text, 0u);
        EXPECT_EQ(image.running_text, kRunningText);
        // The banner is still there for the document.
        EXPECT_EQ(image.banner, kBanner + '\0');
    }
}

TEST(KernelImage, NothingWithoutAddressesOrTheImageSymbols)
{
    Fixture f;
    build(f, {});
    KallsymsResult names_only = f.kallsyms;
    names_only.relative_base = 0;
    KallsymsResult failed = f.kallsyms;
    failed.ok = false;
    KallsymsResult no_banner = f.kallsyms;
    no_banner.by_name.erase("linux_banner");
    for (const KallsymsResult* k : {&names_only, &failed, &no_banner}) {
        const RunningKernelImage image = orvik::linux::recover_running_kernel_image(f.layer, *k, f.banners);
        EXPECT_FALSE(image.virt_shift.has_value());
        EXPECT_EQ(image.text_pa, 0u);
    }
    // No banner hit at all: nothing placed, no banner.
    const RunningKernelImage image = orvik::linux::recover_running_kernel_image(f.layer, f.kallsyms, {});
    EXPECT_FALSE(image.virt_shift.has_value());
    EXPECT_TRUE(image.banner.empty());
}

// The document as a debug-kernel ISF has it: kernel-image symbols at their
// link-time addresses, per-CPU offsets as they are, linux_banner typed with
// its bytes; the loader reads those bytes back.
TEST(KernelImage, ConvertedDocumentCarriesLinkAddressesAndTheBanner)
{
    KallsymsResult kallsyms;
    kallsyms.ok = true;
    kallsyms.relative_base = kRunningText;
    add_symbol(kallsyms, kRunningText, 'T', "_text");
    add_symbol(kallsyms, kRunningText + 0x1a1aa40, 'D', "init_task");
    add_symbol(kallsyms, kRunningText + kBannerOffset, 'D', "linux_banner");
    add_symbol(kallsyms, 0x31c40, 'D', "runqueues");
    add_symbol(kallsyms, 0, 'D', "fixed_percpu_data");

    RunningKernelImage image;
    image.running_text = kRunningText;
    image.link_text = kLinkText;
    image.virt_shift = kShift;
    image.banner = kBanner + '\0';

    const orvik::IsfDocument doc = orvik::build_isf_document({}, "6.1.0-test", &kallsyms, &image);
    EXPECT_EQ(doc.symbols, 5u);
    const json& symbols = doc.json["symbols"];
    EXPECT_EQ(symbols["_text"], (json{{"address", kLinkText}}));
    EXPECT_EQ(symbols["init_task"], (json{{"address", kLinkText + 0x1a1aa40}}));
    EXPECT_EQ(symbols["runqueues"], (json{{"address", 0x31c40}}));
    EXPECT_EQ(symbols["fixed_percpu_data"], (json{{"address", 0}}));
    EXPECT_EQ(symbols["linux_banner"],
              (json{{"address", kLinkText + kBannerOffset},
                    {"constant_data", orvik::encode_base64(kBanner + '\0')},
                    {"type",
                     {{"count", kBanner.size() + 1},
                      {"kind", "array"},
                      {"subtype", {{"kind", "base"}, {"name", "char"}}}}}}));

    const auto isf = orvik::IsfSymbols::parse(orvik::serialize_isf_json(doc.json), "converted.json");
    ASSERT_NE(isf->find_symbol("linux_banner"), nullptr);
    EXPECT_EQ(isf->find_symbol("linux_banner")->address, kLinkText + kBannerOffset);
    EXPECT_EQ(isf->find_symbol("linux_banner")->type, "char[" + std::to_string(kBanner.size() + 1) + "]");
    ASSERT_EQ(isf->constant_data.count("linux_banner"), 1u);
    EXPECT_EQ(isf->constant_data.find("linux_banner")->second, kBanner + '\0');
    EXPECT_EQ(isf->constant_data.size(), 1u);

    // Without a measured shift the running addresses stay; the banner is
    // still written.
    image.virt_shift.reset();
    const orvik::IsfDocument unshifted = orvik::build_isf_document({}, "6.1.0-test", &kallsyms, &image);
    EXPECT_EQ(unshifted.json["symbols"]["init_task"]["address"], kRunningText + 0x1a1aa40);
    EXPECT_EQ(unshifted.json["symbols"]["linux_banner"]["constant_data"], orvik::encode_base64(kBanner + '\0'));
    // Without an image (as earlier versions wrote): running addresses, no banner.
    const orvik::IsfDocument plain = orvik::build_isf_document({}, "6.1.0-test", &kallsyms);
    EXPECT_EQ(plain.json["symbols"]["linux_banner"], (json{{"address", kRunningText + kBannerOffset}}));
}

TEST(KernelImage, LoaderSkipsConstantDataThatIsNotBase64)
{
    const auto isf = orvik::IsfSymbols::parse(
        R"({"symbols": {"a": {"address": 1, "constant_data": "not base64!"},
                        "b": {"address": 2, "constant_data": 7},
                        "c": {"address": 3, "constant_data": "TGludXg="}}})",
        "doc.json");
    EXPECT_EQ(isf->symbols.size(), 3u);
    EXPECT_EQ(isf->constant_data.size(), 1u);
    EXPECT_EQ(isf->constant_data.find("c")->second, "Linux");
}

} // namespace
