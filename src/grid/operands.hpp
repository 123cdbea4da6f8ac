// Reading and writing one element of a ufunc operand.
#pragma once

#include <cstring>

namespace hullvex::grid {

// numpy gives each operand its own stride, which may be 0 (a broadcast
// value) or not a multiple of the item size; memcpy reads and writes any.
template <class T>
T load(const char* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
void store(char* at, T value) noexcept {
    std::memcpy(at, &value, sizeof value);
}

}  // namespace hullvex::grid
