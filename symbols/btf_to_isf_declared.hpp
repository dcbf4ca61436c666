#pragma once
// The declared types of the kernel's well-known global objects. BTF types
// only the per-CPU variables; the objects this program and other ISF
// readers find by symbol (init_task, modules, prb, ...) get their type from
// this table, written as the kernel's own source declares them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvik {

// One declaration: a base, pointer stars and at most one array suffix.
//   "struct task_struct"          a struct (likewise "union X", "enum X")
//   "u32", "long unsigned int"    a base type or typedef, by the name BTF
//                                 gives it (the compiler's spelling)
//   "struct printk_ringbuffer *"  a pointer to one
//   "gate_desc [256]"             an array of 256
//   "char []"                     an array of unknown size (an extern
//                                 declaration, or a symbol of the linker
//                                 script): count 0
//   "sys_call_ptr_t [...]"        an array as long as the space up to the
//                                 next symbol holds
struct DeclaredType {
    enum class Base { Struct, Union, Enum, Named };
    enum class Array { None, Fixed, Unsized, ToNextSymbol };

    Base base = Base::Named;
    std::string_view name; // of the struct, union, enum, base type or typedef
    unsigned pointers = 0;
    Array array = Array::None;
    std::uint64_t count = 0; // for Array::Fixed
};

struct DeclaredSymbol {
    std::string_view symbol;
    std::string_view declaration;
};

// The table, in the order it is applied.
std::span<const DeclaredSymbol> declared_kernel_symbols();

// The parsed declaration; empty when `text` is not of the form above (an
// unknown keyword, no name, a second array suffix, a count that is not a
// number from 1 to 1,048,576).
std::optional<DeclaredType> parse_declared_type(std::string_view text);

} // namespace orvik
