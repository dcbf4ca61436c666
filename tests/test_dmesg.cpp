// The kernel log reader on small synthetic printk ring buffers: record
// lines, text cleaning (records of several lines included), the descriptor walk, blocks that wrap at the end of
// the text ring, reused and damaged descriptors, and the diagnostic texts.

#include "linux/logs/crash_journal_crash.hpp"
#include "linux/logs/crash_journal_sources.hpp"
#include "linux/report/timeline_sources.hpp"
#include "linux/system/dmesg.hpp"
#include "symbols/isf_symbols.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using orvik::IsfSymbols;
using orvik::linux::format_printk_log;

namespace {

constexpr std::uint64_t kIdMask = (1ULL << 62) - 1;
constexpr std::uint64_t kReserved = 0;
constexpr std::uint64_t kCommitted = 1;
constexpr std::uint64_t kFinalized = 2;
constexpr std::uint64_t kReusable = 3;

// Addresses of the synthetic kernel.
constexpr std::uint64_t kPrbSymbol = 0xffffffff82a00000ULL; // ISF address of `prb`
constexpr std::uint64_t kRb = 0xffff888001000000ULL;
constexpr std::uint64_t kDescs = 0xffff888002000000ULL;
constexpr std::uint64_t kInfos = 0xffff888003000000ULL;
constexpr std::uint64_t kData = 0xffff888004000000ULL;

// Layout of a 6.1 kernel (offsets and sizes as its ISF states them).
constexpr std::uint64_t kDescSize = 24;
constexpr std::uint64_t kInfoSize = 88;
constexpr std::uint64_t kRbSize = 88;
constexpr std::uint64_t kTextDataRing = 48;

// The printk types of a kernel, with or without prb_desc_ring's
// last_finalized_seq (6.10 and later have it; 6.1 has last_finalized_id).
std::unique_ptr<IsfSymbols> make_isf(bool last_finalized_seq = false, bool with_prb = true)
{
    auto isf = std::make_unique<IsfSymbols>();
    auto add = [&](const char* type, std::uint64_t size,
                   std::vector<std::pair<const char*, std::uint64_t>> fields) {
        orvik::TypeInfo info;
        info.kind = "struct";
        info.size = size;
        for (const auto& [name, offset] : fields)
            info.fields[name] = orvik::FieldInfo{offset, "", ""};
        isf->types[type] = std::move(info);
    };
    add("printk_ringbuffer", kRbSize, {{"desc_ring", 0}, {"text_data_ring", kTextDataRing}, {"fail", 80}});
    add("prb_desc_ring", 48,
        {{"count_bits", 0},
         {"descs", 8},
         {"infos", 16},
         {"head_id", 24},
         {"tail_id", 32},
         {last_finalized_seq ? "last_finalized_seq" : "last_finalized_id", 40}});
    add("prb_data_ring", 32, {{"size_bits", 0}, {"data", 8}, {"head_lpos", 16}, {"tail_lpos", 24}});
    add("prb_desc", kDescSize, {{"state_var", 0}, {"text_blk_lpos", 8}});
    add("prb_data_blk_lpos", 16, {{"begin", 0}, {"next", 8}});
    add("printk_info", kInfoSize,
        {{"seq", 0}, {"ts_nsec", 8}, {"text_len", 16}, {"facility", 18}, {"flags", 19}, {"caller_id", 20}});
    if (with_prb)
        isf->symbols["prb"] = orvik::SymbolInfo{kPrbSymbol, ""};
    return isf;
}

// The same layout in a synthetic kernel's ISF.
void add_printk_types(tarvelin::test::SyntheticIsf& isf)
{
    using tarvelin::test::SyntheticIsf;
    const auto isf_types = make_isf();
    for (const auto& [name, type] : isf_types->types) {
        isf.set_type(name, type.size);
        for (const auto& [field, info] : type.fields)
            isf.set_field(name, field, info.offset, SyntheticIsf::kU64);
    }
}

// Kernel virtual memory made of a few separate regions; a read succeeds only
// when it lies wholly inside one of them.
class FakeKernelMemory {
public:
    void add(std::uint64_t va, std::size_t size) { regions_[va].assign(size, 0); }
    void remove(std::uint64_t va) { regions_.erase(va); }

    void put(std::uint64_t va, const void* data, std::size_t length)
    {
        std::uint8_t* at = locate(va, length);
        ASSERT_NE(at, nullptr) << fmt::format("test writes outside its regions at {:#x}", va);
        std::memcpy(at, data, length);
    }
    template <typename T>
    void put_value(std::uint64_t va, T value)
    {
        put(va, &value, sizeof(T));
    }

    std::vector<std::uint8_t> bytes(std::uint64_t va, std::size_t length)
    {
        const std::uint8_t* at = locate(va, length);
        if (!at)
            throw std::logic_error("FakeKernelMemory::bytes outside the regions");
        return {at, at + length};
    }

    bool read(std::uint64_t va, void* buffer, std::uint64_t length)
    {
        ++reads;
        std::memset(buffer, 0, length);
        const std::uint8_t* at = locate(va, length);
        if (!at)
            return false;
        std::memcpy(buffer, at, length);
        return true;
    }

    std::uint64_t reads = 0;

private:
    std::uint8_t* locate(std::uint64_t va, std::uint64_t length)
    {
        auto it = regions_.upper_bound(va);
        if (it == regions_.begin())
            return nullptr;
        --it;
        const std::uint64_t off = va - it->first;
        if (off > it->second.size() || length > it->second.size() - off)
            return nullptr;
        return it->second.data() + off;
    }

    std::map<std::uint64_t, std::vector<std::uint8_t>> regions_;
};

struct Record {
    std::uint64_t id;
    std::uint64_t begin;
    std::uint64_t next;
    std::string text;
    std::uint64_t ts_nsec;
    std::uint8_t flags;
};

// A printk ring buffer written the way the kernel writes one: records are
// appended at the data head; a block that would cross the end of the text
// ring goes whole to its start; the oldest records are made reusable when
// their descriptor slot or their text space is needed again.
class SyntheticRing {
public:
    SyntheticRing(std::uint32_t count_bits, std::uint32_t size_bits, std::uint64_t first_lpos = 0,
                  std::uint64_t first_id = 0)
        : count_bits_(count_bits), size_bits_(size_bits), head_lpos_(first_lpos),
          next_id_(first_id & kIdMask)
    {
        mem.add(kPrbSymbol, 8);
        mem.put_value(kPrbSymbol, kRb);
        mem.add(kRb, kRbSize);
        mem.add(kDescs, count() * kDescSize);
        mem.add(kInfos, count() * kInfoSize);
        mem.add(kData, ring_size());
        mem.put_value<std::uint32_t>(kRb + 0, count_bits);
        mem.put_value(kRb + 8, kDescs);
        mem.put_value(kRb + 16, kInfos);
        mem.put_value<std::uint32_t>(kRb + kTextDataRing, size_bits);
        mem.put_value(kRb + kTextDataRing + 8, kData);
        // As at boot: head and tail name one reusable descriptor just before
        // the first record's id.
        const std::uint64_t before = (next_id_ - 1) & kIdMask;
        write_desc(before, (kReusable << 62) | before, 1, 1);
        set_head_tail(before, before);
    }

    std::uint64_t count() const { return 1ULL << count_bits_; }
    std::uint64_t ring_size() const { return 1ULL << size_bits_; }
    std::uint64_t slot(std::uint64_t id) const { return id & (count() - 1); }
    std::uint64_t index(std::uint64_t lpos) const { return lpos & (ring_size() - 1); }

    void set_head_tail(std::uint64_t head, std::uint64_t tail)
    {
        head_id_ = head;
        tail_id_ = tail;
        mem.put_value(kRb + 24, head);
        mem.put_value(kRb + 32, tail);
    }

    void write_desc(std::uint64_t id, std::uint64_t state_var, std::uint64_t begin, std::uint64_t next)
    {
        const std::uint64_t d = kDescs + slot(id) * kDescSize;
        mem.put_value(d, state_var);
        mem.put_value(d + 8, begin);
        mem.put_value(d + 16, next);
    }
    void set_state(std::uint64_t id, std::uint64_t state) { set_state_var(id, (state << 62) | id); }
    void set_state_var(std::uint64_t id, std::uint64_t state_var)
    {
        mem.put_value(kDescs + slot(id) * kDescSize, state_var);
    }
    void write_info(std::uint64_t id, std::uint64_t seq, std::uint64_t ts_nsec, std::uint16_t text_len,
                    std::uint8_t flags)
    {
        const std::uint64_t i = kInfos + slot(id) * kInfoSize;
        mem.put_value(i, seq);
        mem.put_value(i + 8, ts_nsec);
        mem.put_value(i + 16, text_len);
        mem.put_value(i + 19, flags);
    }

    // Appends one finalized record; returns its id.
    std::uint64_t append(std::string_view text, std::uint64_t ts_nsec = 1'000'000, std::uint8_t flags = 6 << 5)
    {
        const std::uint64_t id = next_id_;
        next_id_ = (next_id_ + 1) & kIdMask;
        // A free descriptor slot: retire the tail while the ring is full.
        while (((id - tail_id_) & kIdMask) >= count())
            retire_tail();

        const std::uint64_t size = (8 + text.size() + 7) & ~7ULL;
        const std::uint64_t begin = head_lpos_;
        std::uint64_t next = begin + size;
        const bool wraps = (begin >> size_bits_) != (next >> size_bits_);
        if (wraps)
            next = (next & ~(ring_size() - 1)) + size;
        head_lpos_ = next;
        // Free the text space: every older block must lie wholly within the
        // last ring_size bytes before `next`.
        while (!live_.empty() && next - live_.front().begin > ring_size())
            retire_tail();

        mem.put_value(kData + index(begin), id);
        const std::uint64_t block = wraps ? 0 : index(begin);
        mem.put_value(kData + block, id);
        mem.put(kData + block + 8, text.data(), text.size());
        write_desc(id, (kFinalized << 62) | id, begin, next);
        write_info(id, seq_++, ts_nsec, static_cast<std::uint16_t>(text.size()), flags);
        live_.push_back({id, begin, next, std::string(text), ts_nsec, flags});
        set_head_tail(id, tail_id_);
        return id;
    }

    // The lines the live records should give.
    std::string expected() const
    {
        std::string out;
        for (const auto& r : live_)
            out += fmt::format("[{:>5}.{:06}] <{}>{}\n", r.ts_nsec / 1000000000, r.ts_nsec % 1000000000 / 1000,
                               r.flags >> 5, r.text);
        return out;
    }
    const std::deque<Record>& live() const { return live_; }
    std::uint64_t head_id() const { return head_id_; }
    std::uint64_t tail_id() const { return tail_id_; }

    std::string render(const IsfSymbols& isf, std::uint64_t shift = 0)
    {
        return format_printk_log(isf, shift, [this](std::uint64_t va, void* buffer, std::uint64_t length) {
            return mem.read(va, buffer, length);
        });
    }

    FakeKernelMemory mem;

private:
    void retire_tail()
    {
        if (!live_.empty() && live_.front().id == tail_id_) {
            set_state(tail_id_, kReusable);
            live_.pop_front();
        }
        tail_id_ = (tail_id_ + 1) & kIdMask;
    }

    std::uint32_t count_bits_;
    std::uint32_t size_bits_;
    std::uint64_t head_lpos_;
    std::uint64_t next_id_;
    std::uint64_t head_id_ = 0;
    std::uint64_t tail_id_ = 0;
    std::uint64_t seq_ = 0;
    std::deque<Record> live_;
};

std::string walked_text(std::uint64_t visited, std::uint64_t head, std::uint64_t tail, std::uint64_t count,
                        std::uint64_t kb)
{
    return fmt::format("; walked {} descriptors but emitted 0 records.\n"
                       "; head_id={:#x} tail_id={:#x} desc_count={} text_size={} KB\n"
                       "; (descriptors may all be reserved/reusable, or text reads failed)\n",
                       visited, head, tail, count, kb);
}

class DmesgSynthetic : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        isf_ = make_isf().release();
    }
    static void TearDownTestSuite()
    {
        delete isf_;
        isf_ = nullptr;
    }
    static IsfSymbols* isf_;
};
IsfSymbols* DmesgSynthetic::isf_ = nullptr;

// ---------------------------------------------------------------------------
// Record lines

TEST_F(DmesgSynthetic, RecordLineHasTimeLevelAndText)
{
    SyntheticRing ring(4, 12);
    ring.append("booting", 1'500'000'000, 0xc2);             // level 6, flags 2
    ring.append("late and urgent", 123456'000'001'999, 0x02); // level 0; wide seconds; truncated micros
    ring.append("zero", 0, 7 << 5);
    EXPECT_EQ(ring.render(*isf_), "[    1.500000] <6>booting\n"
                                  "[123456.000001] <0>late and urgent\n"
                                  "[    0.000000] <7>zero\n");
}

TEST_F(DmesgSynthetic, TextIsMadePrintable)
{
    struct Case {
        std::string raw;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a\tb\r\nc", "a\tb\\x0ac"},                  // tab kept, CR dropped, LF escaped
        {std::string("\x1b[1mbold"), "\\x1b[1mbold"}, // control byte escaped
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},             // UTF-8 shown byte by byte
        {std::string("nul\0mid", 7), "nul\\x00mid"},  // NUL does not end the text
        {"back\\slash ~\x7f", "back\\\\slash ~\\x7f"}, // backslash doubled, DEL escaped
        {"\\x0a", "\\\\x0a"},                       // the text of an escape is no escape
        {"\nshown", "\\x0ashown"},                     // a leading line feed hides nothing
        {"ends\n", "ends\\x0a"},                       // nor does a last one
    };
    SyntheticRing ring(4, 12);
    std::string expected;
    for (const auto& c : cases) {
        ring.append(c.raw, 2'000'000'000, 6 << 5);
        expected += "[    2.000000] <6>" + c.shown + "\n";
    }
    EXPECT_EQ(ring.render(*isf_), expected);
}

// A record of several lines (one printk with line feeds inside) stays one
// line with its whole text, and the crash scan and the timeline, which read
// the records through the same lines, see all of it.
TEST_F(DmesgSynthetic, RecordWithLineFeedsKeepsItsWholeTextOnOneLine)
{
    SyntheticRing ring(4, 12);
    ring.append("before", 1'000'000'000, 6 << 5);
    ring.append("Unstable clock detected\nIf you want to keep using it, add:\n  \"trace_clock=local\"\n"
                "on the kernel command line",
                2'000'000'000, 4 << 5);
    ring.append("WARNING: CPU: 0 PID: 1 at x\nCall Trace:\n <TASK>", 3'000'000'000, 4 << 5);
    ring.append("after", 4'000'000'000, 6 << 5);
    const std::string multi = "[    2.000000] <4>Unstable clock detected\\x0aIf you want to keep using it, add:"
                              "\\x0a  \"trace_clock=local\"\\x0aon the kernel command line\n";
    const std::string trace = "[    3.000000] <4>WARNING: CPU: 0 PID: 1 at x\\x0aCall Trace:\\x0a <TASK>\n";
    const std::string text = ring.render(*isf_);
    EXPECT_EQ(text, "[    1.000000] <6>before\n" + multi + trace + "[    4.000000] <6>after\n");

    // The crash scan matches a pattern that follows a line feed of the record.
    const auto events = orvik::linux::scan_crash_events(orvik::linux::make_dmesg_source(text));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].category, "call-trace");
    EXPECT_EQ(events[0].time, "[    3.000000]");
    EXPECT_EQ(events[0].evidence + "\n", trace);

    // The timeline's row carries the record's whole text.
    const orvik::linux::PrintkLog log = orvik::linux::collect_printk_log(
        *isf_, 0, [&ring](std::uint64_t va, void* buffer, std::uint64_t length) { return ring.mem.read(va, buffer, length); });
    ASSERT_EQ(log.records.size(), 4u);
    EXPECT_EQ(orvik::linux::dmesg_row(log.records[1], {}).summary + "\n", multi.substr(multi.find("] ") + 2));
}

TEST_F(DmesgSynthetic, SymbolAddressIsShiftedToTheRunningKernel)
{
    SyntheticRing ring(4, 12);
    ring.append("moved");
    // The pointer now lives 0x200000 above the ISF address.
    const std::uint64_t shift = 0x200000;
    ring.mem.add(kPrbSymbol + shift, 8);
    ring.mem.put_value(kPrbSymbol + shift, kRb);
    ring.mem.put_value(kPrbSymbol, std::uint64_t{0});
    EXPECT_EQ(ring.render(*isf_, shift), ring.expected());
    EXPECT_EQ(ring.render(*isf_, 0), "; could not read prb pointer\n");
}

TEST_F(DmesgSynthetic, LastFinalizedSeqIsUsedWhenPresentAndOptionalOtherwise)
{
    SyntheticRing ring(4, 12);
    ring.append("either layout");
    EXPECT_EQ(ring.render(*isf_), ring.expected());
    const auto newer = make_isf(/*last_finalized_seq=*/true);
    EXPECT_EQ(ring.render(*newer), ring.expected());
}

// ---------------------------------------------------------------------------
// Wrapping

TEST_F(DmesgSynthetic, BlockCrossingTheRingEndIsReadWholeFromTheStart)
{
    // 128-byte text ring: blocks of 40, 48 and 24 bytes fill it to 112; the
    // fourth record's 32-byte block cannot fit before the end and goes whole
    // to offset 0, over the first record.
    SyntheticRing ring(4, 7);
    ring.append(std::string(30, 'a'));                     // block 40 at 0
    ring.append(std::string(40, 'b'));                     // block 48 at 40
    ring.append("third record  16");                       // block 24 at 88
    const std::uint64_t id = ring.append("wraps: comes out whole"); // block 32
    const auto& wrapped = ring.live().back();
    ASSERT_EQ(wrapped.id, id);
    ASSERT_EQ(ring.index(wrapped.begin), 112u);
    ASSERT_EQ(wrapped.next - wrapped.begin, 128u - 112u + 32u);
    // The first record was overwritten and retired; the other three remain.
    ASSERT_EQ(ring.live().size(), 3u);
    EXPECT_EQ(ring.render(*isf_), ring.expected());
}

TEST_F(DmesgSynthetic, RingsThatWrappedManyTimesGiveTheirLiveRecords)
{
    struct Case {
        std::uint32_t count_bits;
        std::uint32_t size_bits;
        std::uint64_t first_lpos;
        std::uint64_t first_id;
    };
    const std::vector<Case> cases = {
        {3, 8, 0, 0},                              // descriptors and text both wrap
        {5, 8, 0, 100},                            // text space is the limit
        {2, 10, 0, 0},                             // descriptor slots are the limit
        {3, 8, 0 - (1ULL << 8), kIdMask - 20},     // positions as at boot; ids cross 2^62
        {4, 9, 0 - 3 * (1ULL << 9) + 40, kIdMask}, // positions cross 2^64
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("count_bits={} size_bits={} lpos={:#x} id={:#x}", c.count_bits, c.size_bits,
                                 c.first_lpos, c.first_id));
        SyntheticRing ring(c.count_bits, c.size_bits, c.first_lpos, c.first_id);
        for (int i = 0; i < 200; ++i)
            ring.append(fmt::format("record {} {}", i, std::string(static_cast<std::size_t>(i * 7 % 41), '.')),
                        static_cast<std::uint64_t>(i) * 1'000'123);
        ASSERT_GE(ring.live().size(), 2u);
        EXPECT_EQ(ring.render(*isf_), ring.expected());
    }
}

// ---------------------------------------------------------------------------
// The descriptor walk

TEST_F(DmesgSynthetic, WalkRunsFromTailToHeadAcrossTheIdWrap)
{
    SyntheticRing ring(4, 12);
    // Ids 2^62-1, 0 and 1, all reusable: three descriptors visited.
    ring.set_state(kIdMask, kReusable);
    ring.set_state(0, kReusable);
    ring.set_state(1, kReusable);
    ring.set_head_tail(1, kIdMask);
    EXPECT_EQ(ring.render(*isf_), walked_text(3, 1, kIdMask, 16, 4));

    ring.set_head_tail(5, 5);
    EXPECT_EQ(ring.render(*isf_), walked_text(1, 5, 5, 16, 4));

    // Head and tail read with their state bits set are used masked.
    ring.set_head_tail((3ULL << 62) | 1, (2ULL << 62) | kIdMask);
    EXPECT_EQ(ring.render(*isf_), walked_text(3, 1, kIdMask, 16, 4));
}

TEST_F(DmesgSynthetic, WalkVisitsAtMostOneMoreThanTheDescriptorCount)
{
    SyntheticRing ring(3, 12);
    ring.set_head_tail(1000, 0); // claims far more records than there are slots
    EXPECT_EQ(ring.render(*isf_), walked_text(9, 1000, 0, 8, 4));
}

TEST_F(DmesgSynthetic, EmptyRingAsAtBoot)
{
    SyntheticRing ring(5, 12, 0, 0);
    EXPECT_EQ(ring.render(*isf_), walked_text(1, kIdMask, kIdMask, 32, 4));
}

TEST_F(DmesgSynthetic, OnlyCommittedAndFinalizedDescriptorsOfTheWalkedIdGiveRecords)
{
    SyntheticRing ring(3, 12);
    const std::uint64_t a = ring.append("reserved");
    const std::uint64_t b = ring.append("committed");
    const std::uint64_t c = ring.append("reusable");
    const std::uint64_t d = ring.append("finalized");
    const std::uint64_t e = ring.append("slot reused by a later id");
    const std::uint64_t f = ring.append("slot holds an older id");
    ring.set_state(a, kReserved);
    ring.set_state(b, kCommitted);
    ring.set_state(c, kReusable);
    // Both keep their text block: only the id in the slot is wrong.
    ring.set_state_var(e, (kFinalized << 62) | (e + 8));
    ring.set_state_var(f, (kFinalized << 62) | ((f - 8) & kIdMask));
    (void)d;
    EXPECT_EQ(ring.render(*isf_), "[    0.001000] <6>committed\n"
                                  "[    0.001000] <6>finalized\n");
}

TEST_F(DmesgSynthetic, DamagedDescriptorsArePassedOver)
{
    SyntheticRing ring(4, 8);
    const std::uint64_t good1 = ring.append("good one");
    const std::uint64_t empty = ring.append("x");
    const std::uint64_t too_long = ring.append("y");
    const std::uint64_t dataless = ring.append("z");
    const std::uint64_t backwards = ring.append("begin after next");
    const std::uint64_t misaligned = ring.append("misaligned");
    const std::uint64_t far = ring.append("next two wraps ahead");
    const std::uint64_t overlong = ring.append("text_len beyond its block");
    const std::uint64_t good2 = ring.append("good two");
    (void)good1;
    (void)good2;
    const auto& live = ring.live();
    auto rec = [&](std::uint64_t id) {
        for (const auto& r : live)
            if (r.id == id)
                return r;
        ADD_FAILURE() << "no record " << id;
        return live.front();
    };
    ring.write_info(empty, 0, 1'000'000, 0, 6 << 5);
    ring.write_info(too_long, 0, 1'000'000, 4096, 6 << 5);
    ring.write_desc(dataless, (kFinalized << 62) | dataless, 1, 1);
    ring.write_desc(backwards, (kFinalized << 62) | backwards, rec(backwards).next, rec(backwards).begin);
    ring.write_desc(misaligned, (kFinalized << 62) | misaligned, rec(misaligned).begin + 4, rec(misaligned).next);
    ring.write_desc(far, (kFinalized << 62) | far, rec(far).begin, rec(far).next + 2 * ring.ring_size());
    ring.write_info(overlong, 0, 1'000'000, 200, 6 << 5);
    EXPECT_EQ(ring.render(*isf_), "[    0.001000] <6>good one\n"
                                  "[    0.001000] <6>good two\n");
}

TEST_F(DmesgSynthetic, UnreadableDescriptorsInfosAndTextAreSkipped)
{
    // Two descriptor slots sit in a hole of their own: the descriptor array
    // is split into readable pieces around them.
    SyntheticRing ring(3, 12);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(ring.append(fmt::format("record {}", i)));
    ring.mem.remove(kData);
    // Text readable only for records 0 to 3.
    ring.mem.add(kData, ring.live()[4].begin);
    for (const auto& r : ring.live()) {
        if (r.id < ids[4]) {
            ring.mem.put_value(kData + r.begin, r.id);
            ring.mem.put(kData + r.begin + 8, r.text.data(), r.text.size());
        }
    }
    // Info of record 1 unreadable, descriptor of record 2 unreadable.
    ring.mem.remove(kInfos);
    ring.mem.add(kInfos, kInfoSize * ring.slot(ids[1]));
    ring.mem.add(kInfos + kInfoSize * ring.slot(ids[2]), kInfoSize * (8 - ring.slot(ids[2])));
    ring.mem.remove(kDescs);
    ring.mem.add(kDescs, kDescSize * ring.slot(ids[2]));
    ring.mem.add(kDescs + kDescSize * ring.slot(ids[3]), kDescSize * (8 - ring.slot(ids[3])));
    for (const auto& r : ring.live()) {
        if (r.id != ids[2]) {
            ring.write_desc(r.id, (kFinalized << 62) | r.id, r.begin, r.next);
            if (r.id != ids[1])
                ring.write_info(r.id, 0, r.ts_nsec, static_cast<std::uint16_t>(r.text.size()), r.flags);
        }
    }
    EXPECT_EQ(ring.render(*isf_), "[    0.001000] <6>record 0\n"
                                  "[    0.001000] <6>record 3\n");
}

TEST_F(DmesgSynthetic, DescriptorsClaimingMoreTextThanTheRingHoldsStopTheWalk)
{
    // Every descriptor points at the same block: together they claim far
    // more text than a 256-byte ring can hold.
    SyntheticRing ring(6, 8);
    const std::string text(100, 'r');
    const std::uint64_t first = ring.append(text);
    const auto block = ring.live().front();
    for (std::uint64_t id = first + 1; id < first + 64; ++id) {
        ring.write_desc(id, (kFinalized << 62) | id, block.begin, block.next);
        ring.write_info(id, id, 1'000'000, static_cast<std::uint16_t>(text.size()), 6 << 5);
    }
    ring.set_head_tail(first + 63, first);
    const std::string line = "[    0.001000] <6>" + text + "\n";
    EXPECT_EQ(ring.render(*isf_), line + line +
                                      "; walk stopped after 3 descriptors: the records claim more text "
                                      "than the 0 KB text ring holds\n");
}

// ---------------------------------------------------------------------------
// Diagnostic texts

TEST_F(DmesgSynthetic, MissingSymbolOrUnreadablePointer)
{
    SyntheticRing ring(4, 12);
    ring.append("never shown");
    const auto no_prb = make_isf(false, /*with_prb=*/false);
    EXPECT_EQ(ring.render(*no_prb), "; no `prb` symbol in ISF \xe2\x80\x94 old (pre-5.10) printk format or\n"
                                    "; this build was compiled with CONFIG_PRINTK=n.\n");

    ring.mem.put_value(kPrbSymbol, std::uint64_t{0});
    EXPECT_EQ(ring.render(*isf_), "; could not read prb pointer\n");
    ring.mem.remove(kPrbSymbol);
    EXPECT_EQ(ring.render(*isf_), "; could not read prb pointer\n");
}

TEST_F(DmesgSynthetic, MissingFieldOrTypeIsNamed)
{
    SyntheticRing ring(4, 12);
    ring.append("never shown");
    struct Case {
        const char* type;
        const char* field; // null: remove the whole type
        std::string message;
    };
    const std::vector<Case> cases = {
        {"prb_desc_ring", "head_id", "ISF: type 'prb_desc_ring' has no field 'head_id'"},
        {"printk_info", "flags", "ISF: type 'printk_info' has no field 'flags'"},
        {"prb_data_blk_lpos", "next", "ISF: type 'prb_data_blk_lpos' has no field 'next'"},
        {"prb_desc", nullptr, "ISF: unknown type 'prb_desc'"},
        {"printk_ringbuffer", nullptr, "ISF: unknown type 'printk_ringbuffer'"},
    };
    for (const auto& c : cases) {
        auto isf = make_isf();
        if (c.field)
            isf->types[c.type].fields.erase(c.field);
        else
            isf->types.erase(c.type);
        EXPECT_EQ(ring.render(*isf), "; ISF lacks a printk-ringbuffer struct field: " + c.message + "\n");
    }
}

// Element sizes that cannot hold the members read from each element (size
// 0 reads the first slot over and over) or that no kernel gives: the ring
// is not read, and the type is named.
TEST_F(DmesgSynthetic, AbsurdRecordTypeSizesAreRefused)
{
    SyntheticRing ring(4, 12);
    ring.append("never shown");
    struct Case {
        const char* type;
        std::uint64_t size;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"prb_desc", 0, "ISF type prb_desc has size 0, which cannot hold the members read at offsets up to 24"},
        {"prb_desc", 16, "ISF type prb_desc has size 16, which cannot hold the members read at offsets up to 24"},
        {"printk_info", 0, "ISF type printk_info has size 0, which cannot hold the members read at offsets up to 20"},
        {"printk_info", 1ULL << 40,
         "ISF type printk_info has size 1099511627776, above the 65536 bytes any kernel gives it"},
    };
    for (const Case& c : cases) {
        auto isf = make_isf();
        isf->types[c.type].size = c.size;
        EXPECT_EQ(ring.render(*isf), "; kernel log not read: " + c.why + "\n");
    }
}

TEST_F(DmesgSynthetic, UnreadableHeader)
{
    SyntheticRing ring(4, 12);
    ring.append("never shown");
    ring.mem.remove(kRb);
    ring.mem.add(kRb, kTextDataRing + 8); // text_data_ring.data cut off
    EXPECT_EQ(ring.render(*isf_), "; failed to read printk_ringbuffer fields\n");
}

TEST_F(DmesgSynthetic, ImplausibleRingSizesAreReportedWithoutWalking)
{
    struct Case {
        std::uint32_t count_bits;
        std::uint32_t size_bits;
    };
    const std::vector<Case> cases = {{0, 12}, {25, 12}, {4, 0}, {4, 29}, {0xffffffffu, 0xdeadbeefu}};
    for (const auto& c : cases) {
        SyntheticRing ring(4, 12);
        ring.append("never shown");
        ring.mem.put_value(kRb + 0, c.count_bits);
        ring.mem.put_value(kRb + kTextDataRing, c.size_bits);
        const std::uint64_t reads_before = ring.mem.reads;
        EXPECT_EQ(ring.render(*isf_),
                  fmt::format("; suspicious ringbuffer sizes: count_bits={} text_size_bits={}\n"
                              "; (likely the pointer in `prb` didn't translate correctly)\n",
                              c.count_bits, c.size_bits));
        EXPECT_LE(ring.mem.reads - reads_before, 10u) << "no descriptor may be read";
    }
}

TEST_F(DmesgSynthetic, LargestPlausibleRingWithNothingReadableEnds)
{
    // 2^24 descriptors, none readable: the walk is capped at count + 1 and
    // ends with the "walked" text.
    SyntheticRing ring(3, 12);
    ring.mem.put_value<std::uint32_t>(kRb + 0, 24);
    ring.mem.put_value<std::uint32_t>(kRb + kTextDataRing, 28);
    ring.mem.put_value(kRb + 8, std::uint64_t{0xffffc90000000000ULL});
    ring.set_head_tail(kIdMask, 0);
    EXPECT_EQ(ring.render(*isf_), walked_text((1ULL << 24) + 1, kIdMask, 0, 1ULL << 24, 1ULL << 18));
}

// ---------------------------------------------------------------------------
// Through the Engine

TEST(DmesgEngine, ReadsTheRingThroughTheEnginesKernelMemory)
{
    // A ring with a wrapped text ring, moved into a synthetic kernel whose
    // two KASLR shifts differ: `prb` and the static ring in the kernel image,
    // descriptors in the direct map, the text ring in page-mapped vmalloc
    // memory (records cross its page boundary).
    SyntheticRing ring(5, 13);
    for (int i = 0; i < 300; ++i)
        ring.append(fmt::format("engine record {} {}", i, std::string(static_cast<std::size_t>(i * 13 % 97), '-')),
                    static_cast<std::uint64_t>(i) * 7'000'001);
    ASSERT_GE(ring.live().size(), 10u);

    tarvelin::test::SyntheticKernel k;
    ASSERT_NE(k.layout().kaslr_phys, k.layout().kaslr_virt);
    add_printk_types(k.isf());
    const std::uint64_t rb = k.add_image_symbol("printk_rb_static", kRbSize);
    const std::uint64_t prb = k.add_image_symbol("prb", 8);
    const std::uint64_t descs = k.alloc(ring.count() * kDescSize);
    const std::uint64_t infos = k.alloc(ring.count() * kInfoSize);
    const std::uint64_t data = k.alloc_vmalloc(ring.ring_size());
    auto copy = [&](std::uint64_t to, std::uint64_t from, std::size_t length) {
        const auto bytes = ring.mem.bytes(from, length);
        k.write(to, bytes.data(), bytes.size());
    };
    copy(rb, kRb, kRbSize);
    copy(descs, kDescs, ring.count() * kDescSize);
    copy(infos, kInfos, ring.count() * kInfoSize);
    copy(data, kData, ring.ring_size());
    k.write_u64(prb, rb);
    k.write_u64(rb + 8, descs);
    k.write_u64(rb + 16, infos);
    k.write_u64(rb + kTextDataRing + 8, data);

    auto engine = k.make_engine();
    const std::string expected = ring.expected();
    EXPECT_EQ(orvik::linux::format_dmesg(*engine), expected);

    k.isf().remove_symbol("prb");
    auto without = k.make_engine();
    const auto text = orvik::linux::format_dmesg(*without);
    EXPECT_EQ(std::string(text.begin(), text.end()).rfind("; no `prb` symbol in ISF", 0), 0u);
}

} // namespace
