#pragma once
// Netfilter hooks registered in the initial namespace (init_net.nf.hooks_*),
// each with the code its hook function lies in: the kernel's own text, a
// listed module, or neither (foreign). Ownership is decided by address
// ranges (kernel text from kallsyms or the ISF, module memory from the
// module list), never by the function's name.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::linux {

enum class CodeOwner {
    Kernel,  // inside the kernel image's text
    Module,  // inside a module on the module list
    Foreign, // neither: code the kernel does not account for
    Unknown, // not in a module, and the kernel text bounds are unknown
};

struct NetfilterHook {
    std::string family;     // "ipv4", "ipv6", "arp", "bridge"
    std::uint32_t hooknum = 0;
    std::uint32_t position = 0; // index in the hook's entry array (priority order)
    std::uint64_t function = 0;
    std::uint64_t priv = 0;
    CodeOwner owner = CodeOwner::Foreign;
    std::string owner_name; // symbol ("nf_conntrack_in+0x0") or module name, shown
};

struct NetfilterHooks {
    std::vector<NetfilterHook> hooks;
    std::uint64_t init_net = 0;
    bool walked = false;
    std::string problem;
    bool text_range_known = false; // kernel text bounds were found
};

inline constexpr std::uint32_t kMaxHookEntries = 1024;

NetfilterHooks enumerate_netfilter_hooks(const KernelView& view);

// Where code at `address` belongs (kernel text, a listed module, neither),
// with a name for it. Exposed for tests.
struct CodeLocation {
    CodeOwner owner = CodeOwner::Foreign;
    std::string name;
};
class CodeOwnerMap {
public:
    explicit CodeOwnerMap(const KernelView& view);
    CodeLocation locate(std::uint64_t address) const;
    bool text_range_known() const { return text_end_ > text_start_; }

private:
    struct Range {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::string name;
    };
    std::uint64_t text_start_ = 0;
    std::uint64_t text_end_ = 0;
    std::vector<std::pair<std::uint64_t, const std::string*>> symbols_; // sorted by address
    std::vector<Range> modules_;
};

const char* code_owner_name(CodeOwner owner);

std::string render_netfilter(const NetfilterHooks& hooks);
std::string format_netfilter(const KernelView& view);

} // namespace orvik::linux
