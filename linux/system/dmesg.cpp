// Reading the printk ring buffer.
//
// The ring buffer (struct printk_ringbuffer, pointed to by the symbol `prb`)
// holds two rings: a descriptor ring (prb_desc + printk_info per record,
// 2^count_bits of each) and a text data ring of 2^size_bits bytes. Each
// descriptor's state_var packs a 62-bit id with a 2-bit state; its
// text_blk_lpos gives the logical positions [begin, next) of the record's
// data block, which starts with the 8-byte id of its descriptor followed by
// the text. A block that would run past the end of the data ring is stored
// whole at the start of the ring instead: its `begin` stays in the previous
// wrap and `next` lies in the following one.

#include "linux/system/dmesg.hpp"

#include "base/log.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kIdMask = (1ULL << 62) - 1;
constexpr std::uint32_t kMaxCountBits = 24;
constexpr std::uint32_t kMaxSizeBits = 28;
constexpr std::uint16_t kMaxTextLen = 4095;
constexpr std::uint64_t kBlockIdSize = 8;

constexpr std::uint64_t kStateCommitted = 1;
constexpr std::uint64_t kStateFinalized = 2;

// Offsets and strides of the printk ring-buffer structures, all from the ISF.
struct PrintkLayout {
    std::uint64_t desc_ring = 0;
    std::uint64_t text_data_ring = 0;
    std::uint64_t count_bits = 0;
    std::uint64_t descs = 0;
    std::uint64_t infos = 0;
    std::uint64_t head_id = 0;
    std::uint64_t tail_id = 0;
    // Kernels before 6.10 have no last_finalized_seq; its value is not used.
    std::optional<std::uint64_t> last_finalized_seq;
    std::uint64_t size_bits = 0;
    std::uint64_t data = 0;
    std::uint64_t state_var = 0;
    std::uint64_t text_blk_lpos = 0;
    std::uint64_t begin = 0;
    std::uint64_t next = 0;
    std::uint64_t seq = 0;
    std::uint64_t ts_nsec = 0;
    std::uint64_t text_len = 0;
    std::uint64_t flags = 0;
    std::uint64_t desc_size = 0;
    std::uint64_t info_size = 0;
};

// The ring's members looked up through the typed structure layer, in the
// order asked. The first one the ISF lacks is kept, worded as the ISF's own
// lookups word it ("ISF: unknown type ..." / "ISF: type ... has no field
// ..."); every lookup after it gives 0.
class LayoutLookup {
public:
    explicit LayoutLookup(const IsfSymbols& isf) { view_.symbols = &isf; }

    std::uint64_t offset(std::string_view type, std::string_view member)
    {
        if (!missing_.empty())
            return 0;
        const KernelObject probe(view_, type, 0);
        const KRead<std::uint64_t> found = probe.offset(member);
        if (found)
            return *found;
        missing_ = found.error() == KReadError::MissingType
                       ? fmt::format("ISF: unknown type '{}'", type)
                       : fmt::format("ISF: type '{}' has no field '{}'", type, member);
        return 0;
    }

    // A member some kernels lack: empty when the ISF has none.
    std::optional<std::uint64_t> optional_offset(std::string_view type, std::string_view member) const
    {
        const KernelObject probe(view_, type, 0);
        const KRead<std::uint64_t> found = probe.offset(member);
        return found ? std::optional<std::uint64_t>(*found) : std::nullopt;
    }

    std::uint64_t size(std::string_view type)
    {
        if (!missing_.empty())
            return 0;
        if (const std::optional<StructLayout> layout = find_layout(view_, type))
            return layout->size();
        missing_ = fmt::format("ISF: unknown type '{}'", type);
        return 0;
    }

    // The first member or type the ISF lacks; empty when none.
    const std::string& missing() const { return missing_; }

private:
    KernelView view_;
    std::string missing_;
};

// The layout; `lookup.missing()` names the first item the ISF lacks.
PrintkLayout resolve_layout(LayoutLookup& lookup)
{
    PrintkLayout l;
    l.desc_ring = lookup.offset("printk_ringbuffer", "desc_ring");
    l.text_data_ring = lookup.offset("printk_ringbuffer", "text_data_ring");
    l.count_bits = lookup.offset("prb_desc_ring", "count_bits");
    l.descs = lookup.offset("prb_desc_ring", "descs");
    l.infos = lookup.offset("prb_desc_ring", "infos");
    l.head_id = lookup.offset("prb_desc_ring", "head_id");
    l.tail_id = lookup.offset("prb_desc_ring", "tail_id");
    l.last_finalized_seq = lookup.optional_offset("prb_desc_ring", "last_finalized_seq");
    l.size_bits = lookup.offset("prb_data_ring", "size_bits");
    l.data = lookup.offset("prb_data_ring", "data");
    l.state_var = lookup.offset("prb_desc", "state_var");
    l.text_blk_lpos = lookup.offset("prb_desc", "text_blk_lpos");
    l.begin = lookup.offset("prb_data_blk_lpos", "begin");
    l.next = lookup.offset("prb_data_blk_lpos", "next");
    l.seq = lookup.offset("printk_info", "seq");
    l.ts_nsec = lookup.offset("printk_info", "ts_nsec");
    l.text_len = lookup.offset("printk_info", "text_len");
    l.flags = lookup.offset("printk_info", "flags");
    l.desc_size = lookup.size("prb_desc");
    l.info_size = lookup.size("printk_info");
    return l;
}

// Above this an element size from the ISF is not believed.
constexpr std::uint64_t kMaxRecordTypeSize = 64 * 1024;

// Why the descriptor and info arrays cannot be walked with the ISF's element
// sizes, or empty: a size that does not reach past the last member read from
// each element would make the slots overlap (size 0 reads the first slot over
// and over), and an absurd one lies about the kernel.
std::string record_size_fault(const PrintkLayout& l)
{
    const std::uint64_t desc_end =
        std::max({l.state_var + 8, l.text_blk_lpos + l.begin + 8, l.text_blk_lpos + l.next + 8});
    const std::uint64_t info_end = std::max({l.seq + 8, l.ts_nsec + 8, l.text_len + 2, l.flags + 1});
    for (const auto& [type, size, end] : {std::tuple{"prb_desc", l.desc_size, desc_end},
                                          std::tuple{"printk_info", l.info_size, info_end}}) {
        if (size < end)
            return fmt::format("ISF type {} has size {}, which cannot hold the members read at offsets up to {}",
                               type, size, end);
        if (size > kMaxRecordTypeSize)
            return fmt::format("ISF type {} has size {}, above the {} bytes any kernel gives it", type, size,
                               kMaxRecordTypeSize);
    }
    return {};
}

template <typename T>
bool read_value(const KernelMemoryReader& read, std::uint64_t va, T& out)
{
    out = T{};
    return read(va, &out, sizeof(T));
}

// One record's text made printable on one line: drops carriage returns,
// keeps tab and 0x20-0x7e, shows every other byte as \xNN, so a line feed
// inside a record (one printk of several lines) reads "\x0a" as in
// /dev/kmsg and the record's whole text stays on its line. A backslash is
// doubled, as in every name the tree shows, so that a record holding the
// text "\x0a" never reads as one holding a line feed.
std::string clean_text(const std::uint8_t* bytes, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = bytes[i];
        if (c == 0x0d)
            continue;
        if (c == '\\')
            out += "\\\\";
        else if (c == 0x09 || (c >= 0x20 && c <= 0x7e))
            out.push_back(static_cast<char>(c));
        else
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
    return out;
}

// Where the data block described by [begin, next) lies in a data ring of
// `ring_size` bytes: its offset from the ring's start and its size (block id
// included). Empty for a block without data or one whose positions no
// writer could have produced.
struct BlockSpan {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

std::optional<BlockSpan> locate_block(std::uint64_t begin, std::uint64_t next, std::uint32_t size_bits)
{
    const std::uint64_t ring_size = 1ULL << size_bits;
    const std::uint64_t mask = ring_size - 1;
    // Data-less records (both positions odd) have no block.
    if ((begin & 1) && (next & 1))
        return std::nullopt;
    BlockSpan span;
    if ((begin >> size_bits) == (next >> size_bits) && begin < next) {
        span = {begin & mask, next - begin};
    } else if (((begin + ring_size) >> size_bits) == (next >> size_bits)) {
        // Would have run past the end of the ring: stored whole at its start.
        span = {0, next & mask};
    } else {
        return std::nullopt;
    }
    if (begin % kBlockIdSize != 0 || next % kBlockIdSize != 0 || span.size < kBlockIdSize)
        return std::nullopt;
    return span;
}

const char* const kNoPrbText =
    "; no `prb` symbol in ISF \xe2\x80\x94 old (pre-5.10) printk format or\n"
    "; this build was compiled with CONFIG_PRINTK=n.\n";

} // namespace

namespace {

// The ring's geometry and positions, read from the printk_ringbuffer.
struct RingHeader {
    std::uint32_t count_bits = 0;
    std::uint32_t size_bits = 0;
    std::uint64_t descs = 0;
    std::uint64_t infos = 0;
    std::uint64_t head_id = 0;
    std::uint64_t tail_id = 0;
    std::uint64_t data = 0;
};

// Reads the ring's header fields; false when one cannot be read.
bool read_ring_header(const KernelMemoryReader& read, const PrintkLayout& l, std::uint64_t rb, RingHeader& h)
{
    const std::uint64_t desc_ring = rb + l.desc_ring;
    const std::uint64_t data_ring = rb + l.text_data_ring;
    std::uint64_t last_finalized = 0;
    return read_value(read, desc_ring + l.count_bits, h.count_bits) &&
           read_value(read, desc_ring + l.descs, h.descs) && read_value(read, desc_ring + l.infos, h.infos) &&
           read_value(read, desc_ring + l.head_id, h.head_id) &&
           read_value(read, desc_ring + l.tail_id, h.tail_id) &&
           (!l.last_finalized_seq || read_value(read, desc_ring + *l.last_finalized_seq, last_finalized)) &&
           read_value(read, data_ring + l.size_bits, h.size_bits) && read_value(read, data_ring + l.data, h.data);
}

// What reading one descriptor slot gave.
enum class SlotOutcome {
    Record,   // `record` holds the slot's record
    Empty,    // no record of this id in the slot, or a record without text
    Skipped,  // the slot or its text could not be read or is implausible
    Overfull, // the records so far claim more text than the ring holds
};

SlotOutcome read_slot(const KernelMemoryReader& read, const PrintkLayout& l, const RingHeader& h,
                      std::uint64_t id, std::uint64_t& text_total, PrintkRecord& record)
{
    const std::uint64_t count = 1ULL << h.count_bits;
    const std::uint64_t ring_size = 1ULL << h.size_bits;
    const std::uint64_t slot = id & (count - 1);
    const std::uint64_t desc = h.descs + slot * l.desc_size;
    const std::uint64_t info = h.infos + slot * l.info_size;

    std::uint64_t state_var = 0;
    if (!read_value(read, desc + l.state_var, state_var))
        return SlotOutcome::Skipped;
    // A slot whose id is not the one walked holds an older or newer record
    // (or garbage): the record of this id does not exist.
    const std::uint64_t state = state_var >> 62;
    if ((state != kStateCommitted && state != kStateFinalized) || (state_var & kIdMask) != id)
        return SlotOutcome::Empty;

    std::uint64_t begin = 0;
    std::uint64_t next = 0;
    const std::uint64_t lpos = desc + l.text_blk_lpos;
    if (!read_value(read, lpos + l.begin, begin) || !read_value(read, lpos + l.next, next))
        return SlotOutcome::Empty;
    std::uint16_t text_len = 0;
    std::uint8_t flags = 0;
    if (!read_value(read, info + l.seq, record.seq) || !read_value(read, info + l.ts_nsec, record.ts_nsec) ||
        !read_value(read, info + l.text_len, text_len) || !read_value(read, info + l.flags, flags))
        return SlotOutcome::Skipped;
    if (text_len < 1 || text_len > kMaxTextLen)
        return SlotOutcome::Empty;
    const auto span = locate_block(begin, next, h.size_bits);
    if (!span || text_len > span->size - kBlockIdSize)
        return SlotOutcome::Skipped;
    if (text_total + text_len > ring_size)
        return SlotOutcome::Overfull;
    record.text.assign(text_len, '\0');
    if (!read(h.data + span->offset + kBlockIdSize, record.text.data(), text_len))
        return SlotOutcome::Skipped;
    text_total += text_len;
    record.level = (flags >> 5) & 7;
    return SlotOutcome::Record;
}

} // namespace

PrintkLog collect_printk_log(const IsfSymbols& isf, std::uint64_t symbol_shift, const KernelMemoryReader& read)
{
    PrintkLog log_out;
    const SymbolInfo* prb = isf.find_symbol("prb");
    if (!prb) {
        log_out.diagnostic = kNoPrbText;
        return log_out;
    }
    const std::uint64_t prb_va = prb->address + symbol_shift;
    log::debug("dmesg: prb symbol VA = {:#x}", prb_va);

    std::uint64_t rb = 0;
    if (!read_value(read, prb_va, rb) || rb == 0) {
        log_out.diagnostic = "; could not read prb pointer\n";
        return log_out;
    }
    log::debug("dmesg: printk_ringbuffer * = {:#x}", rb);

    LayoutLookup lookup(isf);
    const PrintkLayout l = resolve_layout(lookup);
    if (!lookup.missing().empty()) {
        log_out.diagnostic = fmt::format("; ISF lacks a printk-ringbuffer struct field: {}\n", lookup.missing());
        return log_out;
    }
    if (const std::string fault = record_size_fault(l); !fault.empty()) {
        log::warn("dmesg: kernel log not read: {}", fault);
        log_out.diagnostic = fmt::format("; kernel log not read: {}\n", fault);
        return log_out;
    }
    if (!l.last_finalized_seq)
        log::debug("dmesg: prb_desc_ring has no last_finalized_seq (kernel before 6.10)");

    RingHeader h;
    if (!read_ring_header(read, l, rb, h)) {
        log_out.diagnostic = "; failed to read printk_ringbuffer fields\n";
        return log_out;
    }
    if (h.count_bits < 1 || h.count_bits > kMaxCountBits || h.size_bits < 1 || h.size_bits > kMaxSizeBits) {
        log_out.diagnostic = fmt::format("; suspicious ringbuffer sizes: count_bits={} text_size_bits={}\n"
                                         "; (likely the pointer in `prb` didn't translate correctly)\n",
                                         h.count_bits, h.size_bits);
        return log_out;
    }

    const std::uint64_t count = 1ULL << h.count_bits;
    log_out.descriptor_count = count;
    log_out.ring_kb = (1ULL << h.size_bits) >> 10;
    log_out.head_id = h.head_id & kIdMask;
    log_out.tail_id = h.tail_id & kIdMask;
    log::info("dmesg: rb @ {:#x}; {} descriptors, {} KB text ring; head_id={:#x} tail_id={:#x}", rb, count,
              log_out.ring_kb, log_out.head_id, log_out.tail_id);

    // The live records' text blocks never overlap, so together they hold at
    // most the ring's size; descriptors that claim more are not believed.
    std::uint64_t text_total = 0;
    for (std::uint64_t id = log_out.tail_id; log_out.visited < count + 1; id = (id + 1) & kIdMask) {
        ++log_out.visited;
        PrintkRecord record;
        const SlotOutcome outcome = read_slot(read, l, h, id, text_total, record);
        if (outcome == SlotOutcome::Overfull) {
            log_out.overfull = true;
            break;
        }
        if (outcome == SlotOutcome::Skipped)
            ++log_out.skipped;
        else if (outcome == SlotOutcome::Record)
            log_out.records.push_back(std::move(record));
        if (id == log_out.head_id)
            break;
    }
    log::info("dmesg: emitted {} records, skipped {}", log_out.records.size(), log_out.skipped);
    return log_out;
}

bool kernel_log_has_records(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start && text[start] != ';')
            return true;
        start = end + 1;
    }
    return false;
}

std::string kernel_log_diagnostic(const std::string& text, std::size_t max)
{
    std::string out;
    std::size_t start = 0;
    while (start < text.size() && out.size() < max) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty() || line.front() != ';')
            continue;
        line.remove_prefix(1);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (!line.empty()) {
            if (!out.empty())
                out += ' ';
            out += line;
        }
    }
    if (out.size() > max)
        out.resize(max);
    return out;
}

std::string format_printk_record(const PrintkRecord& record)
{
    std::string line = fmt::format("[{:>5}.{:06}] <{}>", record.ts_nsec / 1000000000ULL,
                                   (record.ts_nsec % 1000000000ULL) / 1000, record.level);
    line += clean_text(reinterpret_cast<const std::uint8_t*>(record.text.data()), record.text.size());
    line.push_back('\n');
    return line;
}

std::string format_printk_log(const IsfSymbols& isf, std::uint64_t symbol_shift,
                              const KernelMemoryReader& read)
{
    const PrintkLog printk = collect_printk_log(isf, symbol_shift, read);
    if (!printk.diagnostic.empty())
        return printk.diagnostic;
    if (printk.records.empty() && !printk.overfull)
        return fmt::format("; walked {} descriptors but emitted 0 records.\n"
                           "; head_id={:#x} tail_id={:#x} desc_count={} text_size={} KB\n"
                           "; (descriptors may all be reserved/reusable, or text reads failed)\n",
                           printk.visited, printk.head_id, printk.tail_id, printk.descriptor_count,
                           printk.ring_kb);
    std::string out;
    out.reserve(64 * 1024);
    for (const PrintkRecord& record : printk.records)
        out += format_printk_record(record);
    if (printk.overfull) {
        log::warn("dmesg: descriptors claim more text than the {} KB text ring holds; walk stopped",
                  printk.ring_kb);
        out += fmt::format("; walk stopped after {} descriptors: the records claim more text than the "
                           "{} KB text ring holds\n",
                           printk.visited, printk.ring_kb);
    }
    return out;
}

PrintkLog collect_dmesg(const KernelView& view)
{
    if (!view.symbols || !view.kernel) {
        PrintkLog none;
        none.diagnostic = kNoPrbText;
        return none;
    }
    const KernelMemoryReader read = [&view](std::uint64_t va, void* buffer, std::uint64_t length) {
        return kva_read(view, va, buffer, length);
    };
    return collect_printk_log(*view.symbols, static_cast<std::uint64_t>(view.kernel->kaslr_virt), read);
}

std::string format_dmesg(const KernelView& view)
{
    if (!view.symbols || !view.kernel)
        return kNoPrbText;
    const KernelMemoryReader read = [&view](std::uint64_t va, void* buffer, std::uint64_t length) {
        return kva_read(view, va, buffer, length);
    };
    return format_printk_log(*view.symbols, static_cast<std::uint64_t>(view.kernel->kaslr_virt), read);
}

} // namespace orvik::linux
