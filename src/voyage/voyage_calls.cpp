/*
 * Runs batches of voyages for sail and required_speed, and two smaller calls over the legs of
 * routes. The first two share one path: run_checked has the call's own parser fill a Plan with
 * pointers and strides into the caller's arrays, then runs the voyages without the interpreter
 * lock, on the pool or the calling thread, each voyage writing its own cells of the outputs. The
 * leg calls reuse the parser and the Plan but keep the lock throughout. note_signal_thread stores
 * the main thread's ident and sets up the handler for forks.
 */
#include "voyage/voyage_calls.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pyshared/ref.hpp"
#include "voyage/call_plan.hpp"
#include "voyage/core/required_speed.hpp"
#include "voyage/core/voyage.hpp"
#include "voyage/entry.hpp"
#include "voyage/pool.hpp"

namespace hullvex::voyage_binding {
namespace {

// The arguments that both calls take first: groups, route, departure, the
// speed (or the time to arrive by), the particulars, laden and step.
bool parse_voyages(PyObject* const* args, Plan& plan, Parser& parser, const char* fourth) {
    // The batch is the departures' shape; every other batch-shaped argument
    // is held to it.
    PyArrayObject* departure = as_array(args[2], "departure");
    if (departure == nullptr) return false;
    // A 0-d array of departures leaves the batch without axes and counts one voyage; an extent of
    // 0 on any axis gives none.
    plan.batch.assign(PyArray_DIMS(departure), PyArray_DIMS(departure) + PyArray_NDIM(departure));
    plan.voyages = static_cast<std::size_t>(PyArray_SIZE(departure));
    // Sized from the batch, so it comes after it and before the first input is parsed.
    plan.strides.assign(kInputs * plan.batch.size(), 0);

    if (!parse_groups(args[0], plan, parser)) return false;

    PyArrayObject* route = as_array(args[1], "route");
    if (route == nullptr) return false;
    if (!has_kind(route, Kind::float64)) return refuse_dtype(route, "route", "float64");
    const std::size_t b = plan.batch.size();
    // The number of axes is tested first, so that DIMS[b] is read only where the array has such an
    // axis. The shape handed to batch_input below is built from it too.
    if (static_cast<std::size_t>(PyArray_NDIM(route)) != b + 2 || PyArray_DIMS(route)[b] < 1) {
        PyErr_Format(PyExc_ValueError, "route must have shape batch + (n, 2) with n >= 1 (batch %s)",
                     shape_text(plan.batch.data(), static_cast<int>(b)).c_str());
        return false;
    }
    if (!parser.batch_input(args[1], "route", Kind::float64, false, kRoute, {PyArray_DIMS(route)[b], 2})) {
        return false;
    }
    // For a batch (4,) and a route of shape (4, 10, 2), b is 1: there are 10 rows, axis 1 steps
    // from waypoint to waypoint and axis 2 between the two coordinates of one.
    plan.route_rows = static_cast<std::size_t>(PyArray_DIMS(route)[b]);
    plan.route_row_stride = PyArray_STRIDES(route)[b];
    plan.route_column_stride = PyArray_STRIDES(route)[b + 1];

    // Starts at the departure, the first argument that parse_particulars expects. `fourth` names
    // the one after it in messages: speed for sail, arrive_by for required_speed.
    return parse_particulars(args + 2, plan, parser, fourth);
}

// Reads args[0] to args[12]. It leaves plan.job at its default, while parse_required_speed sets
// its own.
bool parse_sail(PyObject* const* args, Plan& plan, long long& workers) {
    Arrays inputs;
    Arrays outputs;
    Parser parser(plan, inputs, outputs);
    if (!parse_voyages(args, plan, parser, "speed")) return false;
    const std::size_t b = plan.batch.size();
    if (!parser.outputs(args[10], "summary", kSummary.data(), kSummaryArrays, plan.summary.data(), {}, 1)) {
        return false;
    }
    // One array beyond the fixed ones is optional. sail_voyage tests waypoint_times for null to
    // know whether it was given.
    if (PyTuple_GET_SIZE(args[10]) > static_cast<Py_ssize_t>(kSummaryArrays)) {
        // The core writes the waypoints' times as doubles: aligned ones.
        const Name name("summary", kSummaryArrays, "waypoint_arrival", true);
        PyArrayObject* times =
            parser.output(PyTuple_GET_ITEM(args[10], static_cast<Py_ssize_t>(kSummaryArrays)), name, Kind::float64,
                          {static_cast<npy_intp>(plan.route_rows)});
        if (times == nullptr) return false;
        if (!PyArray_ISALIGNED(times)) {
            PyErr_Format(PyExc_ValueError, "%s must be an aligned array", name.text().c_str());
            return false;
        }
        plan.waypoint_times = static_cast<double*>(PyArray_DATA(times));
    }
    if (args[11] != Py_None) {
        PyObject* samples = args[11];
        // The rows per voyage are taken from the first array, and the others are then held to that
        // number. If `samples` has the wrong form, rows stays 0 and parser.outputs is left to
        // judge it.
        npy_intp rows = 0;
        if (PyTuple_Check(samples) && PyTuple_GET_SIZE(samples) == static_cast<Py_ssize_t>(kSampleArrays) &&
            PyArray_Check(PyTuple_GET_ITEM(samples, 0))) {
            auto* first = reinterpret_cast<PyArrayObject*>(PyTuple_GET_ITEM(samples, 0));
            // Without this test, DIMS[b] below could be read past the array's last axis.
            if (static_cast<std::size_t>(PyArray_NDIM(first)) != b + 1) {
                PyErr_Format(PyExc_ValueError, "samples[0] (time) has shape %s, not batch + (m,) (batch %s)",
                             shape_text(PyArray_DIMS(first), PyArray_NDIM(first)).c_str(),
                             shape_text(plan.batch.data(), static_cast<int>(b)).c_str());
                return false;
            }
            rows = PyArray_DIMS(first)[b];
        }
        if (!parser.outputs(samples, "samples", kSamples.data(), kSampleArrays, plan.samples.data(), {rows})) {
            return false;
        }
        // Arrays with no rows are accepted: has_samples is then true with a capacity of 0, and
        // sail_voyage passes the core no buffer.
        plan.has_samples = true;
        plan.capacity = static_cast<std::size_t>(rows);
    }
    if (!parse_count(args[12], "workers", 1, true, workers)) return false;
    return check_overlaps(inputs, outputs);
}

// candidates = (low, resolution, count): low and resolution positive and
// finite, count >= 1 (the Python layer works it out from the range).
bool parse_candidates(PyObject* object, voyage::Candidates& candidates) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) {
        PyErr_SetString(PyExc_TypeError, "candidates must be a tuple (low, resolution, count)");
        return false;
    }
    long long count = 0;
    if (!parse_real(PyTuple_GET_ITEM(object, 0), "candidates[0] (low)", candidates.low) ||
        !parse_real(PyTuple_GET_ITEM(object, 1), "candidates[1] (resolution)", candidates.resolution) ||
        !parse_count(PyTuple_GET_ITEM(object, 2), "candidates[2] (count)", 1, false, count)) {
        return false;
    }
    if (!(std::isfinite(candidates.low) && candidates.low > 0.0 && std::isfinite(candidates.resolution) &&
          candidates.resolution > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "candidates: low and resolution must be positive and finite");
        return false;
    }
    // The count is at least 1 here, so the cast to an unsigned type cannot wrap.
    candidates.count = static_cast<std::size_t>(count);
    return true;
}

// The first ten arguments are laid out as for sail, except that args[3] holds the time to arrive
// by. search_voyage gets it back as the `fourth` value of the voyage.
bool parse_required_speed(PyObject* const* args, Plan& plan, long long& workers) {
    plan.job = Job::required_speed;
    Arrays inputs;
    Arrays outputs;
    Parser parser(plan, inputs, outputs);
    if (!parse_voyages(args, plan, parser, "arrive_by")) return false;
    if (!parse_candidates(args[10], plan.candidates)) return false;
    if (!parse_real(args[11], "most_current_kn", plan.most_current_kn)) return false;
    // Written as a negated >= so that NaN is refused along with negative numbers; infinity passes.
    if (!(plan.most_current_kn >= 0.0)) {
        PyErr_SetString(PyExc_ValueError, "most_current_kn must be a number >= 0 (inf for no bound)");
        return false;
    }
    if (!parser.outputs(args[12], "answer", kAnswer.data(), kAnswerArrays, plan.answer.data(), {})) return false;
    if (!parse_count(args[13], "workers", 1, true, workers)) return false;
    return check_overlaps(inputs, outputs);
}

// sail's voyage `index`: the core run, the summary and samples written.
void sail_voyage(const Plan& plan, std::size_t index, model::VesselCache& vessels, voyage::SampleRow* rows,
                 voyage::StopRequest& stop) noexcept {
    const BatchVoyage one = batch_voyage(plan, index);
    const std::size_t capacity = plan.has_samples ? plan.capacity : 0;
    // The times lie in one flat run of route_rows doubles per voyage: with 10 waypoints, voyage 3
    // begins at double 30.
    double* waypoint_times = plan.waypoint_times != nullptr ? plan.waypoint_times + index * plan.route_rows : nullptr;
    const voyage::Summary summary = voyage::sail(one.forecast, one.voyage, vessels, capacity > 0 ? rows : nullptr,
                                                 capacity, &stop, nullptr, waypoint_times);

    const auto& out = plan.summary;
    // The offsets are bytes, one per voyage for the two small columns and eight for the rest, so
    // order and widths must agree with kSummary.
    write(out[0] + index, static_cast<std::int8_t>(summary.status));
    write(out[1] + index, summary.max_wind_scale);
    write(out[2] + 8 * index, summary.arrival);
    write(out[3] + 8 * index, summary.hours);
    write(out[4] + 8 * index, summary.distance_nm);
    write(out[5] + 8 * index, summary.mean_change);
    write(out[6] + 8 * index, summary.max_wave_height);
    write(out[7] + 8 * index, static_cast<std::int64_t>(summary.samples));
    // The summary's count may exceed the rows there is room for. With 50 samples and a capacity of
    // 20, the summary says 50 and 20 rows are written. For a voyage with fewer samples than the
    // capacity, the cells after its last row are not touched here.
    const std::size_t kept = std::min(summary.samples, capacity);
    const auto& columns = plan.samples;
    for (std::size_t r = 0; r < kept; ++r) {
        const voyage::SampleRow& row = rows[r];
        // Voyages lie one after another, `capacity` rows each: row 5 of voyage 2 at a capacity of
        // 100 is cell 205, byte 1640 of an eight-byte column.
        const std::size_t cell = index * capacity + r;
        write(columns[0] + 8 * cell, row.time);
        write(columns[1] + 8 * cell, row.latitude);
        write(columns[2] + 8 * cell, row.longitude);
        write(columns[3] + 8 * cell, row.course);
        write(columns[4] + 8 * cell, row.wind_speed);
        write(columns[5] + cell, static_cast<std::int8_t>(row.wind_scale));
        write(columns[6] + 8 * cell, row.wind_beta);
        write(columns[7] + 8 * cell, row.wave_height);
        write(columns[8] + 8 * cell, row.wave_beta);
        write(columns[9] + 8 * cell, row.speed_change);
        write(columns[10] + 8 * cell, row.speed_over_ground);
    }
}

// required_speed's voyage `index`: the search run, its answer written.
void search_voyage(const Plan& plan, std::size_t index, model::VesselCache& vessels,
                   voyage::StopRequest& stop) noexcept {
    // Nothing is sampled here, so unlike sail_voyage this needs no row buffer.
    const BatchVoyage one = batch_voyage(plan, index);
    const voyage::RequiredSpeed answer =
        voyage::required_speed(one.forecast, one.voyage, one.fourth, plan.candidates, plan.most_current_kn, vessels,
                               &stop);
    write(plan.answer[0] + index, answer.status);
    write(plan.answer[1] + 8 * index, answer.speed_kts);
    write(plan.answer[2] + 8 * index, answer.arrival);
}

// Either branch writes only the cells of voyage `index`, which lets threads run different voyages
// of one plan at the same time.
void run_voyage(const Plan& plan, std::size_t index, model::VesselCache& vessels, voyage::SampleRow* rows,
                voyage::StopRequest& stop) noexcept {
    if (plan.job == Job::sail) {
        sail_voyage(plan, index, vessels, rows, stop);
    } else {
        search_voyage(plan, index, vessels, stop);
    }
}

// A chunk is a run of consecutive voyages. Each participant has its own stretch of the row buffer
// and uses it again for each voyage it runs, so the threads do not write over one another's rows.
class PoolWork final : public ChunkWork {
public:
    PoolWork(const Plan& plan, std::size_t chunk_size, std::vector<voyage::SampleRow>& rows, std::size_t capacity,
             const std::atomic<bool>& stop) noexcept
        : plan_(plan), chunk_size_(chunk_size), rows_(rows), capacity_(capacity), stop_(stop) {}

    void run(std::size_t chunk, std::size_t participant, model::VesselCache& vessels) noexcept override {
        // At a capacity of 100, participant 2 works in rows 200 to 299. Without samples the buffer
        // is empty and no pointer is formed.
        voyage::SampleRow* rows = capacity_ > 0 ? rows_.data() + participant * capacity_ : nullptr;
        const std::size_t begin = chunk * chunk_size_;
        const std::size_t end = std::min(begin + chunk_size_, plan_.voyages);
        // The stop is looked at between voyages and also handed into each one, so that a long
        // voyage need not be finished first.
        for (std::size_t index = begin; index < end && !stop_.requested(); ++index) {
            run_voyage(plan_, index, vessels, rows, stop_);
        }
    }

private:
    const Plan& plan_;
    std::size_t chunk_size_;
    std::vector<voyage::SampleRow>& rows_;
    std::size_t capacity_;
    FlagStop stop_;
};

// Runs the voyages in turn on the calling thread with a single row buffer. The buffer is allocated
// before the cache is marked busy and the lock released, so a bad_alloc there leaves neither of
// them behind.
PyObject* run_here(const Plan& plan) {
    std::vector<voyage::SampleRow> rows(plan.has_samples && plan.voyages > 0 ? plan.capacity : 0);
    CallerCache& cache = t_cache;
    // A set flag means that a call further up this thread's stack is using the cache, for example
    // route() whose progress callable calls sail. This call then gets a cache of its own and
    // restores the flag as it found it, since the outer call is still at work.
    const bool nested = cache.busy;
    std::optional<model::VesselCache> own;
    model::VesselCache& vessels = nested ? own.emplace() : cache.vessels;
    cache.busy = true;
    // From here to PyEval_RestoreThread the voyages reach the arrays through the plan's raw
    // pointers alone, with no Python objects involved.
    PyThreadState* state = PyEval_SaveThread();
    SignalStop stop(state);
    for (std::size_t index = 0; index < plan.voyages && !stop.requested(); ++index) {
        run_voyage(plan, index, vessels, rows.data(), stop);
    }
    PyEval_RestoreThread(state);
    cache.busy = nested;
    // The exception was set when the signal was looked at, so null is all that is left to return.
    if (stop.raised()) return nullptr;
    Py_RETURN_NONE;
}

// Expects an acquired pool and at least one participant, as the chunk size is divided by their
// number.
PyObject* run_on_pool(const Plan& plan, Pool& pool, std::size_t participants) {
    const std::size_t capacity = plan.has_samples ? plan.capacity : 0;
    // One buffer of `capacity` rows per participant. This allocation can throw, and it comes
    // before the job is started.
    std::vector<voyage::SampleRow> rows(participants * capacity);
    // Chunks small enough that the last ones even out the threads' loads.
    const std::size_t chunk_size = std::max<std::size_t>(1, plan.voyages / (participants * 32));
    // Rounds up so that the remainder gets a chunk. For 1000 voyages on 4 participants the size is
    // 1000 / 128 = 7, which makes 143 chunks, the last with 6 voyages.
    const std::size_t chunks = (plan.voyages + chunk_size - 1) / chunk_size;
    PoolWork work(plan, chunk_size, rows, capacity, pool.stop_flag());
    const bool signals = handles_signals();
    bool interrupted = false;
    {
        const JobGuard guard(pool);
        pool.start(work, chunks, participants);
        PyThreadState* state = PyEval_SaveThread();
        // Goes on after an interrupt until the pool is idle: the workers still write into the
        // caller's arrays and into `rows`, which must outlive them.
        while (!pool.wait_idle_for(kSignalPeriod)) {
            // A thread that does not handle signals has no reason to take the lock and only waits.
            // After an interrupt an exception is pending, so the handlers must not be run again.
            if (!signals || interrupted) continue;
            PyEval_RestoreThread(state);
            interrupted = PyErr_CheckSignals() < 0;
            state = PyEval_SaveThread();
            if (interrupted) pool.request_stop();
        }
        PyEval_RestoreThread(state);
    }
    // Done after the guard's scope has closed, so the job is over before another call can have the
    // pool.
    pool.release();
    if (interrupted) return nullptr;
    Py_RETURN_NONE;
}

using ParseCall = bool (*)(PyObject* const*, Plan&, long long&);

// What sets the two batch calls apart. The parser reads its arguments by fixed index, so
// `arguments` must cover the highest index it uses.
struct CallForm {
    const char* name;
    Py_ssize_t arguments;
    ParseCall parse;
};

constexpr CallForm kSailCall{"sail", 13, parse_sail};
constexpr CallForm kRequiredSpeedCall{"required_speed", 14, parse_required_speed};

// Checks and parses first, then decides where to run. The calling thread does the work whenever
// the pool is not to be had or offers fewer than two participants.
PyObject* run_checked(const CallForm& form, PyObject* const* args, Py_ssize_t count) {
    if (count != form.arguments) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional arguments (%zd given)", form.name,
                     form.arguments, count);
        return nullptr;
    }
    Plan plan;
    long long workers = 0;
    if (!form.parse(args, plan, workers)) return nullptr;
    // Decided after parsing, so an empty batch with wrong arguments still raises.
    if (plan.voyages == 0) Py_RETURN_NONE;
    // Two voyages a thread at least: fewer are not worth sharing.
    const std::size_t threads = std::min({static_cast<std::size_t>(workers), plan.voyages / 2, Pool::kMaxThreads});
    // Five voyages with 8 workers give 5 / 2 = 2 threads. Three voyages give 1 and stay on the
    // calling thread.
    if (threads >= 2) {
        if (Pool* pool = Pool::acquire(threads)) {
            const std::size_t participants = std::min(threads, pool->threads());
            if (participants >= 2) {
                // run_on_pool gives the pool back itself when it returns, so only the way out by
                // exception needs a release here.
                try {
                    return run_on_pool(plan, *pool, participants);
                } catch (const std::bad_alloc&) {
                    // The rows' buffers, before any worker started.
                    pool->release();
                    throw;
                }
            }
            pool->release();
        }
    }
    return run_here(plan);
}

// ------------------------------------------------------------ antipodal legs

// Legs between two looks for a signal: some milliseconds of them.
constexpr std::size_t kLegsPerSignalCheck = std::size_t{1} << 16;

// The routes (..., n, 2), float64, of the legs' calls: their shape gives
// the batch, and the plan learns where each route lies.
bool parse_route_batch(PyObject* object, Plan& plan, Parser& parser) {
    PyArrayObject* route = as_array(object, "route");
    if (route == nullptr) return false;
    if (!has_kind(route, Kind::float64)) return refuse_dtype(route, "route", "float64");
    const int ndim = PyArray_NDIM(route);
    const npy_intp* dims = PyArray_DIMS(route);
    // ndim is tested first, because the other two conditions index the last two axes.
    if (ndim < 2 || dims[ndim - 1] != 2 || dims[ndim - 2] < 1) {
        PyErr_Format(PyExc_ValueError, "route must have shape (..., n, 2) with n >= 1, not %s",
                     shape_text(dims, ndim).c_str());
        return false;
    }
    plan.batch.assign(dims, dims + ndim - 2);
    // Starts from 1, so a plain (10, 2) array with no batch axes is one route, while (0, 10, 2) is
    // none.
    plan.voyages = 1;
    for (const npy_intp extent : plan.batch) plan.voyages *= static_cast<std::size_t>(extent);
    plan.strides.assign(kInputs * plan.batch.size(), 0);
    const npy_intp rows = dims[ndim - 2];
    // The batch was just taken from this array, so the shape agrees; the call is made for the
    // route's base and batch strides, which route_of uses.
    if (!parser.batch_input(object, "route", Kind::float64, false, kRoute, {rows, 2})) return false;
    plan.route_rows = static_cast<std::size_t>(rows);
    plan.route_row_stride = PyArray_STRIDES(route)[ndim - 2];
    plan.route_column_stride = PyArray_STRIDES(route)[ndim - 1];
    return true;
}

// Route `index` of the batch that parse_route_batch read.
voyage::Route route_of(const Plan& plan, std::size_t index) noexcept {
    // A view into the caller's array, not a copy, so it holds only while that array lives and is
    // not rewritten.
    return {plan.bases[kRoute] + input_offsets(plan, index)[kRoute], plan.route_rows, plan.route_row_stride,
            plan.route_column_stride};
}

// Sets one flag per leg, n - 1 for a route of n waypoints. The lock is held throughout, so signals
// can be looked for directly; an interrupted call leaves the flags of the routes done so far.
PyObject* mark_antipodal_legs(PyObject* const* args, Py_ssize_t count) {
    if (count != 2) {
        PyErr_Format(PyExc_TypeError, "antipodal_legs() takes exactly 2 positional arguments (%zd given)", count);
        return nullptr;
    }
    Plan plan;
    Arrays inputs;
    Arrays outputs;
    Parser parser(plan, inputs, outputs);
    if (!parse_route_batch(args[0], plan, parser)) return nullptr;
    const auto rows = static_cast<npy_intp>(plan.route_rows);
    PyArrayObject* flags = as_array(args[1], "antipodal");
    if (flags == nullptr) return nullptr;
    // The flags are written through a byte pointer, which fits numpy's one-byte bool and no wider
    // type.
    if (PyArray_TYPE(flags) != NPY_BOOL) {
        refuse_dtype(flags, "antipodal", "bool");
        return nullptr;
    }
    if (!check_shape(flags, "antipodal", plan.batch, {rows - 1})) return nullptr;
    // The loop below treats the flags as one flat run of bytes, so gaps or another memory order
    // would put them in the wrong cells.
    if (!PyArray_IS_C_CONTIGUOUS(flags) || !PyArray_ISWRITEABLE(flags)) {
        PyErr_SetString(PyExc_ValueError, "antipodal must be a writeable C-contiguous array");
        return nullptr;
    }
    // The route is read while the flags are written, so shared memory would change waypoints that
    // are still to be read.
    if (overlap(extent_of(flags), extent_of(as_array(args[0], "route")))) {
        PyErr_SetString(PyExc_ValueError, "antipodal shares memory with route");
        return nullptr;
    }
    // True for an empty batch and also for routes of a single waypoint, which have no legs.
    if (PyArray_SIZE(flags) == 0) Py_RETURN_NONE;

    const std::size_t legs = plan.route_rows - 1;
    auto* out = static_cast<unsigned char*>(PyArray_DATA(flags));
    std::size_t unchecked = 0;
    for (std::size_t index = 0; index < plan.voyages; ++index) {
        // With 10 waypoints there are 9 legs, so the flags of route 3 begin at byte 27.
        voyage::find_antipodal_legs(route_of(plan, index), out + index * legs);
        unchecked += legs;
        // Looked at between routes only. With 1000 legs a route, 65 routes make 65000, still under
        // the limit of 65536, so the check comes after the 66th; one long route is always done in
        // a single go.
        if (unchecked >= kLegsPerSignalCheck) {
            if (PyErr_CheckSignals() < 0) return nullptr;
            unchecked = 0;
        }
    }
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ legs

// legs(route, length_nm, course): the route's shape gives the batch; the
// outputs batch + (n - 1,), float64, aligned (the core writes them as
// doubles), writeable and C-contiguous.
bool parse_legs(PyObject* const* args, Plan& plan, std::array<double*, 2>& legs) {
    // The two lists serve only the overlap check and go with this function; the plan and `legs`
    // keep bare pointers into the arrays.
    Arrays inputs;
    Arrays outputs;
    Parser parser(plan, inputs, outputs);
    if (!parse_route_batch(args[0], plan, parser)) return false;
    const auto rows = static_cast<npy_intp>(plan.route_rows);
    constexpr const char* kLegOutputs[2] = {"length_nm", "course"};
    for (std::size_t i = 0; i < 2; ++i) {
        PyArrayObject* array = parser.output(args[1 + i], kLegOutputs[i], Kind::float64, {rows - 1});
        if (array == nullptr) return false;
        if (!PyArray_ISALIGNED(array)) {
            PyErr_Format(PyExc_ValueError, "%s must be an aligned array", kLegOutputs[i]);
            return false;
        }
        legs[i] = static_cast<double*>(PyArray_DATA(array));
    }
    return check_overlaps(inputs, outputs);
}

// A few operations per waypoint: computed with the lock held, so that no
// other thread rewrites the route meanwhile.
PyObject* run_legs(PyObject* const* args, Py_ssize_t count) {
    if (count != 3) {
        PyErr_Format(PyExc_TypeError, "legs() takes exactly 3 positional arguments (%zd given)", count);
        return nullptr;
    }
    Plan plan;
    std::array<double*, 2> legs{};
    if (!parse_legs(args, plan, legs)) return nullptr;
    // parse_route_batch has made sure of at least one row, so this cannot wrap below zero. A
    // single waypoint gives 0 legs.
    const std::size_t per_route = plan.route_rows - 1;
    for (std::size_t index = 0; index < plan.voyages; ++index) {
        // Both outputs are C-contiguous with per_route doubles to a route, so the same offset
        // serves the lengths and the courses.
        voyage::route_legs(route_of(plan, index), legs[0] + index * per_route, legs[1] + index * per_route);
    }
    Py_RETURN_NONE;
}

}  // namespace

// Asks Python's threading module for its main thread instead of taking the current one, so the
// ident is right whichever thread loads the module. A repeated call stores the ident again but
// does not register the fork handler twice.
bool note_signal_thread() noexcept {
    static bool registered = false;
    binding::OwnedRef threading = binding::OwnedRef::steal(PyImport_ImportModule("threading"));
    if (!threading) return false;
    binding::OwnedRef main = binding::OwnedRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main) return false;
    binding::OwnedRef ident = binding::OwnedRef::steal(PyObject_GetAttrString(main.get(), "ident"));
    if (!ident) return false;
    const unsigned long value = PyLong_AsUnsignedLong(ident.get());
    // The all-ones value is also what the conversion returns on failure, so only a pending
    // exception tells the two apart.
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    g_signal_thread.store(value, std::memory_order_relaxed);
    // A handler given to pthread_atfork cannot be taken back, and a second registration would run
    // it twice in each forked child.
    if (!registered) {
        if (pthread_atfork(nullptr, nullptr, forked_child) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "hullvex_voyage: pthread_atfork failed");
            return false;
        }
        registered = true;
    }
    return true;
}

// As with the three entry points below, the module argument goes unused and the results go into
// the arrays passed in; the return value is None, or null with an exception set.
PyObject* sail(PyObject*, PyObject* const* args, Py_ssize_t count) {
    return run_entry([&] { return run_checked(kSailCall, args, count); });
}

PyObject* required_speed(PyObject*, PyObject* const* args, Py_ssize_t count) {
    return run_entry([&] { return run_checked(kRequiredSpeedCall, args, count); });
}

PyObject* antipodal_legs(PyObject*, PyObject* const* args, Py_ssize_t count) {
    return run_entry([&] { return mark_antipodal_legs(args, count); });
}

PyObject* legs(PyObject*, PyObject* const* args, Py_ssize_t count) {
    return run_entry([&] { return run_legs(args, count); });
}

}  // namespace hullvex::voyage_binding
