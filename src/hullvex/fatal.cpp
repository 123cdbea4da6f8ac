/*
 * Prints a fatal report straight from the arguments, building no Text that would itself allocate,
 * and flushes before abort, which may not.
 */
#include "hullvex/fatal.hpp"

#include <cstdio>

namespace hullvex::binding {

void abort_process(const char* report) noexcept {
    std::fprintf(stderr, "hullvex: fatal: %s\n", report);
    std::fflush(stderr);
    std::abort();
}

void abort_out_of_memory(std::size_t bytes) noexcept {
    std::fprintf(stderr, "hullvex: fatal: out of memory allocating %zu bytes\n", bytes);
    std::fflush(stderr);
    std::abort();
}

}  // namespace hullvex::binding
