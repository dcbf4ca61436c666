#pragma once
// Typed access to kernel structures: a KernelObject is an address with its
// type's layout (resolved from the ISF), whose members are read by name
// through the one kernel reader.
//
// Every read answers with a KRead<T>, which tells the two ways of failing
// apart:
//   - the ISF lacks the type or the member (layout_missing(); missing()
//     names it as "type.member"): the analysis writes its "; " diagnostic;
//   - the address could not be read (unreadable()): the analysis uses zeros
//     or defaults, as for any unreadable structure.
//
//   const KernelObject task(view, "task_struct", task_va);
//   const std::uint32_t pid = task.u32("pid").value_or(0);
//   const KRead<KernelObject> mm = task.deref("mm", "mm_struct");
//   if (mm.layout_missing()) return fmt::format("; ISF lacks {}\n", mm.missing());
//
// Kernel lists go through walk_kernel_list (the shared capped, cycle-safe
// walker of base/list_walk.hpp), which hands each entry over as the object
// that contains it (container_of).

#include "base/list_walk.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace orvik {
struct TypeInfo;
struct FieldInfo;
} // namespace orvik

namespace orvik::linux {

// Why a typed read has no value.
enum class KReadError {
    None,
    MissingType,  // the ISF has no such type (or no such symbol)
    MissingField, // the type has no such member
    Unreadable,   // the memory could not be read
};

// The value of a typed read, or why there is none.
template <typename T>
class KRead {
public:
    KRead(T value) : value_(std::move(value)) {}
    static KRead failure(KReadError error, std::string what)
    {
        KRead read;
        read.error_ = error;
        read.what_ = std::move(what);
        return read;
    }
    // A failure of another value type carried over.
    template <typename U>
    static KRead from(const KRead<U>& other)
    {
        return failure(other.error(), other.missing());
    }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    KReadError error() const { return error_; }
    bool layout_missing() const { return error_ == KReadError::MissingType || error_ == KReadError::MissingField; }
    bool unreadable() const { return error_ == KReadError::Unreadable; }
    // "type.member" (or the type or symbol alone) for a missing layout; the
    // address in hexadecimal for an unreadable one.
    const std::string& missing() const { return what_; }

    const T& value() const& { return *value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

private:
    KRead() = default;
    std::optional<T> value_;
    KReadError error_ = KReadError::None;
    std::string what_;
};

// A structure's layout as the ISF describes it: a handle on the ISF's own
// description of the type (resolved once, at load), valid while the ISF is.
class StructLayout {
public:
    StructLayout(std::string_view name, const TypeInfo& type) : name_(name), type_(&type) {}
    std::string_view name() const { return name_; }
    std::uint64_t size() const;
    // Offset of a member (members of anonymous structs and unions included).
    std::optional<std::uint64_t> offset(std::string_view member) const;
    const FieldInfo* field(std::string_view member) const;

private:
    std::string_view name_;
    const TypeInfo* type_;
};

// The layout of `type`; empty when the ISF has no such type.
std::optional<StructLayout> find_layout(const KernelView& view, std::string_view type);

// The offset of `member` within `type`, for code that reads raw records
// (a physical scan, a fixed-layout walk) rather than objects; fails with
// MissingType (naming the type) or MissingField (naming "type.member")
// when the ISF lacks it.
KRead<std::uint64_t> offset_of(const KernelView& view, std::string_view type, std::string_view member);

// An instance of a kernel structure at a kernel virtual address.
class KernelObject {
public:
    // The object keeps a pointer to `view`, which must outlive it (an
    // Engine's view made on the fly would not: make one view and keep it).
    KernelObject(const KernelView& view, std::string_view type, std::uint64_t address);
    KernelObject(KernelView&&, std::string_view, std::uint64_t) = delete;

    std::uint64_t address() const { return address_; }
    const std::string& type() const { return type_; }
    // Empty when the ISF lacks the type.
    const std::optional<StructLayout>& layout() const { return layout_; }
    bool has_layout() const { return layout_.has_value(); }
    const KernelView& view() const { return *view_; }

    // Offset and address of a member; fail only on a missing layout.
    KRead<std::uint64_t> offset(std::string_view member) const;
    KRead<std::uint64_t> member_address(std::string_view member) const;

    // Little-endian integers stored in a member.
    KRead<std::uint64_t> u64(std::string_view member) const;
    KRead<std::uint32_t> u32(std::string_view member) const;
    KRead<std::uint16_t> u16(std::string_view member) const;
    KRead<std::uint8_t> u8(std::string_view member) const;
    KRead<std::int64_t> i64(std::string_view member) const;
    KRead<std::int32_t> i32(std::string_view member) const;
    // A pointer member (same as u64).
    KRead<std::uint64_t> pointer(std::string_view member) const { return u64(member); }
    // `length` raw bytes of a member.
    KRead<std::string> bytes(std::string_view member, std::uint64_t length) const;
    // A character array member up to its first NUL (at most `max` bytes).
    KRead<std::string> chars(std::string_view member, std::uint64_t max) const;
    // The NUL-terminated string a `char *` member points to (at most `max`
    // bytes); empty text for a null pointer.
    KRead<std::string> c_string(std::string_view member, std::uint64_t max) const;

    // The object a pointer member points to, as `type`. A null pointer is
    // Unreadable with missing() "null".
    KRead<KernelObject> deref(std::string_view member, std::string_view type) const;
    // The structure embedded in this one at `member`, as `type`.
    KRead<KernelObject> embedded(std::string_view member, std::string_view type) const;

private:
    template <typename T>
    KRead<T> read_integer(std::string_view member) const;

    const KernelView* view_;
    std::string type_;
    std::optional<StructLayout> layout_;
    std::uint64_t address_;
};

// The `type` object whose `member` lies at `member_address` (the kernel's
// container_of).
KRead<KernelObject> container_of(const KernelView& view, std::uint64_t member_address, std::string_view type,
                                 std::string_view member);
KRead<KernelObject> container_of(KernelView&&, std::uint64_t, std::string_view, std::string_view) = delete;

// Running address of a kernel symbol from the ISF (KASLR applied); fails
// with MissingType naming the symbol when the ISF lacks it.
KRead<std::uint64_t> symbol_address(const KernelView& view, std::string_view symbol);

// The members from `wanted` ("type", "member") that the ISF lacks, as
// "type.member, type.member"; empty when all are there.
std::string missing_members(const KernelView& view,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> wanted);

// Throws the ISF's own error ("ISF: unknown type ..." or "ISF: type ... has
// no field ...") for the first of `wanted` that the ISF lacks: for members
// without which an analysis cannot say anything at all.
void require_members(const KernelView& view,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> wanted);

// Walks the circular kernel list whose list_head is at `head` (the list's
// anchor, not an entry): each entry is handed to `visit` as the `type`
// object containing the list_head at `member`. The walk ends at the head
// (its address as given, which is a running address), a null or unreadable
// link, a revisit, the cap or a spent `budget` (shared with other walks).
struct KernelListResult {
    WalkResult walk;
    // Set when the ISF lacks `type` or `member`: nothing was walked.
    std::string missing;
};
KernelListResult walk_kernel_list(const KernelView& view, std::uint64_t head, std::string_view type,
                                  std::string_view member,
                                  const std::function<WalkStep(const KernelObject&)>& visit,
                                  std::uint64_t cap = kWalkDefaultCap, WalkBudget* budget = nullptr);

// How walk_kernel_list goes: along each list_head's next word, or back
// from the head along its prev word (a list_head's second word); its cap
// and budget; and a visited set shared with another walk of the same list,
// so that a walk back from the head ends (as Revisited) where it reaches an
// entry the walk forward went through.
struct KernelListOptions {
    bool backward = false;
    std::uint64_t cap = kWalkDefaultCap;
    WalkBudget* budget = nullptr;
    std::unordered_set<std::uint64_t>* visited = nullptr;
};
KernelListResult walk_kernel_list(const KernelView& view, std::uint64_t head, std::string_view type,
                                  std::string_view member,
                                  const std::function<WalkStep(const KernelObject&)>& visit,
                                  const KernelListOptions& options);

} // namespace orvik::linux
