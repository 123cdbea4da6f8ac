// Failures that cannot become Python exceptions end the process loudly
// instead of unwinding into the interpreter.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

namespace hullvex::binding {

[[noreturn]] void abort_process(const char* report) noexcept;
[[noreturn]] void abort_out_of_memory(std::size_t bytes) noexcept;

// Allocator for the binding's own texts. Running out of memory here is not
// something a caller can handle, so it is reported with its size and ends
// the process rather than throwing.
template <class T>
struct AbortingAllocator {
    using value_type = T;

    AbortingAllocator() noexcept = default;
    template <class U>
    AbortingAllocator(const AbortingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
        void* memory = std::malloc(bytes);
        if (memory == nullptr) abort_out_of_memory(bytes);
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t) noexcept { std::free(memory); }

    template <class U>
    bool operator==(const AbortingAllocator<U>&) const noexcept { return true; }
};

using Text = std::basic_string<char, std::char_traits<char>, AbortingAllocator<char>>;

}  // namespace hullvex::binding
