// Register accesses whose load or store may raise a bus fault: a raw register command may name
// any physical address, and where no device answers, the processor raises SIGBUS (or SIGSEGV
// for a page that maps nothing). Inside guard_access such a fault ends the access, not the
// process; the access itself stays what it is (one barrier, one volatile load or store).
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>

namespace driver {

// A fault raised by an access inside a guarded range.
struct AccessFault {
    int signal;
    // Byte offset of the faulting address in the guarded range.
    std::size_t offset;

    // "SIGBUS (bus error) at <what>" / "SIGSEGV (invalid access) at <what>".
    std::string describe(const std::string& what) const;
};

namespace detail {

struct FaultScope {
    sigjmp_buf resume;
    const volatile std::uint8_t* begin;
    std::size_t size;
    int signal;
    std::size_t offset;
    FaultScope* outer;
};

// Installs the fault handlers once. Returns: the calling thread's innermost scope slot.
FaultScope*& enter_fault_scope();

}  // namespace detail

// Runs `access`; a SIGBUS or SIGSEGV raised by a load or store in [begin, begin + size) while
// it runs returns the fault instead. A fault anywhere else takes its usual course. `access`
// must not hold anything that needs its destructor run when a fault cuts it short.
template <typename Access>
std::expected<std::invoke_result_t<Access&>, AccessFault> guard_access(
    const volatile std::uint8_t* begin, std::size_t size, Access access) {
    detail::FaultScope*& innermost = detail::enter_fault_scope();
    detail::FaultScope scope{};
    scope.begin = begin;
    scope.size = size;
    scope.outer = innermost;
    if (sigsetjmp(scope.resume, 1) != 0) {
        innermost = scope.outer;
        return std::unexpected(AccessFault{scope.signal, scope.offset});
    }
    innermost = &scope;
    auto result = access();
    innermost = scope.outer;
    return result;
}

}  // namespace driver
