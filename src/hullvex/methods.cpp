// Each entry point does its work in one fixed order, and the first failure
// ends the call:
//   1. bind the arguments to the parameters;
//   2. (methods) check the receiver and borrow its record: before any
//      conversion, so that a conversion running Python code that calls back
//      into the object meets the borrow;
//   3. convert the arguments in parameter order;
//   4. run the model;
//   5. convert the result;
//   6. (methods) release the borrow, which the guard does on every way out.
#include "hullvex/methods.hpp"

#include <array>
#include <string_view>

#include "hullvex/arguments.hpp"
#include "hullvex/conversion.hpp"
#include "hullvex/entry.hpp"
#include "hullvex/navcalc.hpp"
#include "hullvex/receiver.hpp"
#include "model/vessel.hpp"

namespace hullvex::binding {
namespace {

constexpr std::array<std::string_view, 4> kNewNames{"displacement", "length", "breadth",
                                                    "draught"};
constexpr std::array<std::string_view, 2> kSetupNames{"speed_kts", "laden"};
constexpr std::array<std::string_view, 4> kComputeNames{"wind_beta", "wind_scale",
                                                        "wave_height", "wave_beta"};

std::array<ProcessRef, kNewNames.size()> g_new_interned;
std::array<ProcessRef, kSetupNames.size()> g_setup_interned;
std::array<ProcessRef, kComputeNames.size()> g_compute_interned;

constexpr ParameterList kNewParameters{"NavCalc", "__new__", kNewNames, g_new_interned};
constexpr ParameterList kSetupParameters{"NavCalc", "setup", kSetupNames, g_setup_interned};
constexpr ParameterList kComputeParameters{"NavCalc", "compute", kComputeNames,
                                           g_compute_interned};

// Steps 3 to 5 of the constructor, on arguments already in parameter order.
[[gnu::always_inline]] inline Result<OwnedRef> construct(PyTypeObject* subtype,
                                                       PyObject* const* bound) {
    std::array<double, 4> particulars{};
    for (std::size_t i = 0; i < particulars.size(); ++i) {
        if (MaybeError error = convert(bound[i], kNewNames[i].data(), particulars[i])) {
            return std::move(*error);
        }
    }
    const model::VesselRecord record =
        model::construct(particulars[0], particulars[1], particulars[2], particulars[3]);
    return create_navcalc(subtype, record);
}

// A value taken from the keyword dictionary is owned by nothing but the
// dictionary, and the conversions run Python code that can reach it (from
// an argument, through gc.get_referrers) and empty it. So each bound
// argument is held for the rest of the call. Tuple items and the
// vector calls' arguments need no such care: the caller keeps those alive.
[[gnu::noinline]] Result<OwnedRef> construct_with_keywords(PyTypeObject* subtype,
                                                           PyObject* arguments,
                                                           PyObject* keywords) {
    Slots<4> slots;
    if (MaybeError error = bind_tuple_slow(kNewParameters, arguments, keywords, slots)) {
        return std::move(*error);
    }
    std::array<OwnedRef, 4> held;
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = OwnedRef::borrow(slots[i]);
    return construct(subtype, slots.data());
}

struct ComputeArguments {
    double wind_beta = 0.0;
    std::int32_t wind_scale = 0;
    double wave_height = 0.0;
    double wave_beta = 0.0;
};

// Step 3 of compute for the arguments that need no conversion call, which
// is how nearly every call arrives: false, with nothing done, for any other.
// The values then go straight to the model in registers; the general
// conversions, with their calls, are left to convert_compute.
[[gnu::always_inline]] inline bool read_exact_compute(PyObject* const* bound,
                                                      ComputeArguments& arguments) {
    if (!is_exact_double(bound[0]) || !is_exact_int32(bound[1]) || !is_exact_double(bound[2]) ||
        !is_exact_double(bound[3])) [[unlikely]] {
        return false;
    }
    arguments = ComputeArguments{exact_double(bound[0]), exact_int32(bound[1]),
                                 exact_double(bound[2]), exact_double(bound[3])};
    return true;
}

// Step 3 of compute, every argument in parameter order; the first failure
// ends it.
[[gnu::noinline]] MaybeError convert_compute(PyObject* const* bound,
                                             ComputeArguments& arguments) {
    if (MaybeError error = convert(bound[0], "wind_beta", arguments.wind_beta)) return error;
    if (MaybeError error = convert(bound[1], "wind_scale", arguments.wind_scale)) return error;
    if (MaybeError error = convert(bound[2], "wave_height", arguments.wave_height)) return error;
    return convert(bound[3], "wave_beta", arguments.wave_beta);
}

}  // namespace

PyObject* navcalc_new(PyTypeObject* subtype, PyObject* arguments, PyObject* keywords) {
    return run_entry([&]() -> Result<OwnedRef> {
        // The common call: every argument by position and no keyword
        // dictionary; the tuple's own items are the bound arguments.
        if (keywords == nullptr &&
            PyTuple_GET_SIZE(arguments) == static_cast<Py_ssize_t>(kNewNames.size())) [[likely]] {
            return construct(subtype, PySequence_Fast_ITEMS(arguments));
        }
        return construct_with_keywords(subtype, arguments, keywords);
    });
}

PyObject* navcalc_setup(PyObject* self, PyObject* const* arguments, Py_ssize_t positional,
                        PyObject* keyword_names) {
    return run_entry([&]() -> Result<OwnedRef> {
        Slots<2> slots;
        PyObject* const* bound = nullptr;
        if (MaybeError error = bind_vector(kSetupParameters, arguments, positional, keyword_names,
                                           slots, bound)) {
            return std::move(*error);
        }
        ExclusiveBorrow borrow;
        if (MaybeError error = borrow.acquire(self)) return std::move(*error);

        double speed_kts = 0.0;
        bool laden = false;
        if (MaybeError error = convert(bound[0], "speed_kts", speed_kts)) return std::move(*error);
        if (MaybeError error = convert(bound[1], "laden", laden)) return std::move(*error);

        model::setup(borrow.record(), speed_kts, laden);
        borrow.release();
        return OwnedRef::borrow(Py_None);
    });
}

PyObject* navcalc_compute(PyObject* self, PyObject* const* arguments, Py_ssize_t positional,
                          PyObject* keyword_names) {
    return run_entry([&]() -> Result<OwnedRef> {
        Slots<4> slots;
        PyObject* const* bound = nullptr;
        if (MaybeError error = bind_vector(kComputeParameters, arguments, positional,
                                           keyword_names, slots, bound)) {
            return std::move(*error);
        }
        SharedBorrow borrow;
        if (MaybeError error = borrow.acquire(self)) return std::move(*error);

        // Plain values, not Results: nothing is left to destroy on the way out.
        ComputeArguments values;
        if (!read_exact_compute(bound, values)) [[unlikely]] {
            // An object of its own for the call to fill: handing it `values`
            // would keep those in memory on the common path too.
            ComputeArguments converted;
            if (MaybeError error = convert_compute(bound, converted)) return std::move(*error);
            values = converted;
        }

        const double change = model::compute(borrow.record(), values.wind_beta, values.wind_scale,
                                             values.wave_height, values.wave_beta);
        OwnedRef result = new_float(change);
        borrow.release();
        return result;
    });
}

}  // namespace hullvex::binding
