// Each call of a loop covers one run of elements that numpy hands over (a
// whole contiguous array, or one buffer). The loop keeps nothing beyond the
// call: its vessel cache lives on the stack, so threads running the ufunc at
// the same time share no state, and numpy runs it without the GIL because
// it never touches the interpreter.
#include "grid/loops.hpp"

#include <cfenv>
#include <cstdint>
#include <cstring>

#include "model/vessel_cache.hpp"

namespace hullvex::grid {
namespace {

// numpy gives each operand its own stride, which may be 0 (a broadcast
// value) or not a multiple of the item size; memcpy reads any of them.
template <class T>
T load(const char* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A numpy bool is a byte; a view of other bytes as bool can hold any value,
// and numpy (like Python's bool()) takes every nonzero byte as true.
bool load_bool(const char* at) noexcept { return load<std::uint8_t>(at) != 0; }

enum Operand : std::size_t {
    kDisplacement,
    kLength,
    kBreadth,
    kDraught,
    kSpeedKts,
    kLaden,
    kWindBeta,
    kWindScale,
    kWaveHeight,
    kWaveBeta,
    kResult,
    kOperands
};

// The arithmetic of an element may set processor flags that mean nothing
// here (comparing a NaN angle, converting a NaN to an integer on the way to
// the result), while numpy reads the flags after the loop to decide what to
// warn about. So the flags are put back as they were, and "invalid" is
// raised for one reason only: an element whose inputs make the scalar path
// stop, which gave NaN.
template <class Beaufort>
void speed_change_loop(char** args, const npy_intp* dimensions, const npy_intp* steps,
                       void* /*data*/) noexcept {
    std::fexcept_t flags_before;
    std::fegetexceptflag(&flags_before, FE_ALL_EXCEPT);

    std::array<char*, kOperands> at{};
    for (std::size_t i = 0; i < kOperands; ++i) at[i] = args[i];
    model::VesselCache vessel;
    bool stopped = false;

    for (npy_intp element = 0; element < dimensions[0]; ++element) {
        const model::VesselInputs inputs{
            .displacement = load<double>(at[kDisplacement]),
            .length = load<double>(at[kLength]),
            .breadth = load<double>(at[kBreadth]),
            .draught = load<double>(at[kDraught]),
            .speed_kts = load<double>(at[kSpeedKts]),
            .laden = load_bool(at[kLaden]),
        };
        const double result = model::grid_speed_change(
            vessel, inputs, load<double>(at[kWindBeta]), load<Beaufort>(at[kWindScale]),
            load<double>(at[kWaveHeight]), load<double>(at[kWaveBeta]), stopped);
        std::memcpy(at[kResult], &result, sizeof result);
        for (std::size_t i = 0; i < kOperands; ++i) at[i] += steps[i];
    }

    std::fesetexceptflag(&flags_before, FE_ALL_EXCEPT);
    if (stopped) npy_set_floatstatus_invalid();
}

constexpr std::size_t kOperandsPerLoop = kInputs + kOutputs;

// The dtypes of the loops, one row each after the other, as numpy wants
// them: the scalar API's types, with the Beaufort number's integer type.
constexpr std::array<NPY_TYPES, kLoops> kBeaufortTypes{NPY_INT64, NPY_UINT64};

constexpr std::array<char, kLoops * kOperandsPerLoop> loop_types() noexcept {
    std::array<char, kLoops * kOperandsPerLoop> types{};
    for (std::size_t loop = 0; loop < kLoops; ++loop) {
        for (std::size_t operand = 0; operand < kOperandsPerLoop; ++operand) {
            NPY_TYPES type = NPY_DOUBLE;
            if (operand == kLaden) type = NPY_BOOL;
            if (operand == kWindScale) type = kBeaufortTypes[loop];
            types[loop * kOperandsPerLoop + operand] = static_cast<char>(type);
        }
    }
    return types;
}

constexpr std::array<char, kLoops * kOperandsPerLoop> kTypeTable = loop_types();

}  // namespace

// Every signed integer (and bool, as True counts as 1 for the scalar call)
// casts safely to int64; uint64 does not, so it has a loop of its own, in
// which values beyond the int64 range are simply out of 0..12. numpy tries
// the loops in this order (kBeaufortTypes).
PyUFuncGenericFunction const kLoopFunctions[kLoops] = {
    speed_change_loop<std::int64_t>,
    speed_change_loop<std::uint64_t>,
};

const char* const kLoopTypes = kTypeTable.data();

void* const kLoopData[kLoops] = {nullptr, nullptr};

}  // namespace hullvex::grid
