#include "symbols/btf_to_isf_declared.hpp"

#include <array>
#include <charconv>

namespace orvik {
namespace {

constexpr std::uint64_t kMaxDeclaredCount = 1u << 20;

// Each entry is the declaration in the 6.1 kernel's source; a kernel that
// lacks the symbol or the type, or whose symbol has less room than the
// type needs, leaves the symbol untyped (see btf_to_isf).
constexpr std::array kDeclaredSymbols = {
    // Boundaries of the kernel image (linker-script symbols, declared
    // "extern char _text[]" and so on).
    DeclaredSymbol{"_text", "char []"},
    DeclaredSymbol{"_stext", "char []"},
    DeclaredSymbol{"_etext", "char []"},
    // The first task, address space, namespaces and open files.
    DeclaredSymbol{"init_task", "struct task_struct"},
    DeclaredSymbol{"init_mm", "struct mm_struct"},
    DeclaredSymbol{"init_pid_ns", "struct pid_namespace"},
    DeclaredSymbol{"init_net", "struct net"},
    DeclaredSymbol{"init_uts_ns", "struct uts_namespace"},
    DeclaredSymbol{"init_files", "struct files_struct"},
    DeclaredSymbol{"init_top_pgt", "pgd_t []"},
    DeclaredSymbol{"gate_vma", "struct vm_area_struct"},
    // Where the direct map, vmalloc area and page array lie.
    DeclaredSymbol{"page_offset_base", "long unsigned int"},
    DeclaredSymbol{"vmalloc_base", "long unsigned int"},
    DeclaredSymbol{"vmemmap_base", "long unsigned int"},
    // Boot and machine description, time and memory counters.
    DeclaredSymbol{"boot_params", "struct boot_params"},
    DeclaredSymbol{"boot_cpu_data", "struct cpuinfo_x86"},
    DeclaredSymbol{"iomem_resource", "struct resource"},
    DeclaredSymbol{"jiffies_64", "u64"},
    DeclaredSymbol{"tick_nsec", "long unsigned int"},
    DeclaredSymbol{"_totalram_pages", "atomic_long_t"},
    DeclaredSymbol{"cap_last_cap", "int"},
    // Modules.
    DeclaredSymbol{"modules", "struct list_head"},
    DeclaredSymbol{"mod_tree", "struct mod_tree_root"},
    DeclaredSymbol{"module_kset", "struct kset *"},
    // The kernel log.
    DeclaredSymbol{"prb", "struct printk_ringbuffer *"},
    DeclaredSymbol{"log_buf", "char *"},
    DeclaredSymbol{"log_buf_len", "u32"},
    // Tables that hooks are looked for in. The system-call tables are
    // defined without a size ("const sys_call_ptr_t sys_call_table[] =
    // {...}"): their length is the space the linker gave them.
    DeclaredSymbol{"idt_table", "gate_desc [256]"},
    DeclaredSymbol{"sys_call_table", "sys_call_ptr_t [...]"},
    DeclaredSymbol{"ia32_sys_call_table", "sys_call_ptr_t [...]"},
    DeclaredSymbol{"x32_sys_call_table", "sys_call_ptr_t [...]"},
    DeclaredSymbol{"kprobe_table", "struct hlist_head [64]"},
    DeclaredSymbol{"keyboard_notifier_list", "struct atomic_notifier_head"},
    DeclaredSymbol{"tty_drivers", "struct list_head"},
    DeclaredSymbol{"prog_idr", "struct idr"},
    // File systems and the page cache.
    DeclaredSymbol{"super_blocks", "struct list_head"},
    DeclaredSymbol{"inode_hashtable", "struct hlist_head *"},
    DeclaredSymbol{"i_hash_shift", "unsigned int"},
    DeclaredSymbol{"empty_aops", "struct address_space_operations"},
    // Networking.
    DeclaredSymbol{"net_namespace_list", "struct list_head"},
    DeclaredSymbol{"socket_file_ops", "struct file_operations"},
    DeclaredSymbol{"sockfs_dentry_operations", "struct dentry_operations"},
    DeclaredSymbol{"tcp_hashinfo", "struct inet_hashinfo"},
    DeclaredSymbol{"udp_table", "struct udp_table"},
    DeclaredSymbol{"arp_tbl", "struct neigh_table"},
    DeclaredSymbol{"tcp4_seq_ops", "struct seq_operations"},
    DeclaredSymbol{"tcp6_seq_ops", "struct seq_operations"},
    DeclaredSymbol{"udp_seq_ops", "struct seq_operations"},
    DeclaredSymbol{"udp6_seq_ops", "struct seq_operations"},
    DeclaredSymbol{"udplite_seq_ops", "struct seq_operations"},
    DeclaredSymbol{"udplite6_seq_ops", "struct seq_operations"},
    DeclaredSymbol{"arp_seq_ops", "struct seq_operations"},
    DeclaredSymbol{"raw_seq_ops", "struct seq_operations"},
    DeclaredSymbol{"unix_seq_ops", "struct seq_operations"},
    DeclaredSymbol{"packet_seq_ops", "struct seq_operations"},
};

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

bool is_name(std::string_view text)
{
    if (text.empty() || text.front() == ' ' || text.back() == ' ')
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == ' ';
        if (!ok)
            return false;
    }
    return true;
}

// "[N]", "[]" or "[...]" at the end of `text`, removed from it.
bool take_array(std::string_view& text, DeclaredType& out)
{
    if (text.empty() || text.back() != ']')
        return true;
    const std::size_t open = text.rfind('[');
    if (open == std::string_view::npos)
        return false;
    const std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    text = trimmed(text.substr(0, open));
    if (inside.empty()) {
        out.array = DeclaredType::Array::Unsized;
    } else if (inside == "...") {
        out.array = DeclaredType::Array::ToNextSymbol;
    } else {
        std::uint64_t count = 0;
        const auto [end, error] = std::from_chars(inside.data(), inside.data() + inside.size(), count);
        if (error != std::errc() || end != inside.data() + inside.size() || count == 0 ||
            count > kMaxDeclaredCount)
            return false;
        out.array = DeclaredType::Array::Fixed;
        out.count = count;
    }
    return text.empty() || text.back() != ']';
}

} // namespace

std::span<const DeclaredSymbol> declared_kernel_symbols()
{
    return kDeclaredSymbols;
}

std::optional<DeclaredType> parse_declared_type(std::string_view text)
{
    DeclaredType out;
    text = trimmed(text);
    if (!take_array(text, out))
        return std::nullopt;
    while (!text.empty() && text.back() == '*') {
        ++out.pointers;
        text = trimmed(text.substr(0, text.size() - 1));
    }
    for (const auto& [keyword, base] : {std::pair{std::string_view("struct "), DeclaredType::Base::Struct},
                                        std::pair{std::string_view("union "), DeclaredType::Base::Union},
                                        std::pair{std::string_view("enum "), DeclaredType::Base::Enum}}) {
        if (text.starts_with(keyword)) {
            out.base = base;
            text = trimmed(text.substr(keyword.size()));
            if (text.find(' ') != std::string_view::npos)
                return std::nullopt;
            break;
        }
    }
    if (!is_name(text) || text == "struct" || text == "union" || text == "enum")
        return std::nullopt;
    out.name = text;
    return out;
}

} // namespace orvik
