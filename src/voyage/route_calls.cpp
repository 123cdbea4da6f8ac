/*
 * Searches the least-time routes of a batch for Python. The arguments are parsed into a RoutePlan
 * and each route's query is copied into a RouteJob under the interpreter lock; the searches then
 * run without it. With a pool and at least two routes per participant, whole routes are shared out
 * as chunks. Otherwise the calling thread takes the routes one by one, and a pool, if there is
 * one, shares each layer's expansions. The searches add to one atomic layer count, from which
 * CallerWatch reports progress between its looks for signals. Answers are written once the lock is
 * back and no search has failed.
 */
#include "voyage/route_calls.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "pyshared/ref.hpp"
#include "voyage/call_plan.hpp"
#include "voyage/core/route_search.hpp"
#include "voyage/entry.hpp"
#include "voyage/pool.hpp"

namespace hullvex::voyage_binding {
namespace {

using binding::OwnedRef;

// parse_route reads args[0] to args[18] without looking at a length, so this count has to change
// together with it.
constexpr Py_ssize_t kRouteArguments = 19;
// Land grids a call takes at most: one per group of the forecast, or the
// caller's one mask.
constexpr std::size_t kMostLandGrids = 4;
constexpr std::size_t kMostResolution = 64;
// Shortest time between two progress calls. CallerWatch::finish keeps it before the final call
// too.
constexpr std::chrono::milliseconds kProgressPeriod{100};

constexpr std::size_t kRouteAnswerArrays = 4;
// write_answer reaches these arrays by position and by element size, one byte for the status and
// eight for the others, so order and kinds must agree with it.
constexpr std::array<OutputSpec, kRouteAnswerArrays> kRouteAnswer = {{
    {"status", Kind::int8},
    {"nodes", Kind::int64},
    {"edges", Kind::int64},
    {"arrival", Kind::float64},
}};

// A land grid as the call reads it: its geometry, and where each route of
// the batch finds its mask.
struct LandInput {
    // The grid's mask pointer is not set while parsing; route_job sets it in the copy it makes for
    // each route.
    voyage::LandGrid grid;
    // First byte of the mask that belongs to the batch's first route.
    const unsigned char* base;
    // Bytes between neighbouring masks along each batch axis, one entry per axis.
    std::vector<std::ptrdiff_t> batch_strides;
};

// A checked call. It holds raw pointers into the caller's arrays and owns none of them, so it is
// good only as long as the arguments live.
struct RoutePlan {
    Plan plan;
    // Bytes from the first to the second number of a start position; taken from the array, as the
    // two need not be adjacent.
    std::ptrdiff_t start_column_stride = 0;
    std::ptrdiff_t end_column_stride = 0;
    std::size_t resolution = 1;
    std::vector<LandInput> land;
    double max_wave_height = 0.0;
    // parse_route caps the argument at 12, so 12 and 40 mean the same.
    std::int32_t max_wind_scale = 12;
    bool isochrones = false;
    PyObject* progress = nullptr;  // borrowed from the arguments; null for none
    // First byte of each answer array, in the order of kRouteAnswer.
    std::array<unsigned char*, kRouteAnswerArrays> answer{};
};

// One route's query, read from the caller's arrays once, with the lock.
struct RouteJob {
    // Its land pointer leads into the vector below once point_land has run.
    voyage::RouteQuery query;
    // This route's own copies of the grids, with the masks' pointers moved to its place in the
    // batch. The mask bytes themselves stay in the caller's arrays.
    std::vector<voyage::LandGrid> land;
    // Summed over the batch, this is the total that the progress is measured against.
    std::size_t layer_bound = 0;
};

// Reads one land tuple and appends it to route.land. plan.batch must be known by now, because the
// mask's leading axes are checked against it. On false nothing has been appended.
bool parse_land_grid(PyObject* object, std::size_t index, RoutePlan& route, Parser& parser) {
    constexpr std::size_t kItems = 8;
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != static_cast<Py_ssize_t>(kItems)) {
        PyErr_Format(PyExc_TypeError, "land[%zu] must be a tuple of %zu items", index, kItems);
        return false;
    }
    const auto item = [&](std::size_t i) { return PyTuple_GET_ITEM(object, static_cast<Py_ssize_t>(i)); };
    constexpr const char* kNames[kItems] = {"lat0", "dlat", "nlat", "lon0", "dlon", "nlon", "periodic", "mask"};
    const auto name = [&](std::size_t i) { return Name("land", index, kNames[i], false); };
    LandInput land{};
    long long nlat = 0;
    long long nlon = 0;
    if (!parse_real(item(0), name(0), land.grid.lat0) || !parse_real(item(1), name(1), land.grid.dlat) ||
        !parse_count(item(2), name(2), 1, false, nlat) || !parse_real(item(3), name(3), land.grid.lon0) ||
        !parse_real(item(4), name(4), land.grid.dlon) || !parse_count(item(5), name(5), 1, false, nlon)) {
        return false;
    }
    // The whole condition is negated so that NaN fails as well: dlat > 0.0 is false for it.
    if (!(std::isfinite(land.grid.lat0) && std::isfinite(land.grid.lon0) && land.grid.dlat > 0.0 &&
          land.grid.dlon > 0.0 && std::isfinite(land.grid.dlat) && std::isfinite(land.grid.dlon))) {
        PyErr_Format(PyExc_ValueError, "land[%zu]: lat0 and lon0 must be finite, dlat and dlon positive", index);
        return false;
    }
    if (!PyBool_Check(item(6))) {
        PyErr_Format(PyExc_TypeError, "%s must be a bool", name(6).text().c_str());
        return false;
    }
    land.grid.nlat = static_cast<std::size_t>(nlat);
    land.grid.nlon = static_cast<std::size_t>(nlon);
    // The item is known to be a bool, so comparing it with the one Py_True object is enough.
    land.grid.periodic = item(6) == Py_True;
    PyArrayObject* mask = as_array(item(7), name(7));
    if (mask == nullptr) return false;
    if (PyArray_TYPE(mask) != NPY_UBYTE) return refuse_dtype(mask, name(7), "uint8");
    // The mask has one more row and column than the counts say: nlat 10 and nlon 20 need the shape
    // batch + (11, 21).
    if (!check_shape(mask, name(7), route.plan.batch, {static_cast<npy_intp>(nlat + 1), static_cast<npy_intp>(nlon + 1)})) {
        return false;
    }
    // The first b strides walk over the batch and are kept for route_job; the next two walk inside
    // one mask. For a batch of shape (3, 5), b is 2, so strides 0 and 1 choose the mask and
    // strides 2 and 3 are its row and column steps.
    const std::size_t b = route.plan.batch.size();
    land.base = static_cast<const unsigned char*>(PyArray_DATA(mask));
    land.batch_strides.assign(PyArray_STRIDES(mask), PyArray_STRIDES(mask) + b);
    land.grid.row_stride = PyArray_STRIDES(mask)[b];
    land.grid.column_stride = PyArray_STRIDES(mask)[b + 1];
    parser.note_input(mask, name(7));
    route.land.push_back(std::move(land));
    return true;
}

// Fills the plan in an order that matters. The departures' shape becomes the batch first, since
// the other arrays are held to it, and the overlap check comes last, when the inputs and outputs
// have all been gathered. The first failed check ends the parsing.
bool parse_route(PyObject* const* args, RoutePlan& route, long long& workers) {
    Plan& plan = route.plan;
    Arrays inputs;
    Arrays outputs;
    Parser parser(plan, inputs, outputs);
    PyArrayObject* departure = as_array(args[3], "departure");
    if (departure == nullptr) return false;
    // Departures of shape (2, 3) make six routes. A 0-d array leaves the batch without axes and
    // still makes one route, since the product over no axes is 1.
    plan.batch.assign(PyArray_DIMS(departure), PyArray_DIMS(departure) + PyArray_NDIM(departure));
    plan.voyages = static_cast<std::size_t>(PyArray_SIZE(departure));
    // Zeroed room for one stride per input slot and batch axis, so it can only be sized once the
    // batch is known.
    plan.strides.assign(kInputs * plan.batch.size(), 0);
    if (!parse_groups(args[0], plan, parser)) return false;
    const std::size_t b = plan.batch.size();
    if (!parser.batch_input(args[1], "start", Kind::float64, false, kRoute, {2})) return false;
    // The cast relies on batch_input having accepted the argument as an array of shape batch +
    // (2,); axis b is then the pair of coordinates.
    route.start_column_stride = PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(args[1]))[b];
    if (!parser.batch_input(args[2], "end", Kind::float64, false, kEnd, {2})) return false;
    route.end_column_stride = PyArray_STRIDES(reinterpret_cast<PyArrayObject*>(args[2]))[b];
    // The shared Plan describes routes of n waypoints. A start goes in as a route of a single row,
    // so only its column stride is needed.
    plan.route_rows = 1;
    plan.route_column_stride = route.start_column_stride;
    // parse_particulars takes the arguments from the departure on: args[3] to args[10] here.
    if (!parse_particulars(args + 3, plan, parser, "speed")) return false;

    long long resolution = 0;
    if (!parse_count(args[11], "resolution", 1, false, resolution)) return false;
    if (resolution > static_cast<long long>(kMostResolution)) {
        PyErr_Format(PyExc_ValueError, "resolution must be at most %zu", kMostResolution);
        return false;
    }
    route.resolution = static_cast<std::size_t>(resolution);
    if (!PyTuple_Check(args[12]) || PyTuple_GET_SIZE(args[12]) > static_cast<Py_ssize_t>(kMostLandGrids)) {
        PyErr_Format(PyExc_TypeError, "land must be a tuple of at most %zu land grids", kMostLandGrids);
        return false;
    }
    for (Py_ssize_t g = 0; g < PyTuple_GET_SIZE(args[12]); ++g) {
        if (!parse_land_grid(PyTuple_GET_ITEM(args[12], g), static_cast<std::size_t>(g), route, parser)) return false;
    }
    if (!parse_real(args[13], "max_wave_height", route.max_wave_height)) return false;
    // Infinity passes and stands for no limit. NaN must not, as every comparison with it is false.
    if (std::isnan(route.max_wave_height)) {
        PyErr_SetString(PyExc_ValueError, "max_wave_height must be a number (inf for no limit)");
        return false;
    }
    long long scale = 0;
    if (!parse_count(args[14], "max_wind_scale", 0, true, scale)) return false;
    // Capped before it is narrowed, so a count too large for 32 bits cannot wrap round to a small
    // or negative limit.
    route.max_wind_scale = static_cast<std::int32_t>(std::min<long long>(scale, 12));
    if (!PyBool_Check(args[15])) {
        PyErr_SetString(PyExc_TypeError, "isochrones must be a bool");
        return false;
    }
    route.isochrones = args[15] == Py_True;
    if (args[16] != Py_None && !PyCallable_Check(args[16])) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return false;
    }
    // CallerWatch takes null as no progress wanted, so None must not get through as an object.
    route.progress = args[16] == Py_None ? nullptr : args[16];
    if (!parser.outputs(args[17], "answer", kRouteAnswer.data(), kRouteAnswerArrays, route.answer.data(), {})) {
        return false;
    }
    if (!parse_count(args[18], "workers", 1, true, workers)) return false;
    return check_overlaps(inputs, outputs);
}

// Copies what route `index`, counted in C order, needs from the caller's arrays; called with the
// lock held. The query's land stays null here and is set by point_land when the jobs have their
// final place.
RouteJob route_job(const RoutePlan& route, std::size_t index) {
    const Plan& plan = route.plan;
    const BatchVoyage one = batch_voyage(plan, index);
    const std::array<std::ptrdiff_t, kInputs> offsets = input_offsets(plan, index);
    const unsigned char* start = plan.bases[kRoute] + offsets[kRoute];
    const unsigned char* end = plan.bases[kEnd] + offsets[kEnd];
    RouteJob job;
    for (const LandInput& land : route.land) {
        voyage::LandGrid grid = land.grid;
        std::ptrdiff_t offset = 0;
        std::size_t rest = index;
        // Splits the index into steps along the batch axes, the last one fastest. For a batch of
        // shape (2, 3) and index 4, 4 % 3 gives 1 step on the last axis and 4 / 3 leaves 1 on the
        // first, so the offset is the sum of both strides. No extent is zero here: such a batch
        // has no routes to ask for.
        for (std::size_t d = plan.batch.size(); d-- > 0;) {
            const auto extent = static_cast<std::size_t>(plan.batch[d]);
            offset += static_cast<std::ptrdiff_t>(rest % extent) * land.batch_strides[d];
            rest /= extent;
        }
        grid.mask = land.base + offset;
        job.land.push_back(grid);
    }
    job.query = voyage::RouteQuery{
        .forecast = one.forecast,
        .start = {read<double>(start), read<double>(start + route.start_column_stride)},
        .end = {read<double>(end), read<double>(end + route.end_column_stride)},
        .departure = one.voyage.departure,
        .vessel = one.voyage.vessel,
        .step_seconds = plan.step,
        .resolution = route.resolution,
        .land = nullptr,
        .land_count = 0,
        .max_wave_height = route.max_wave_height,
        .max_wind_scale = route.max_wind_scale,
        .isochrones = route.isochrones,
    };
    // The land is not attached yet, so the bound cannot depend on it.
    job.layer_bound = voyage::route_layer_bound(job.query);
    return job;
}

// Ties each query to the land vector of its own job. It runs after the last job is added, and the
// jobs must not be copied from then on: a copy's query would still point into the original's
// vector.
void point_land(std::vector<RouteJob>& jobs) noexcept {
    for (RouteJob& job : jobs) {
        job.query.land = job.land.data();
        job.query.land_count = job.land.size();
    }
}

// ------------------------------------------------------------ running

// The calling thread's side of a call without the lock: signals every
// kSignalPeriod, the progress every kProgressPeriod, both with the lock
// taken back. False once either raised.
class CallerWatch {
public:
    // Both periods count from construction, so a call that ends sooner than either makes no look
    // for signals and no progress call from poll().
    CallerWatch(PyObject* progress, std::size_t total) noexcept
        : progress_(progress), total_(total), signals_(handles_signals()), started_(Clock::now()),
          last_signal_(started_), last_progress_(started_) {}

    // Keeps the thread state that restore() needs, so the two must alternate on the same thread.
    // poll() calls them in the reverse order and leaves a fresh state for the next restore().
    void release() noexcept { state_ = PyEval_SaveThread(); }
    void restore() noexcept { PyEval_RestoreThread(state_); }

    // Done so far (layers x routes); called without the lock.
    bool poll(std::size_t done) noexcept {
        // After a failure an exception is pending, so no more Python code may run; later polls
        // only repeat the answer to stop.
        if (failed_) return false;
        const Clock::time_point now = Clock::now();
        const bool signal_due = signals_ && now - last_signal_ >= kSignalPeriod;
        const bool progress_due = progress_ != nullptr && now - last_progress_ >= kProgressPeriod;
        // With nothing due the lock is left alone, which keeps frequent polls cheap.
        if (!signal_due && !progress_due) return true;
        restore();
        if (signal_due) {
            // This runs the Python signal handlers that are waiting. A negative result means that
            // one raised, as Ctrl-C normally does.
            failed_ = PyErr_CheckSignals() < 0;
            last_signal_ = Clock::now();
        }
        if (!failed_ && progress_due) {
            // The count is held to the total, so the callable is not told of more layers than it
            // was promised.
            failed_ = !call_progress(std::min(done, total_));
            // Taken afresh rather than from `now`, so that the period starts at the end of a slow
            // callable and calls do not follow back to back.
            last_progress_ = Clock::now();
        }
        // Released after a failure too: the caller leaves poll() as it came, without the lock and
        // with the exception still set.
        release();
        return !failed_;
    }

    // The last call, (total, total), lock held; kept a period after the
    // one before it.
    bool finish() noexcept {
        if (progress_ == nullptr) return true;
        const Clock::duration since = Clock::now() - last_progress_;
        // If the last progress call was 30 ms ago, this sleeps the other 70 ms without the lock.
        // last_progress_ still equal to started_ means that no call was made, and a short search
        // then ends without waiting.
        if (since < kProgressPeriod && last_progress_ != started_) {
            release();
            std::this_thread::sleep_for(kProgressPeriod - since);
            restore();
        }
        return call_progress(total_);
    }

    bool failed() const noexcept { return failed_; }

private:
    // Needs the lock. The callable's return value is dropped; only an exception counts as failure.
    bool call_progress(std::size_t done) noexcept {
        OwnedRef result = OwnedRef::steal(PyObject_CallFunction(progress_, "nn", static_cast<Py_ssize_t>(done),
                                                                 static_cast<Py_ssize_t>(total_)));
        return static_cast<bool>(result);
    }

    PyObject* progress_;
    std::size_t total_;
    bool signals_;
    bool failed_ = false;
    PyThreadState* state_ = nullptr;
    Clock::time_point started_;
    Clock::time_point last_signal_;
    Clock::time_point last_progress_;
};

// Layers counted by the searches of the pool's threads, for the progress;
// the pool's stop flag ends them.
class LayerCount final : public voyage::SearchMonitor {
public:
    LayerCount(std::atomic<std::size_t>& done, const std::atomic<bool>& stop) noexcept : done_(done), stop_(stop) {}
    bool layer_done() noexcept override {
        // The count orders no other data between the threads, so relaxed is enough.
        done_.fetch_add(1, std::memory_order_relaxed);
        return going();
    }
    bool going() noexcept override { return !stop_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t>& done_;
    const std::atomic<bool>& stop_;
};

// The same on the calling thread, which also looks for signals and calls
// the progress.
class CallerCount final : public voyage::SearchMonitor {
public:
    CallerCount(std::atomic<std::size_t>& done, CallerWatch& watch) noexcept : done_(done), watch_(watch) {}
    bool layer_done() noexcept override {
        done_.fetch_add(1, std::memory_order_relaxed);
        return going();
    }
    // poll() may run Python code with the thread state saved by the watch, so this monitor must
    // stay on the calling thread.
    bool going() noexcept override { return watch_.poll(done_.load(std::memory_order_relaxed)); }

private:
    std::atomic<std::size_t>& done_;
    CallerWatch& watch_;
};

// A layer's expansions on the calling thread, looking for signals and
// progress between them.
class CallerRunner final : public voyage::LayerRunner {
public:
    CallerRunner(model::VesselCache& vessels, CallerWatch& watch, const std::atomic<std::size_t>& done) noexcept
        : vessels_(vessels), watch_(watch), done_(done) {}
    // Runs the tasks in order and returns false as soon as the watch says stop; the remaining
    // tasks of the layer are then not run.
    bool run(std::size_t count, voyage::LayerTask& task) noexcept override {
        for (std::size_t i = 0; i < count; ++i) {
            // Looks before tasks 0, 8, 16 and so on, so a failure from before this layer ends it
            // before any task.
            if (i % kTasksPerPoll == 0 && !watch_.poll(done_.load(std::memory_order_relaxed))) return false;
            task.run(i, vessels_);
        }
        // Catches what came up during the last tasks, so that true means the whole layer ran and
        // nothing asked to stop.
        return watch_.poll(done_.load(std::memory_order_relaxed));
    }

private:
    static constexpr std::size_t kTasksPerPoll = 8;
    model::VesselCache& vessels_;
    CallerWatch& watch_;
    const std::atomic<std::size_t>& done_;
};

// Groups a layer's tasks into chunks for the pool. With 20 tasks and a chunk size of 8, chunk 2
// would reach to 24 and is cut to tasks 16 to 19.
class LayerChunks final : public ChunkWork {
public:
    LayerChunks(voyage::LayerTask& task, std::size_t count, std::size_t chunk_size) noexcept
        : task_(task), count_(count), chunk_size_(chunk_size) {}
    void run(std::size_t chunk, std::size_t, model::VesselCache& vessels) noexcept override {
        const std::size_t end = std::min(count_, (chunk + 1) * chunk_size_);
        for (std::size_t i = chunk * chunk_size_; i < end; ++i) task_.run(i, vessels);
    }

private:
    voyage::LayerTask& task_;
    std::size_t count_;
    std::size_t chunk_size_;
};

// A layer's expansions shared across the pool, the calling thread watching.
class PoolRunner final : public voyage::LayerRunner {
public:
    PoolRunner(Pool& pool, std::size_t participants, CallerWatch& watch,
               const std::atomic<std::size_t>& done) noexcept
        : pool_(pool), participants_(participants), watch_(watch), done_(done) {}
    bool run(std::size_t count, voyage::LayerTask& task) noexcept override {
        // Aims at eight chunks or a few more per participant. For 100 tasks and 4 participants the
        // size is 100 / 32 = 3, and (100 + 2) / 3 makes 34 chunks; below 32 tasks each is a chunk
        // of its own.
        const std::size_t chunk_size = std::max<std::size_t>(1, count / (participants_ * 8));
        LayerChunks work(task, count, chunk_size);
        bool going = true;
        {
            const JobGuard guard(pool_);
            pool_.start(work, (count + chunk_size - 1) / chunk_size, participants_);
            // Wakes up every kSignalPeriod to poll the watch. After a request to stop it still
            // waits until the pool is idle, because the workers use `work`, which lives in this
            // frame.
            while (!pool_.wait_idle_for(kSignalPeriod)) {
                if (going && !watch_.poll(done_.load(std::memory_order_relaxed))) {
                    going = false;
                    pool_.request_stop();
                }
            }
        }
        return going && watch_.poll(done_.load(std::memory_order_relaxed));
    }

private:
    Pool& pool_;
    std::size_t participants_;
    CallerWatch& watch_;
    const std::atomic<std::size_t>& done_;
};

// Whole routes of a batch shared across the pool.
class RouteChunks final : public ChunkWork {
public:
    // The chunk number is the route's index. Each chunk writes only its own elements of results
    // and ends, so the threads need no lock between them.
    RouteChunks(const std::vector<RouteJob>& jobs, std::vector<voyage::RouteResult>& results,
                std::vector<voyage::SearchEnd>& ends, std::atomic<std::size_t>& done,
                const std::atomic<bool>& stop) noexcept
        : jobs_(jobs), results_(results), ends_(ends), done_(done), stop_(stop) {}
    void run(std::size_t chunk, std::size_t, model::VesselCache& vessels) noexcept override {
        // Routes not yet begun when the stop comes are marked stopped without a search.
        if (stop_.load(std::memory_order_relaxed)) {
            ends_[chunk] = voyage::SearchEnd::stopped;
            return;
        }
        LayerCount count(done_, stop_);
        // No layer runner is passed: the threads are taken up by whole routes, so a route's layers
        // stay on the thread that has it.
        ends_[chunk] = voyage::find_route(jobs_[chunk].query, vessels, nullptr, &count, results_[chunk]);
    }

private:
    const std::vector<RouteJob>& jobs_;
    std::vector<voyage::RouteResult>& results_;
    std::vector<voyage::SearchEnd>& ends_;
    std::atomic<std::size_t>& done_;
    const std::atomic<bool>& stop_;
};

// ------------------------------------------------------------ results

void write_answer(const RoutePlan& route, std::size_t index, const voyage::RouteResult& result) noexcept {
    // The offsets are bytes: route 5 has its status at byte 5 and its other values at byte 40 of
    // their arrays.
    write(route.answer[0] + index, static_cast<std::int8_t>(result.status));
    write(route.answer[1] + 8 * index, result.nodes);
    write(route.answer[2] + 8 * index, result.edges);
    write(route.answer[3] + 8 * index, result.arrival);
}

// Copies the waypoints into a new (n, 2) array, (0, 2) for none. Null means that numpy could not
// make it and has set the exception.
OwnedRef points_array(const std::vector<voyage::RoutePoint>& points) {
    const npy_intp dims[2] = {static_cast<npy_intp>(points.size()), 2};
    OwnedRef array = OwnedRef::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (!array) return array;
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (std::size_t i = 0; i < points.size(); ++i) {
        data[2 * i] = points[i].latitude;
        data[2 * i + 1] = points[i].longitude;
    }
    return array;
}

// Fronts differ in length, so the positions are padded to the widest with NaN. Fronts of 2 and 5
// points give a second axis of 5, with the last three rows of the first front left NaN.
OwnedRef fronts_tuple(const std::vector<voyage::Front>& fronts) {
    std::size_t widest = 0;
    for (const voyage::Front& front : fronts) widest = std::max(widest, front.points.size());
    const npy_intp time_dims[1] = {static_cast<npy_intp>(fronts.size())};
    const npy_intp position_dims[3] = {static_cast<npy_intp>(fronts.size()), static_cast<npy_intp>(widest), 2};
    OwnedRef times = OwnedRef::steal(PyArray_SimpleNew(1, time_dims, NPY_DOUBLE));
    if (!times) return times;
    OwnedRef positions = OwnedRef::steal(PyArray_SimpleNew(3, position_dims, NPY_DOUBLE));
    if (!positions) return positions;
    auto* t = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(times.get())));
    auto* p = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(positions.get())));
    std::fill_n(p, fronts.size() * widest * 2, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t l = 0; l < fronts.size(); ++l) {
        t[l] = fronts[l].time;
        for (std::size_t k = 0; k < fronts[l].points.size(); ++k) {
            p[(l * widest + k) * 2] = fronts[l].points[k].latitude;
            p[(l * widest + k) * 2 + 1] = fronts[l].points[k].longitude;
        }
    }
    // PyTuple_Pack takes references of its own, so `times` and `positions` can drop theirs on
    // return.
    return OwnedRef::steal(PyTuple_Pack(2, times.get(), positions.get()));
}

// Builds the pair that the call returns, with None as its second item unless isochrones were asked
// for. An early return may drop a list whose last slots are still null, which Python allows.
PyObject* build_results(const RoutePlan& route, const std::vector<voyage::RouteResult>& results) {
    OwnedRef waypoints = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!waypoints) return nullptr;
    OwnedRef fronts;
    if (route.isochrones) {
        fronts = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
        if (!fronts) return nullptr;
    } else {
        fronts = OwnedRef::borrow(Py_None);
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        OwnedRef points = points_array(results[i].waypoints);
        if (!points) return nullptr;
        // PyList_SET_ITEM takes over the reference, so `points` has to give it up.
        PyList_SET_ITEM(waypoints.get(), static_cast<Py_ssize_t>(i), points.release());
        if (route.isochrones) {
            OwnedRef front = fronts_tuple(results[i].fronts);
            if (!front) return nullptr;
            PyList_SET_ITEM(fronts.get(), static_cast<Py_ssize_t>(i), front.release());
        }
    }
    return PyTuple_Pack(2, waypoints.get(), fronts.get());
}

// Whether a route call is under way: another one, from its progress or from
// another thread meanwhile, is refused. Interpreter lock.
bool g_route_running = false;

// Lowers the flag on every way out of the scope, exceptions included. It does not nest, since the
// destructor writes false whatever was there before, so run_route tests the flag before it makes
// one.
class RunningFlag {
public:
    RunningFlag() noexcept { g_route_running = true; }
    ~RunningFlag() { g_route_running = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
};

// Python objects are dealt with before watch.release() and after watch.restore(), the searches in
// between. A call that is interrupted or runs out of memory while searching leaves the answer
// arrays as they were; one whose last progress call raises has already filled them.
PyObject* run_route(PyObject* const* args, Py_ssize_t count) {
    if (count != kRouteArguments) {
        PyErr_Format(PyExc_TypeError, "route() takes exactly %zd positional arguments (%zd given)", kRouteArguments,
                     count);
        return nullptr;
    }
    if (g_route_running) {
        PyErr_SetString(PyExc_RuntimeError, "route() is already running (from its progress or another thread)");
        return nullptr;
    }
    RoutePlan route;
    long long workers = 0;
    if (!parse_route(args, route, workers)) return nullptr;
    const std::size_t routes = route.plan.voyages;
    std::vector<RouteJob> jobs;
    jobs.reserve(routes);
    std::size_t total = 0;
    for (std::size_t i = 0; i < routes; ++i) {
        jobs.push_back(route_job(route, i));
        total += jobs.back().layer_bound;
    }
    point_land(jobs);
    std::vector<voyage::RouteResult> results(routes);
    std::vector<voyage::SearchEnd> ends(routes, voyage::SearchEnd::done);
    // Keeps the progress callable alive while it runs without our frames'
    // knowledge of who else holds it.
    const OwnedRef progress = OwnedRef::borrow(route.progress);
    const RunningFlag running;

    CallerWatch watch(route.progress, total);
    std::atomic<std::size_t> done{0};
    const std::size_t threads = std::min(static_cast<std::size_t>(workers), Pool::kMaxThreads);
    Pool* pool = threads >= 2 ? Pool::acquire(threads) : nullptr;
    // The pool may have fewer threads than were asked for. With fewer than two participants
    // sharing gains nothing, and the pool is given back at once.
    const std::size_t participants = pool != nullptr ? std::min(threads, pool->threads()) : 0;
    if (pool != nullptr && participants < 2) {
        pool->release();
        pool = nullptr;
    }
    watch.release();
    // With 4 participants, 8 routes or more are shared as whole routes. With 7 they are searched
    // in turn with their layers shared, so that threads do not idle while the last long route
    // finishes. An empty batch takes the other branch, whose loop then does nothing.
    if (pool != nullptr && routes >= 2 * participants) {
        RouteChunks work(jobs, results, ends, done, pool->stop_flag());
        const JobGuard guard(*pool);
        pool->start(work, routes, participants);
        bool going = true;
        while (!pool->wait_idle_for(kSignalPeriod)) {
            if (going && !watch.poll(done.load(std::memory_order_relaxed))) {
                going = false;
                pool->request_stop();
            }
        }
    } else {
        CallerCache& cache = t_cache;
        // The cache is busy if a call further up this thread's stack is using it. This call then
        // works with a cache of its own, and at the end puts `busy` back to what it found.
        const bool nested = cache.busy;
        std::optional<model::VesselCache> own;
        model::VesselCache& vessels = nested ? own.emplace() : cache.vessels;
        cache.busy = true;
        CallerRunner here(vessels, watch, done);
        std::optional<PoolRunner> shared;
        if (pool != nullptr) shared.emplace(*pool, participants, watch, done);
        voyage::LayerRunner& runner = shared ? static_cast<voyage::LayerRunner&>(*shared) : here;
        CallerCount layers(done, watch);
        for (std::size_t i = 0; i < routes && !watch.failed(); ++i) {
            ends[i] = voyage::find_route(jobs[i].query, vessels, &runner, &layers, results[i]);
            if (ends[i] == voyage::SearchEnd::stopped) break;
        }
        cache.busy = nested;
    }
    watch.restore();
    if (pool != nullptr) pool->release();
    if (watch.failed()) return nullptr;
    // The searches report lack of memory as a value; it becomes a MemoryError here, where the lock
    // is held again.
    for (const voyage::SearchEnd end : ends) {
        if (end == voyage::SearchEnd::out_of_memory) return PyErr_NoMemory();
    }
    for (std::size_t i = 0; i < routes; ++i) write_answer(route, i, results[i]);
    if (!watch.finish()) return nullptr;
    return build_results(route, results);
}

}  // namespace

PyObject* route(PyObject*, PyObject* const* args, Py_ssize_t count) {
    return run_entry([&] { return run_route(args, count); });
}

}  // namespace hullvex::voyage_binding
