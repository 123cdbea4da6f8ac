// What the calls of hullvex_voyage._core share: the checks of their
// arguments, the plan of a batch read from them with the lock held, and the
// ways a call that runs without the lock looks for a signal and waits for
// the pool. Included by the calls' files alone.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "model/vessel_cache.hpp"
#include "voyage/core/required_speed.hpp"
#include "voyage/core/voyage.hpp"
#include "voyage/numpy.hpp"
#include "voyage/pool.hpp"

namespace hullvex::voyage_binding {

using Clock = std::chrono::steady_clock;
// How often a call that runs without the lock looks for a signal: well
// within the tenth of a second in which Ctrl-C must take effect.
inline constexpr std::chrono::milliseconds kSignalPeriod{20};

inline constexpr std::size_t kGroupItems = 10;
inline constexpr const char* kGroupNames[3] = {"wind", "waves", "current"};
inline constexpr const char* kGroupItemNames[kGroupItems] = {
    "times", "lat_first", "lat_step", "lat_count", "lon_first", "lon_step", "lon_count", "lon_wraps",
    "first", "second"};

enum class Kind { float64, int8, int64 };

struct OutputSpec {
    const char* name;
    Kind kind;
};

inline constexpr std::size_t kSummaryArrays = 8;
inline constexpr std::array<OutputSpec, kSummaryArrays> kSummary = {{
    {"status", Kind::int8},
    {"max_wind_scale", Kind::int8},
    {"arrival", Kind::float64},
    {"hours", Kind::float64},
    {"distance_nm", Kind::float64},
    {"mean_change", Kind::float64},
    {"max_wave_height", Kind::float64},
    {"count", Kind::int64},
}};

inline constexpr std::size_t kAnswerArrays = 3;
inline constexpr std::array<OutputSpec, kAnswerArrays> kAnswer = {{
    {"status", Kind::int8},
    {"speed", Kind::float64},
    {"arrival", Kind::float64},
}};

inline constexpr std::size_t kSampleArrays = 11;
inline constexpr std::array<OutputSpec, kSampleArrays> kSamples = {{
    {"time", Kind::float64},
    {"latitude", Kind::float64},
    {"longitude", Kind::float64},
    {"course", Kind::float64},
    {"wind_speed", Kind::float64},
    {"wind_scale", Kind::int8},
    {"wind_beta", Kind::float64},
    {"wave_height", Kind::float64},
    {"wave_beta", Kind::float64},
    {"speed_change", Kind::float64},
    {"speed_over_ground", Kind::float64},
}};

// The inputs read per voyage, each at its own offset from the voyage's
// index in the batch: the six fields (two per group), then these. The
// fourth is the speed for sail, the time to arrive by for required_speed.
enum Input : std::size_t {
    kRoute = 6,
    kDeparture,
    kSpeedOrArriveBy,
    kDisplacement,
    kLength,
    kBreadth,
    kDraught,
    kLaden,
    // The route's end, where the call is route's (kRoute its start).
    kEnd,
    kInputs,
};

// ------------------------------------------------------------ the checks

inline std::string shape_text(const npy_intp* dims, int ndim) {
    std::string text = "(";
    for (int d = 0; d < ndim; ++d) {
        if (d > 0) text += ", ";
        text += std::to_string(dims[d]);
    }
    if (ndim == 1) text += ",";
    return text + ")";
}

// An argument's name as the errors give it, put together only for an
// error: "route", "groups[1].times", "summary[2] (arrival)".
struct Name {
    const char* what;
    int index = -1;
    const char* item = nullptr;
    bool output = false;

    Name() noexcept : what("") {}
    Name(const char* argument) noexcept : what(argument) {}  // NOLINT: plain names read as they are
    Name(const char* argument, std::size_t position, const char* part, bool is_output) noexcept
        : what(argument), index(static_cast<int>(position)), item(part), output(is_output) {}

    std::string text() const {
        std::string text(what);
        if (index < 0) return text;
        text.append("[").append(std::to_string(index)).append("]");
        text.append(output ? " (" : ".").append(item);
        if (output) text.append(")");
        return text;
    }
};

inline PyArrayObject* as_array(PyObject* object, const Name& name) {
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a numpy.ndarray, not %.200s", name.text().c_str(),
                     Py_TYPE(object)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject*>(object);
}

inline bool is_native(PyArrayObject* array) noexcept { return PyArray_ISNOTSWAPPED(array); }

inline bool has_kind(PyArrayObject* array, Kind kind) noexcept {
    const int type = PyArray_TYPE(array);
    if (!is_native(array)) return false;
    switch (kind) {
        case Kind::float64: return type == NPY_DOUBLE;
        case Kind::int8: return type == NPY_BYTE;
        case Kind::int64:
            return (type == NPY_LONG || type == NPY_LONGLONG) && PyArray_ITEMSIZE(array) == 8;
    }
    return false;
}

inline const char* kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::float64: return "float64";
        case Kind::int8: return "int8";
        case Kind::int64: return "int64";
    }
    return "?";
}

inline bool refuse_dtype(PyArrayObject* array, const Name& name, const char* wanted) {
    PyErr_Format(PyExc_TypeError, "%s must have the native dtype %s, not %R", name.text().c_str(), wanted,
                 reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
    return false;
}

// The array's shape is `batch` followed by `tail`.
inline bool check_shape(PyArrayObject* array, const Name& name, const std::vector<npy_intp>& batch,
                 std::initializer_list<npy_intp> tail) {
    const std::size_t ndim = static_cast<std::size_t>(PyArray_NDIM(array));
    const npy_intp* dims = PyArray_DIMS(array);
    bool same = ndim == batch.size() + tail.size() && std::equal(batch.begin(), batch.end(), dims) &&
                std::equal(tail.begin(), tail.end(), dims + batch.size());
    if (same) return true;
    std::vector<npy_intp> wanted(batch);
    wanted.insert(wanted.end(), tail.begin(), tail.end());
    const std::string got = shape_text(dims, static_cast<int>(ndim));
    const std::string want = shape_text(wanted.data(), static_cast<int>(wanted.size()));
    PyErr_Format(PyExc_ValueError, "%s has shape %s, not %s", name.text().c_str(), got.c_str(), want.c_str());
    return false;
}

inline bool parse_real(PyObject* object, const Name& name, double& value) {
    if (PyFloat_Check(object)) {
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (PyLong_Check(object) && !PyBool_Check(object)) {
        value = PyLong_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s is too large for a float", name.text().c_str());
            return false;
        }
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s must be a float, not %.200s", name.text().c_str(), Py_TYPE(object)->tp_name);
    return false;
}

// An int of at least `least`; one too large for 64 bits is refused, or
// taken as the largest there is where `saturate`.
inline bool parse_count(PyObject* object, const Name& name, long long least, bool saturate, long long& value) {
    if (!PyLong_Check(object) || PyBool_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", name.text().c_str(), Py_TYPE(object)->tp_name);
        return false;
    }
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (value == -1 && overflow == 0 && PyErr_Occurred()) return false;
    if (overflow > 0) {
        if (!saturate) {
            PyErr_Format(PyExc_ValueError, "%s is too large", name.text().c_str());
            return false;
        }
        value = std::numeric_limits<long long>::max();
    }
    if (overflow < 0 || value < least) {
        PyErr_Format(PyExc_ValueError, "%s must be at least %lld", name.text().c_str(), least);
        return false;
    }
    return true;
}

// The bytes an array's elements cover, [low, high); empty for no element.
struct Extent {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

inline Extent extent_of(PyArrayObject* array) noexcept {
    for (int d = 0; d < PyArray_NDIM(array); ++d) {
        if (PyArray_DIMS(array)[d] == 0) return {};
    }
    auto low = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    std::uintptr_t high = low;
    for (int d = 0; d < PyArray_NDIM(array); ++d) {
        const npy_intp span = PyArray_STRIDES(array)[d] * (PyArray_DIMS(array)[d] - 1);
        if (span >= 0) {
            high += static_cast<std::uintptr_t>(span);
        } else {
            low -= static_cast<std::uintptr_t>(-span);
        }
    }
    return {low, high + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array))};
}

inline bool overlap(const Extent& a, const Extent& b) noexcept {
    return a.low < a.high && b.low < b.high && a.low < b.high && b.low < a.high;
}

struct Named {
    Extent extent;
    Name name;
};

// The arrays a call reads and writes, for the overlap check: a fixed
// number at most.
struct Arrays {
    std::array<Named, 24> items{};
    std::size_t count = 0;

    void add(PyArrayObject* array, const Name& name) noexcept { items[count++] = {extent_of(array), name}; }
};

// ------------------------------------------------------------ the plan

enum class Job { sail, required_speed };

// Everything a voyage needs, read from the arguments once, with the lock.
struct Plan {
    Job job = Job::sail;
    std::vector<npy_intp> batch;
    std::size_t voyages = 0;
    voyage::Forecast forecast{};
    std::size_t groups = 0;
    // The groups' times, copied: a few numbers, then safe from a thread that
    // rewrites them, and aligned whatever the caller's array was.
    std::array<std::vector<double>, 3> times;
    std::array<const unsigned char*, kInputs> bases{};
    std::vector<std::ptrdiff_t> strides;  // kInputs x batch, bytes
    std::size_t route_rows = 0;
    std::ptrdiff_t route_row_stride = 0;
    std::ptrdiff_t route_column_stride = 0;
    double step = 0.0;
    std::array<unsigned char*, kSummaryArrays> summary{};
    double* waypoint_times = nullptr;  // batch x route_rows, where asked for
    std::array<unsigned char*, kSampleArrays> samples{};
    bool has_samples = false;
    std::size_t capacity = 0;  // sample rows per voyage
    // required_speed's
    voyage::Candidates candidates{};
    double most_current_kn = 0.0;
    std::array<unsigned char*, kAnswerArrays> answer{};

    voyage::Group& group(std::size_t g) noexcept {
        return g == 0 ? forecast.wind : g == 1 ? forecast.waves : forecast.current;
    }
};

class Parser {
public:
    Parser(Plan& plan, Arrays& inputs, Arrays& outputs)
        : plan_(plan), inputs_(inputs), outputs_(outputs) {}

    // A batch-shaped input read per voyage: dtype, shape, then its offsets.
    bool batch_input(PyObject* object, const Name& name, Kind kind, bool boolean, Input input,
                     std::initializer_list<npy_intp> tail) {
        PyArrayObject* array = as_array(object, name);
        if (array == nullptr) return false;
        if (boolean ? !(PyArray_TYPE(array) == NPY_BOOL) : !has_kind(array, kind)) {
            return refuse_dtype(array, name, boolean ? "bool" : kind_name(kind));
        }
        if (!check_shape(array, name, plan_.batch, tail)) return false;
        take_input(array, name, input);
        return true;
    }

    bool group(PyObject* object, std::size_t g) {
        if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != static_cast<Py_ssize_t>(kGroupItems)) {
            PyErr_Format(PyExc_TypeError, "groups[%zu] (%s) must be a tuple of %zu items", g, kGroupNames[g],
                         kGroupItems);
            return false;
        }
        const auto item = [&](std::size_t i) { return PyTuple_GET_ITEM(object, static_cast<Py_ssize_t>(i)); };
        const auto name = [&](std::size_t i) { return Name("groups", g, kGroupItemNames[i], false); };
        PyArrayObject* times = as_array(item(0), name(0));
        if (times == nullptr) return false;
        if (!has_kind(times, Kind::float64)) return refuse_dtype(times, name(0), "float64");
        if (PyArray_NDIM(times) != 1 || PyArray_DIMS(times)[0] < 2) {
            PyErr_Format(PyExc_ValueError, "%s must be 1-d with at least two times", name(0).text().c_str());
            return false;
        }
        if (!PyArray_IS_C_CONTIGUOUS(times)) {
            PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", name(0).text().c_str());
            return false;
        }
        const auto count = static_cast<std::size_t>(PyArray_DIMS(times)[0]);
        std::vector<double>& copy = plan_.times[g];
        copy.resize(count);
        std::memcpy(copy.data(), PyArray_DATA(times), count * sizeof(double));

        double lat_first, lat_step, lon_first, lon_step;
        long long lat_count, lon_count;
        if (!parse_real(item(1), name(1), lat_first) || !parse_real(item(2), name(2), lat_step) ||
            !parse_count(item(3), name(3), 2, false, lat_count) || !parse_real(item(4), name(4), lon_first) ||
            !parse_real(item(5), name(5), lon_step) || !parse_count(item(6), name(6), 2, false, lon_count)) {
            return false;
        }
        if (!PyBool_Check(item(7))) {
            PyErr_Format(PyExc_TypeError, "%s must be a bool, not %.200s", name(7).text().c_str(),
                         Py_TYPE(item(7))->tp_name);
            return false;
        }
        voyage::Group& group = plan_.group(g);
        group.times = {copy.data(), count};
        group.latitude = {lat_first, lat_step, static_cast<std::size_t>(lat_count), false};
        group.longitude = {lon_first, lon_step, static_cast<std::size_t>(lon_count), item(7) == Py_True};
        const std::initializer_list<npy_intp> tail = {
            static_cast<npy_intp>(count), static_cast<npy_intp>(lat_count), static_cast<npy_intp>(lon_count)};
        for (std::size_t f = 0; f < 2; ++f) {
            const Name field_name = name(8 + f);
            PyArrayObject* field = as_array(item(8 + f), field_name);
            if (field == nullptr) return false;
            const int type = PyArray_TYPE(field);
            if (!is_native(field) || (type != NPY_DOUBLE && type != NPY_FLOAT)) {
                return refuse_dtype(field, field_name, "float32 or float64");
            }
            if (!check_shape(field, field_name, plan_.batch, tail)) return false;
            const std::size_t b = plan_.batch.size();
            const npy_intp* strides = PyArray_STRIDES(field);
            voyage::Field& target = f == 0 ? group.first : group.second;
            target = {nullptr, type == NPY_FLOAT ? voyage::ValueType::float32 : voyage::ValueType::float64,
                      strides[b], strides[b + 1], strides[b + 2]};
            take_input(field, field_name, static_cast<Input>(2 * g + f));
        }
        return true;
    }

    // A tuple of `count` outputs; `optional` more may follow, which the
    // caller reads (through output).
    bool outputs(PyObject* object, const char* what, const OutputSpec* specs, std::size_t count,
                 unsigned char** data, std::initializer_list<npy_intp> tail, std::size_t optional = 0) {
        const Py_ssize_t size = PyTuple_Check(object) ? PyTuple_GET_SIZE(object) : -1;
        if (size < static_cast<Py_ssize_t>(count) || size > static_cast<Py_ssize_t>(count + optional)) {
            if (optional == 0) {
                PyErr_Format(PyExc_TypeError, "%s must be a tuple of %zu arrays", what, count);
            } else {
                PyErr_Format(PyExc_TypeError, "%s must be a tuple of %zu to %zu arrays", what, count,
                             count + optional);
            }
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            PyArrayObject* array =
                output(PyTuple_GET_ITEM(object, static_cast<Py_ssize_t>(i)), Name(what, i, specs[i].name, true),
                       specs[i].kind, tail);
            if (array == nullptr) return false;
            data[i] = static_cast<unsigned char*>(PyArray_DATA(array));
        }
        return true;
    }

    // One output: its dtype, shape (batch + tail) and layout checked.
    PyArrayObject* output(PyObject* object, const Name& name, Kind kind, std::initializer_list<npy_intp> tail) {
        PyArrayObject* array = as_array(object, name);
        if (array == nullptr) return nullptr;
        if (!has_kind(array, kind)) {
            refuse_dtype(array, name, kind_name(kind));
            return nullptr;
        }
        if (!check_shape(array, name, plan_.batch, tail)) return nullptr;
        if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISWRITEABLE(array)) {
            PyErr_Format(PyExc_ValueError, "%s must be a writeable C-contiguous array", name.text().c_str());
            return nullptr;
        }
        outputs_.add(array, name);
        return array;
    }

    // An input read in place of the batch's own offsets, for the overlap
    // check alone.
    void note_input(PyArrayObject* array, const Name& name) noexcept { inputs_.add(array, name); }

private:
    void take_input(PyArrayObject* array, const Name& name, Input input) {
        plan_.bases[input] = static_cast<const unsigned char*>(PyArray_DATA(array));
        for (std::size_t d = 0; d < plan_.batch.size(); ++d) {
            plan_.strides[input * plan_.batch.size() + d] = PyArray_STRIDES(array)[d];
        }
        inputs_.add(array, name);
    }

    Plan& plan_;
    Arrays& inputs_;
    Arrays& outputs_;
};

// No output shares a byte with another or with an input: the voyages read
// their inputs while others' results are written, on other threads.
inline bool check_overlaps(const Arrays& inputs, const Arrays& outputs) {
    for (std::size_t i = 0; i < outputs.count; ++i) {
        const Named& out = outputs.items[i];
        for (std::size_t j = 0; j < outputs.count + inputs.count; ++j) {
            if (j == i) continue;
            const Named& other = j < outputs.count ? outputs.items[j] : inputs.items[j - outputs.count];
            if (overlap(out.extent, other.extent)) {
                PyErr_Format(PyExc_ValueError, "%s shares memory with %s", out.name.text().c_str(),
                             other.name.text().c_str());
                return false;
            }
        }
    }
    return true;
}


// The forecast's groups, (wind, waves[, current]), each read per voyage
// from the batch's strides.
inline bool parse_groups(PyObject* groups, Plan& plan, Parser& parser) {
    if (!PyTuple_Check(groups) || PyTuple_GET_SIZE(groups) < 2 || PyTuple_GET_SIZE(groups) > 3) {
        PyErr_SetString(PyExc_TypeError, "groups must be a tuple of 2 or 3 groups (wind, waves[, current])");
        return false;
    }
    plan.groups = static_cast<std::size_t>(PyTuple_GET_SIZE(groups));
    plan.forecast.has_current = plan.groups == 3;
    for (std::size_t g = 0; g < plan.groups; ++g) {
        if (!parser.group(PyTuple_GET_ITEM(groups, static_cast<Py_ssize_t>(g)), g)) return false;
    }
    if (plan.groups == 2) {
        // Never read (has_current is false); pointed at the waves so that no
        // field of the forecast is left null.
        plan.forecast.current = plan.forecast.waves;
        plan.bases[4] = plan.bases[2];
        plan.bases[5] = plan.bases[3];
        std::copy_n(plan.strides.begin() + 2 * static_cast<std::ptrdiff_t>(plan.batch.size()),
                    2 * plan.batch.size(), plan.strides.begin() + 4 * static_cast<std::ptrdiff_t>(plan.batch.size()));
    }

    return true;
}

// The departure, the fourth input (the speed or the time to arrive by), the
// particulars, laden and the step: `from` points at the departure.
inline bool parse_particulars(PyObject* const* from, Plan& plan, Parser& parser, const char* fourth) {
    const char* const scalars[] = {"departure", fourth, "displacement", "length", "breadth", "draught"};
    for (std::size_t i = 0; i < 6; ++i) {
        if (!parser.batch_input(from[i], scalars[i], Kind::float64, false, static_cast<Input>(kDeparture + i),
                                {})) {
            return false;
        }
    }
    if (!parser.batch_input(from[6], "laden", Kind::float64, true, kLaden, {})) return false;

    if (!parse_real(from[7], "step", plan.step)) return false;
    if (!(plan.step > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "step must be a positive number of seconds");
        return false;
    }
    return true;
}

// ------------------------------------------------------------ the voyages

template <class T>
inline T read(const unsigned char* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
inline void write(unsigned char* at, T value) noexcept {
    std::memcpy(at, &value, sizeof value);
}

// Voyage `index` of the batch, its inputs found through each one's own
// strides: the forecast with its fields' data, the voyage, and the fourth
// input (the speed, already in the voyage, or the time to arrive by).
struct BatchVoyage {
    voyage::Forecast forecast;
    voyage::Voyage voyage;
    double fourth;
};

// Where voyage `index` of the batch finds each input, in bytes from its base.
inline std::array<std::ptrdiff_t, kInputs> input_offsets(const Plan& plan, std::size_t index) noexcept {
    std::array<std::ptrdiff_t, kInputs> offsets{};
    const std::size_t b = plan.batch.size();
    std::size_t rest = index;
    for (std::size_t d = b; d-- > 0;) {
        const auto extent = static_cast<std::size_t>(plan.batch[d]);
        const auto position = static_cast<std::ptrdiff_t>(rest % extent);
        rest /= extent;
        for (std::size_t input = 0; input < kInputs; ++input) offsets[input] += position * plan.strides[input * b + d];
    }
    return offsets;
}

inline BatchVoyage batch_voyage(const Plan& plan, std::size_t index) noexcept {
    const std::array<std::ptrdiff_t, kInputs> offsets = input_offsets(plan, index);
    const auto at = [&](std::size_t input) { return plan.bases[input] + offsets[input]; };

    BatchVoyage one{.forecast = plan.forecast, .voyage = {}, .fourth = read<double>(at(kSpeedOrArriveBy))};
    voyage::Group* groups[3] = {&one.forecast.wind, &one.forecast.waves, &one.forecast.current};
    for (std::size_t g = 0; g < 3; ++g) {
        groups[g]->first.data = at(2 * g);
        groups[g]->second.data = at(2 * g + 1);
    }
    one.voyage = voyage::Voyage{
        .route = {at(kRoute), plan.route_rows, plan.route_row_stride, plan.route_column_stride},
        .departure = read<double>(at(kDeparture)),
        .vessel = {read<double>(at(kDisplacement)), read<double>(at(kLength)), read<double>(at(kBreadth)),
                   read<double>(at(kDraught)), one.fourth, read<unsigned char>(at(kLaden)) != 0},
        .step_seconds = plan.step,
    };
    return one;
}

// The pool's stop flag, as the core asks for it.
class FlagStop final : public voyage::StopRequest {
public:
    explicit FlagStop(const std::atomic<bool>& flag) noexcept : flag_(flag) {}
    bool requested() noexcept override { return flag_.load(std::memory_order_relaxed); }

private:
    const std::atomic<bool>& flag_;
};

// The thread that the interpreter runs signal handlers on (the main
// thread; in a child after fork(), the thread that forked).
inline std::atomic<unsigned long> g_signal_thread{0};

inline void forked_child() noexcept { g_signal_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

inline bool handles_signals() noexcept {
    return PyThread_get_thread_ident() == g_signal_thread.load(std::memory_order_relaxed);
}

// Looks for a signal, with the lock taken back, no more often than every
// kSignalPeriod: the calling thread's stop while it computes itself. Only
// the thread that runs signal handlers takes the lock at all (another
// thread's check would find nothing): that thread is never the one the
// interpreter ends at exit, whose ending could not pass the core's frames.
class SignalStop final : public voyage::StopRequest {
public:
    explicit SignalStop(PyThreadState*& state) noexcept
        : state_(state), active_(handles_signals()), last_(Clock::now()) {}

    bool requested() noexcept override {
        if (raised_) return true;
        if (!active_) return false;
        const Clock::time_point now = Clock::now();
        if (now - last_ < kSignalPeriod) return false;
        PyEval_RestoreThread(state_);
        raised_ = PyErr_CheckSignals() < 0;
        state_ = PyEval_SaveThread();
        last_ = Clock::now();
        return raised_;
    }

    bool raised() const noexcept { return raised_; }

private:
    PyThreadState*& state_;
    bool active_;
    bool raised_ = false;
    Clock::time_point last_;
};

// The calling thread's vessel cache, kept between calls; a call made from a
// signal handler during another (on the same thread) takes one of its own.
struct CallerCache {
    model::VesselCache vessels;
    bool busy = false;
};

inline thread_local CallerCache t_cache;

// Stops the job and waits until no worker touches the call's arrays, on
// every way out of the call: its end, an interrupt, and the forced unwind
// that ends a thread asking for the lock at exit.
class JobGuard {
public:
    explicit JobGuard(Pool& pool) noexcept : pool_(pool) {}
    ~JobGuard() {
        pool_.request_stop();
        while (!pool_.wait_idle_for(std::chrono::seconds(1))) {
        }
    }
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;

private:
    Pool& pool_;
};

}  // namespace hullvex::voyage_binding
