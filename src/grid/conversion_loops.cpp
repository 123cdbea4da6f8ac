// Each loop converts its input to double and calls the model's conversion,
// element by element, at any strides: float32 and float64 forecasts give
// the same bits for the same values, and the voyage core, calling the same
// functions, the same bits again. The loops touch no Python object, so
// numpy runs them without the GIL.
#include "grid/conversion_loops.hpp"

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "grid/operands.hpp"
#include "model/conversions.hpp"

namespace hullvex::grid {
namespace {

// The flag a loop raises for the elements its conversion reports.
enum class Flag { kNone, kInvalid, kOverflow };

void raise_flag(Flag flag) noexcept {
    switch (flag) {
        case Flag::kNone: break;
        case Flag::kInvalid: npy_set_floatstatus_invalid(); break;
        case Flag::kOverflow: npy_set_floatstatus_overflow(); break;
    }
}

// NaN out of inputs that are not NaN (an infinite angle): numpy's own
// functions raise "invalid" for those, and pass an incoming NaN silently.
bool nan_from_numbers(double result, double first, double second) noexcept {
    return std::isnan(result) && !std::isnan(first) && !std::isnan(second);
}

// Infinity out of finite inputs: the sum of squares overflowed.
bool infinity_from_finite(double result, double first, double second) noexcept {
    return std::isinf(result) && std::isfinite(first) && std::isfinite(second);
}

// A Beaufort number, or -1, is a defined answer for every speed: the flag
// comes later, from the speed change that refuses -1.
struct BeaufortNumber {
    static constexpr std::size_t kInputs = 1;
    static constexpr Flag kFlag = Flag::kNone;
    static constexpr auto convert = &model::beaufort_number;
    static bool reported(std::int8_t /*result*/, double /*speed*/) noexcept { return false; }
};

struct RelativeDirection {
    static constexpr std::size_t kInputs = 2;
    static constexpr Flag kFlag = Flag::kInvalid;
    static constexpr auto convert = &model::relative_direction;
    static constexpr auto reported = &nan_from_numbers;
};

// atan2 is defined for every pair of numbers, infinities included.
struct WindFromDirection {
    static constexpr std::size_t kInputs = 2;
    static constexpr Flag kFlag = Flag::kNone;
    static constexpr auto convert = &model::wind_from_direction;
    static bool reported(double /*result*/, double /*u*/, double /*v*/) noexcept { return false; }
};

struct WindSpeed {
    static constexpr std::size_t kInputs = 2;
    static constexpr Flag kFlag = Flag::kOverflow;
    static constexpr auto convert = &model::wind_speed;
    static constexpr auto reported = &infinity_from_finite;
};

// The arithmetic sets processor flags that mean nothing to the caller (a
// NaN compared, an underflow inside atan2, inexact results), while numpy
// reads the flags after the loop to decide what to warn about. So they are
// put back as they were, and only the conversion's own flag is raised, for
// the elements it reports.
template <class In, class Conversion>
void conversion_loop(char** args, const npy_intp* dimensions, const npy_intp* steps,
                     void* /*data*/) noexcept {
    std::fexcept_t flags_before;
    std::fegetexceptflag(&flags_before, FE_ALL_EXCEPT);

    constexpr std::size_t kInputs = Conversion::kInputs;
    std::array<char*, kInputs + 1> at{};
    for (std::size_t operand = 0; operand <= kInputs; ++operand) at[operand] = args[operand];
    bool reported = false;
    for (npy_intp element = 0; element < dimensions[0]; ++element) {
        std::array<double, kInputs> inputs;
        for (std::size_t operand = 0; operand < kInputs; ++operand) {
            inputs[operand] = static_cast<double>(load<In>(at[operand]));
        }
        const auto result = std::apply(Conversion::convert, inputs);
        store(at[kInputs], result);
        reported = std::apply([&](auto... values) { return Conversion::reported(result, values...); },
                              inputs) ||
                   reported;
        for (std::size_t operand = 0; operand <= kInputs; ++operand) at[operand] += steps[operand];
    }

    std::fesetexceptflag(&flags_before, FE_ALL_EXCEPT);
    if (reported) raise_flag(Conversion::kFlag);
}

// float32 first: numpy takes the first loop that its inputs cast to safely,
// so float32 fields are read as they are rather than cast to a buffer.
constexpr int kLoops = 2;

template <class Conversion>
constexpr PyUFuncGenericFunction kFunctions[kLoops] = {conversion_loop<float, Conversion>,
                                                        conversion_loop<double, Conversion>};

void* const kNoData[kLoops] = {nullptr, nullptr};

constexpr char type_code(NPY_TYPES type) noexcept { return static_cast<char>(type); }

// The Beaufort number is int8 for both; directions and speeds are float64,
// computed from the float32 values converted exactly.
constexpr char kSpeedToNumber[] = {type_code(NPY_FLOAT), type_code(NPY_BYTE),
                                   type_code(NPY_DOUBLE), type_code(NPY_BYTE)};
constexpr char kPairToDouble[] = {type_code(NPY_FLOAT),  type_code(NPY_FLOAT),
                                  type_code(NPY_DOUBLE), type_code(NPY_DOUBLE),
                                  type_code(NPY_DOUBLE), type_code(NPY_DOUBLE)};

constexpr const char kBeaufortNumberDoc[] =
    "The WMO Beaufort number (int8, 0 to 12) of a wind speed in m/s: the\n"
    "number of the lower bounds 0.3, 1.6, 3.4, 5.5, 8.0, 10.8, 13.9, 17.2,\n"
    "20.8, 24.5, 28.5 and 32.7 m/s that the speed reaches (speed >= bound).\n"
    "NaN and negative speeds give -1, which speed_change refuses (NaN, with\n"
    "numpy's \"invalid\" flag). float32 speeds are compared as their exact\n"
    "values. Raises no floating-point flag.";

constexpr const char kRelativeDirectionDoc[] =
    "Where the weather comes from relative to the course, in degrees from 0\n"
    "(from ahead) to 180 (from astern), as speed_change takes wind_beta and\n"
    "wave_beta: x1 the course and x2 the from_direction, degrees clockwise\n"
    "from north, of any magnitude. With r(x) = fmod(x, 360) and\n"
    "d = |fmod(r(course) - r(from_direction), 360)|, the result is\n"
    "360 - d where d > 180, else d. NaN gives NaN; an infinite angle gives\n"
    "NaN and raises numpy's \"invalid\" flag. float64, also for float32 inputs.";

constexpr const char kWindFromDirectionDoc[] =
    "The direction the wind comes from, in degrees clockwise from north in\n"
    "[0, 360), from its eastward and northward components, x1 = u and\n"
    "x2 = v (m/s, the direction it blows towards, as forecasts give them):\n"
    "atan2(-u, -v) x (180 / pi), plus 360 where that is negative, and 0\n"
    "where the sum rounds to 360. A calm (u and v both zero) gives 0. NaN\n"
    "gives NaN. Raises no floating-point flag. float64, also for float32 inputs.";

constexpr const char kWindSpeedDoc[] =
    "The wind speed sqrt(u*u + v*v) from its eastward and northward\n"
    "components, x1 = u and x2 = v, in their unit (m/s for beaufort_number), written\n"
    "out rather than with hypot, whose last bit differs between C libraries.\n"
    "NaN gives NaN; finite components whose squares overflow give infinity\n"
    "and raise numpy's \"overflow\" flag. float64, also for float32 inputs.";

template <class Conversion>
constexpr ConversionUfunc conversion_ufunc(const char* name, const char* doc,
                                           const char* types) noexcept {
    return ConversionUfunc{
        .name = name,
        .doc = doc,
        .inputs = static_cast<int>(Conversion::kInputs),
        .loops = kLoops,
        .functions = kFunctions<Conversion>,
        .data = kNoData,
        .types = types,
    };
}

}  // namespace

const std::array<ConversionUfunc, 4> kConversionUfuncs{
    conversion_ufunc<BeaufortNumber>("beaufort_number", kBeaufortNumberDoc, kSpeedToNumber),
    conversion_ufunc<RelativeDirection>("relative_direction", kRelativeDirectionDoc, kPairToDouble),
    conversion_ufunc<WindFromDirection>("wind_from_direction", kWindFromDirectionDoc, kPairToDouble),
    conversion_ufunc<WindSpeed>("wind_speed", kWindSpeedDoc, kPairToDouble),
};

}  // namespace hullvex::grid
