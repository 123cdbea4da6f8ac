// Each call of a loop covers one run of elements that numpy hands over (a
// whole contiguous array, or one buffer). The loop keeps nothing beyond the
// call: its vessel cache lives on the stack, so threads running the ufunc at
// the same time share no state, and numpy runs it without the GIL because
// it never touches the interpreter.
#include "grid/loops.hpp"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "grid/operands.hpp"
#include "model/vessel_cache.hpp"

namespace hullvex::grid {
namespace {

// An angle or a height as the model takes it: every float converts to
// double exactly.
template <class Real>
double load_real(const char* at) noexcept {
    return static_cast<double>(load<Real>(at));
}

// A numpy bool is a byte; a view of other bytes as bool can hold any value,
// and numpy (like Python's bool()) takes every nonzero byte as true.
bool load_bool(const char* at) noexcept { return load<std::uint8_t>(at) != 0; }

using Cursor = std::array<char*, kOperands>;

model::VesselInputs load_vessel(const Cursor& at) noexcept {
    return model::VesselInputs{
        .displacement = load<double>(at[kDisplacement]),
        .length = load<double>(at[kLength]),
        .breadth = load<double>(at[kBreadth]),
        .draught = load<double>(at[kDraught]),
        .speed_kts = load<double>(at[kSpeedKts]),
        .laden = load_bool(at[kLaden]),
    };
}

// The vessel inputs of every element are the same ones (a broadcast vessel,
// stride 0): the common case, in which the vessel is not even compared.
bool vessel_is_broadcast(const npy_intp* steps) noexcept {
    for (std::size_t i = kDisplacement; i <= kLaden; ++i) {
        if (steps[i] != 0) return false;
    }
    return true;
}

// Elements go through the model in blocks of this many, so that its steps
// run across the block (model::change_with_wind).
constexpr std::size_t kBlock = 16;

// Every element in turn, a block at a time: `vessel_of(at)` makes the
// element's vessel current and gives it (null where construction stops).
// Elements the scalar path would stop on are NaN and set `stopped`.
// Operands from `first` on move between elements; those before it stay
// (for a broadcast vessel, its six inputs).
template <class Real, class Beaufort, std::size_t first, class VesselOf>
[[gnu::always_inline]] inline void run_elements(char** args, npy_intp count,
                                                const npy_intp* steps, const VesselOf& vessel_of,
                                                bool& stopped) noexcept {
    Cursor at{};
    for (std::size_t i = 0; i < kOperands; ++i) at[i] = args[i];
    for (npy_intp start = 0; start < count; start += static_cast<npy_intp>(kBlock)) {
        const auto size = static_cast<std::size_t>(
            std::min(static_cast<npy_intp>(kBlock), count - start));
        // Filled below, element by element; only the tail of a short last
        // block needs values of its own (its results are not stored).
        std::array<double, kBlock> values;
        std::array<double, kBlock> wave_height;
        std::array<double, kBlock> wave_beta;
        std::array<bool, kBlock> refused;
        std::array<char*, kBlock> result_at;
        for (std::size_t i = size; i < kBlock; ++i) values[i] = wave_height[i] = wave_beta[i] = 0.0;
        for (std::size_t i = 0; i < size; ++i) {
            const model::VesselCache* vessel = vessel_of(at);
            std::uint32_t beaufort = 0;
            refused[i] = vessel == nullptr ||
                         !model::beaufort_index(load<Beaufort>(at[kWindScale]), beaufort);
            values[i] =
                refused[i] ? 0.0 : vessel->wind_change(load_real<Real>(at[kWindBeta]), beaufort);
            wave_height[i] = load_real<Real>(at[kWaveHeight]);
            wave_beta[i] = load_real<Real>(at[kWaveBeta]);
            result_at[i] = at[kResult];
            for (std::size_t operand = first; operand < kOperands; ++operand) {
                at[operand] += steps[operand];
            }
        }
        model::change_with_wind(values, wave_height, wave_beta);
        for (std::size_t i = 0; i < size; ++i) {
            const double result =
                refused[i] ? std::numeric_limits<double>::quiet_NaN() : values[i];
            std::memcpy(result_at[i], &result, sizeof result);
            stopped = stopped || refused[i];
        }
    }
}

// The common case once more, in straight loops: a broadcast vessel over
// contiguous weather operands and result (whole arrays, or numpy's
// buffers), the vessel's passes over one block of points after the other.
// Gives whether any element was refused.
template <class Real, class Beaufort, model::Rounding round>
[[gnu::always_inline]] inline bool run_contiguous(char** args, npy_intp count,
                                                  const model::WindTable& vessel_table) noexcept {
    // A copy of the vessel's table on this frame: the result's stores cannot
    // reach it, so the compiler may gather from it ahead of them.
    const model::WindTable table = vessel_table;
    const auto* wind_beta = reinterpret_cast<const Real*>(args[kWindBeta]);
    const auto* wind_scale = reinterpret_cast<const Beaufort*>(args[kWindScale]);
    const auto* wave_height = reinterpret_cast<const Real*>(args[kWaveHeight]);
    const auto* wave_beta = reinterpret_cast<const Real*>(args[kWaveBeta]);
    double* result = reinterpret_cast<double*>(args[kResult]);
    bool refusals = false;
    constexpr auto kPassBlock = static_cast<npy_intp>(model::WindTable::kPassPoints);
    for (npy_intp start = 0; start < count; start += kPassBlock) {
        const auto size = static_cast<std::size_t>(std::min(kPassBlock, count - start));
        refusals |= table.weather_changes<round>(size, wind_beta + start, wind_scale + start,
                                                 wave_height + start, wave_beta + start,
                                                 result + start);
    }
    return refusals;
}

// The passes are built for processors with 256-bit vectors only: four
// points per instruction, gathers for the table lookups, and rounding by
// the truncating instruction that every such processor has. With the
// baseline's 128-bit vectors (no 64-bit integer comparison, no gather) they
// run no faster than the blocks of run_elements, which stay the path there.
// AVX2 only: no fused multiply-add is enabled, and every operation rounds as
// in the baseline, so both paths give the same bits.
template <class Real, class Beaufort, model::Rounding round>
[[gnu::target("avx2")]] bool run_contiguous_avx2(char** args, npy_intp count,
                                                 const model::WindTable& table) noexcept {
    return run_contiguous<Real, Beaufort, round>(args, count, table);
}

// The rounding by truncation holds only where the processor rounds to
// nearest (its addition must carry an exact half across the integer). A
// caller may have set another mode with fesetround; the rest of the
// arithmetic runs in it, as it does in the scalar call, while the rounding
// takes the baseline's form, whose bits do not depend on the mode. Read once
// per call: the mode belongs to the thread, and nothing in the loop sets it.
// Each form is a function of its own, so that the common one is built as if
// the other did not exist.
template <class Real, class Beaufort>
bool run_contiguous_in_callers_mode(char** args, npy_intp count,
                                    const model::WindTable& table) noexcept {
    if (std::fegetround() == FE_TONEAREST) [[likely]] {
        return run_contiguous_avx2<Real, Beaufort, model::round_half_away_by_truncation>(
            args, count, table);
    }
    return run_contiguous_avx2<Real, Beaufort, model::round_half_away>(args, count, table);
}

// Read once, when the module loads; the processor model must be read first
// when this runs among the library's initialisers.
const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// Contiguous, every element at its type's alignment (so that the loop may
// read and write through typed pointers), and the result apart from the
// weather inputs (numpy lets `out=` be an input's own array).
bool weather_is_contiguous(char** args, npy_intp count, const npy_intp* steps,
                           npy_intp real_size, npy_intp beaufort_size) noexcept {
    const auto address = [args](std::size_t operand) {
        return reinterpret_cast<std::uintptr_t>(args[operand]);
    };
    const auto aligned = [&address](std::size_t operand, npy_intp size) {
        return address(operand) % static_cast<std::uintptr_t>(size) == 0;
    };
    const auto apart_from_result = [&address, count](std::size_t operand, npy_intp size) {
        const auto bytes = [count](npy_intp item) {
            return static_cast<std::uintptr_t>(count * item);
        };
        return address(operand) + bytes(size) <= address(kResult) ||
               address(kResult) + bytes(sizeof(double)) <= address(operand);
    };
    using Layout = std::pair<std::size_t, npy_intp>;  // operand, item size
    for (const auto& [operand, size] : {Layout{kWindBeta, real_size},
                                        Layout{kWindScale, beaufort_size},
                                        Layout{kWaveHeight, real_size},
                                        Layout{kWaveBeta, real_size}}) {
        const bool fits = steps[operand] == size && aligned(operand, size);
        if (!fits || !apart_from_result(operand, size)) return false;
    }
    return steps[kResult] == sizeof(double) && aligned(kResult, sizeof(double));
}

// The arithmetic of an element may set processor flags that mean nothing
// here (comparing a NaN angle, rounding an infinite value), while numpy
// reads the flags after the loop to decide what to warn about. So the flags
// are put back as they were, and "invalid" is raised for one reason only:
// an element whose inputs make the scalar path stop, which gave NaN.
template <class Real, class Beaufort>
void speed_change_loop(char** args, const npy_intp* dimensions, const npy_intp* steps,
                       void* /*data*/) noexcept {
    std::fexcept_t flags_before;
    std::fegetexceptflag(&flags_before, FE_ALL_EXCEPT);

    model::VesselCache vessel;
    bool stopped = false;
    const npy_intp count = dimensions[0];
    if (count > 0 && vessel_is_broadcast(steps)) {
        Cursor first{};
        for (std::size_t i = 0; i < kOperands; ++i) first[i] = args[i];
        const model::VesselCache* shared =
            vessel.select_for_run(load_vessel(first)) ? &vessel : nullptr;
        if (kHasAvx2 && shared != nullptr &&
            weather_is_contiguous(args, count, steps, sizeof(Real), sizeof(Beaufort))) {
            stopped = run_contiguous_in_callers_mode<Real, Beaufort>(args, count, shared->table());
        } else {
            run_elements<Real, Beaufort, kWindBeta>(
                args, count, steps, [shared](const Cursor&) { return shared; }, stopped);
        }
    } else {
        run_elements<Real, Beaufort, kDisplacement>(
            args, count, steps,
            [&vessel](const Cursor& at) -> const model::VesselCache* {
                return vessel.select(load_vessel(at)) ? &vessel : nullptr;
            },
            stopped);
    }

    std::fesetexceptflag(&flags_before, FE_ALL_EXCEPT);
    if (stopped) npy_set_floatstatus_invalid();
}

// A loop's weather types: the angles' and heights' real type, and the
// Beaufort number's integer type.
template <class RealType, class BeaufortType>
struct WeatherTypes {
    using Real = RealType;
    using Beaufort = BeaufortType;
};

// numpy's integer types by width (1, 2, 4 and 8 bytes).
constexpr std::array<int, 4> kSignedDtypes{NPY_INT8, NPY_INT16, NPY_INT32, NPY_INT64};
constexpr std::array<int, 4> kUnsignedDtypes{NPY_UINT8, NPY_UINT16, NPY_UINT32, NPY_UINT64};

template <class T>
constexpr char dtype_of() noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<char>(std::is_same_v<T, float> ? NPY_FLOAT : NPY_DOUBLE);
    } else {
        constexpr auto width = static_cast<std::size_t>(std::bit_width(sizeof(T)) - 1);
        return static_cast<char>(std::is_signed_v<T> ? kSignedDtypes[width]
                                                     : kUnsignedDtypes[width]);
    }
}

// The loops in numpy's order (see kWideLoops): the two wide ones first.
// Every signed integer (and bool, as True counts as 1 for the scalar call)
// casts safely to int64; uint64 does not, so it has a loop of its own, in
// which values beyond the int64 range are simply out of 0..12. Forecasts
// come as float32 with small Beaufort numbers, which numpy would otherwise
// cast element by element through a buffer first.
template <class... Rows>
struct LoopList {};
using Loops = LoopList<
    WeatherTypes<double, std::int64_t>, WeatherTypes<double, std::uint64_t>,
    WeatherTypes<float, std::int64_t>, WeatherTypes<float, std::uint64_t>,
    WeatherTypes<float, std::int8_t>, WeatherTypes<float, std::int16_t>,
    WeatherTypes<float, std::int32_t>, WeatherTypes<float, std::uint8_t>,
    WeatherTypes<float, std::uint16_t>, WeatherTypes<float, std::uint32_t>,
    WeatherTypes<double, std::int8_t>, WeatherTypes<double, std::int16_t>,
    WeatherTypes<double, std::int32_t>, WeatherTypes<double, std::uint8_t>,
    WeatherTypes<double, std::uint16_t>, WeatherTypes<double, std::uint32_t>>;

template <class... Rows>
constexpr std::array<PyUFuncGenericFunction, sizeof...(Rows)> loop_functions(
    LoopList<Rows...>) noexcept {
    return {speed_change_loop<typename Rows::Real, typename Rows::Beaufort>...};
}

// The dtypes of the loops, one row each after the other, as numpy wants
// them: the scalar API's types, with the loop's weather types.
template <class... Rows>
constexpr std::array<char, sizeof...(Rows) * kOperands> loop_types(LoopList<Rows...>) noexcept {
    std::array<char, sizeof...(Rows) * kOperands> types{};
    std::size_t at = 0;
    for (const auto& [real, beaufort] :
         {std::pair{dtype_of<typename Rows::Real>(), dtype_of<typename Rows::Beaufort>()}...}) {
        for (std::size_t operand = 0; operand < kOperands; ++operand) {
            char type = static_cast<char>(NPY_DOUBLE);
            if (operand == kLaden) type = static_cast<char>(NPY_BOOL);
            if (operand == kWindBeta || operand == kWaveHeight || operand == kWaveBeta) type = real;
            if (operand == kWindScale) type = beaufort;
            types[at++] = type;
        }
    }
    return types;
}

constexpr auto kTypeTable = loop_types(Loops{});

}  // namespace

const std::array<PyUFuncGenericFunction, kLoops> kLoopFunctions = loop_functions(Loops{});

const char* const kLoopTypes = kTypeTable.data();

const std::array<void*, kLoops> kLoopData{};

}  // namespace hullvex::grid
