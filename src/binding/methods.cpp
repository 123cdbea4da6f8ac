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
#include "binding/methods.hpp"

#include <array>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/conversion.hpp"
#include "binding/entry.hpp"
#include "binding/receiver.hpp"
#include "model/vessel.hpp"
#include "navcalc.hpp"

namespace hullvex::binding {
namespace {

// The order is shared by everything in navcalc_new: entry i names slots[i] and particulars[i], and
// the particulars go to model::construct in this same order. Reordering the names alone would hand
// a keyword argument to the wrong particular without any error.
constexpr std::array<std::string_view, 4> kNewNames{"displacement", "length", "breadth",
                                                    "draught"};
constexpr std::array<std::string_view, 2> kSetupNames{"speed_kts", "laden"};
constexpr std::array<std::string_view, 4> kComputeNames{"wind_beta", "wind_scale",
                                                        "wave_height", "wave_beta"};

// Each list only views its names, so the arrays above have to live as long as the lists, which
// namespace scope gives them.
constexpr ParameterList kNewParameters{"NavCalc", "__new__", kNewNames};
constexpr ParameterList kSetupParameters{"NavCalc", "setup", kSetupNames};
constexpr ParameterList kComputeParameters{"NavCalc", "compute", kComputeNames};

}  // namespace

// The Python object is made last, so a failed binding or conversion leaves no half-built instance
// to undo.
PyObject* navcalc_new(PyTypeObject* subtype, PyObject* arguments, PyObject* keywords) noexcept {
    return run_entry([&]() -> Result<OwnedRef> {
        Slots<4> slots;
        if (MaybeError error = bind_tuple(kNewParameters, arguments, keywords, slots)) {
            // The error travels back as a value and is not yet set in the interpreter; run_entry
            // raises it once this lambda has returned.
            return std::move(*error);
        }
        std::array<double, 4> particulars{};
        // If length fails at i = 1, breadth and draught are never converted, and a plain TypeError
        // is reported under the name "length".
        for (std::size_t i = 0; i < particulars.size(); ++i) {
            // data() can serve as a C string here because the views cover whole string literals,
            // which end in a null.
            Result<double> value = with_parameter_name(to_double(slots[i]), kNewNames[i].data());
            if (!value.ok()) return std::move(value.error());
            particulars[i] = value.value();
        }
        const model::VesselRecord record =
            model::construct(particulars[0], particulars[1], particulars[2], particulars[3]);
        return create_navcalc(subtype, record);
    });
}

PyObject* navcalc_setup(PyObject* self, PyObject* const* arguments, Py_ssize_t positional,
                        PyObject* keyword_names) noexcept {
    return run_entry([&]() -> Result<OwnedRef> {
        // Left uninitialised on purpose: bind_vector either writes both slots on its fast path or
        // nulls them before taking the slow one.
        Slots<2> slots;
        if (MaybeError error =
                bind_vector(kSetupParameters, arguments, positional, keyword_names, slots)) {
            return std::move(*error);
        }
        Result<ExclusiveBorrow> borrow = ExclusiveBorrow::acquire(self);
        if (!borrow.ok()) return std::move(borrow.error());

        // Both values are converted before the model is called, so a bad laden cannot leave the
        // record with only the new speed.
        Result<double> speed_kts = with_parameter_name(to_double(slots[0]), "speed_kts");
        if (!speed_kts.ok()) return std::move(speed_kts.error());
        Result<bool> laden = with_parameter_name(to_bool(slots[1]), "laden");
        if (!laden.ok()) return std::move(laden.error());

        model::setup(borrow.value().record(), speed_kts.value(), laden.value());
        // run_entry gives the result away as a new reference, so even None has to be held as an
        // owned one.
        return OwnedRef::borrow(Py_None);
    });
}

PyObject* navcalc_compute(PyObject* self, PyObject* const* arguments, Py_ssize_t positional,
                          PyObject* keyword_names) noexcept {
    return run_entry([&]() -> Result<OwnedRef> {
        Slots<4> slots;
        if (MaybeError error =
                bind_vector(kComputeParameters, arguments, positional, keyword_names, slots)) {
            return std::move(*error);
        }
        Result<SharedBorrow> borrow = SharedBorrow::acquire(self);
        if (!borrow.ok()) return std::move(borrow.error());

        Result<double> wind_beta = with_parameter_name(to_double(slots[0]), "wind_beta");
        if (!wind_beta.ok()) return std::move(wind_beta.error());
        // A float such as 5.0 has no __index__ and is refused, as is 3000000000, which lies beyond
        // the signed 32-bit range.
        Result<std::int32_t> wind_scale = with_parameter_name(to_int32(slots[1]), "wind_scale");
        if (!wind_scale.ok()) return std::move(wind_scale.error());
        Result<double> wave_height = with_parameter_name(to_double(slots[2]), "wave_height");
        if (!wave_height.ok()) return std::move(wave_height.error());
        Result<double> wave_beta = with_parameter_name(to_double(slots[3]), "wave_beta");
        if (!wave_beta.ok()) return std::move(wave_beta.error());

        const double change = model::compute(borrow.value().record(), wind_beta.value(),
                                             wind_scale.value(), wave_height.value(),
                                             wave_beta.value());
        // Failing to make the float is thrown as a stop, not returned as an error; the borrow is
        // still held here and unwinding releases it.
        return new_float(change);
    });
}

}  // namespace hullvex::binding
