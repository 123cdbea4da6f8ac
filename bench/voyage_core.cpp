// The voyage core on its own, for bench/voyage.py: no interpreter, no
// binding, the forecast and the voyages read from raw files that the
// benchmark writes. It sails them, times them and, built with
// -DVOYAGE_COUNT_LIBM, counts the C library's calls the method makes.
//
//   voyage_core DIR results OUT         every voyage once, summaries to OUT
//   voyage_core DIR batch ROUNDS T...   rounds of the whole batch on T threads
//   voyage_core DIR single INDEX REPEATS ROUNDS   one voyage, repeatedly
//   voyage_core DIR libm ROUNDS         ns per sincos, atan2 and fmod call
//   voyage_core DIR count               (counting build) calls per sample
//
// DIR holds case.txt (the shapes, see bench/voyage.py) and the arrays, each
// a raw C-ordered file of the machine's doubles (float32 for fields so
// declared). Timings go to standard output as "name value" lines, in
// nanoseconds, for bench/voyage.py to summarise.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "model/vessel_cache.hpp"
#include "voyage/core/voyage.hpp"

#ifdef VOYAGE_COUNT_LIBM
#include <dlfcn.h>

// The executable's own definitions of the C library's functions: the core,
// compiled into this program, binds to them, and each forwards to the
// library's after counting. Only the counting build has them.
namespace {
struct Counts {
    std::uint64_t sin, cos, sincos, tan, asin, acos, atan, atan2, fmod, exp, log, pow, hypot;
};
Counts counts{};

template <typename F>
F next_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "voyage_core: no %s in the C library\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(symbol);
}
}  // namespace

#define FORWARD1(name)                                                                 \
    extern "C" double name(double x) noexcept {                                        \
        static const auto real = next_symbol<double (*)(double)>(#name);               \
        ++counts.name;                                                                 \
        return real(x);                                                                \
    }
#define FORWARD2(name)                                                                 \
    extern "C" double name(double x, double y) noexcept {                              \
        static const auto real = next_symbol<double (*)(double, double)>(#name);       \
        ++counts.name;                                                                 \
        return real(x, y);                                                             \
    }
FORWARD1(sin)
FORWARD1(cos)
FORWARD1(tan)
FORWARD1(asin)
FORWARD1(acos)
FORWARD1(atan)
FORWARD1(exp)
FORWARD1(log)
FORWARD2(atan2)
FORWARD2(fmod)
FORWARD2(pow)
FORWARD2(hypot)
extern "C" void sincos(double x, double* s, double* c) noexcept {
    static const auto real = next_symbol<void (*)(double, double*, double*)>("sincos");
    ++counts.sincos;
    real(x, s, c);
}
#endif

namespace {

using hullvex::voyage::Summary;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "voyage_core: %s\n", message.c_str());
    std::exit(2);
}

template <typename T>
std::vector<T> read_array(const std::string& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::vector<T> values(count);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(T)));
    if (!in) fail(path + " is shorter than its shape");
    return values;
}

struct OwnedGroup {
    std::vector<double> times;
    std::vector<unsigned char> fields[2];
    hullvex::voyage::Group group{};
};

struct Case {
    OwnedGroup groups[3];
    std::size_t group_count = 0;
    hullvex::voyage::Forecast forecast{};
    std::size_t voyages = 0;
    std::size_t rows = 0;
    std::vector<double> route, departure, speed, particulars, step;
    std::vector<unsigned char> laden;

    void read(const std::string& dir) {
        std::ifstream text(dir + "/case.txt");
        if (!text) fail("no case.txt in " + dir);
        text >> group_count;
        if (group_count < 2 || group_count > 3) fail("2 or 3 groups");
        for (std::size_t g = 0; g < group_count; ++g) {
            OwnedGroup& owned = groups[g];
            std::size_t time_count = 0, kind = 0, wraps = 0;
            auto& lat = owned.group.latitude;
            auto& lon = owned.group.longitude;
            text >> time_count >> lat.first >> lat.step >> lat.count >> lon.first >> lon.step >> lon.count >> wraps
                >> kind;
            lon.wraps = wraps != 0;
            lat.wraps = false;
            const std::string name = dir + "/group" + std::to_string(g);
            owned.times = read_array<double>(name + ".times", time_count);
            const std::size_t item = kind == 32 ? sizeof(float) : sizeof(double);
            const std::size_t size = time_count * lat.count * lon.count * item;
            hullvex::voyage::Field* fields[2] = {&owned.group.first, &owned.group.second};
            for (int f = 0; f < 2; ++f) {
                owned.fields[f] = read_array<unsigned char>(name + (f == 0 ? ".first" : ".second"), size);
                const auto stride = static_cast<std::ptrdiff_t>(item);
                *fields[f] = {owned.fields[f].data(),
                              kind == 32 ? hullvex::voyage::ValueType::float32
                                         : hullvex::voyage::ValueType::float64,
                              static_cast<std::ptrdiff_t>(lat.count * lon.count) * stride,
                              static_cast<std::ptrdiff_t>(lon.count) * stride, stride};
            }
            owned.group.times = {owned.times.data(), owned.times.size()};
        }
        forecast = {groups[0].group, groups[1].group, groups[2].group, group_count == 3};
        text >> voyages >> rows;
        if (!text) fail("case.txt ends early");
        route = read_array<double>(dir + "/route", voyages * rows * 2);
        departure = read_array<double>(dir + "/departure", voyages);
        speed = read_array<double>(dir + "/speed", voyages);
        particulars = read_array<double>(dir + "/particulars", voyages * 4);
        laden = read_array<unsigned char>(dir + "/laden", voyages);
        step = read_array<double>(dir + "/step", voyages);
    }

    hullvex::voyage::Voyage voyage(std::size_t v) const {
        hullvex::voyage::Voyage out{};
        out.route = {reinterpret_cast<const unsigned char*>(route.data() + v * rows * 2), rows,
                     2 * sizeof(double), sizeof(double)};
        out.departure = departure[v];
        out.vessel = {particulars[4 * v], particulars[4 * v + 1], particulars[4 * v + 2], particulars[4 * v + 3],
                      speed[v], laden[v] != 0};
        out.step_seconds = step[v];
        return out;
    }
};

Summary sail(const Case& c, std::size_t v, hullvex::model::VesselCache& vessels) {
    const hullvex::voyage::Voyage voyage = c.voyage(v);
    return hullvex::voyage::sail(c.forecast, voyage, vessels, nullptr, 0);
}

std::size_t sail_all(const Case& c, std::vector<Summary>* out) {
    hullvex::model::VesselCache vessels;
    std::size_t samples = 0;
    for (std::size_t v = 0; v < c.voyages; ++v) {
        const Summary summary = sail(c, v, vessels);
        samples += summary.samples;
        if (out != nullptr) (*out)[v] = summary;
    }
    return samples;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The batch on `threads` threads, each taking the next run of voyages as
// it finishes one (one cache per thread, as the module keeps them).
std::int64_t batch_ns(const Case& c, std::size_t threads) {
    constexpr std::size_t kRun = 8;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        hullvex::model::VesselCache vessels;
        for (;;) {
            const std::size_t first = next.fetch_add(kRun);
            if (first >= c.voyages) return;
            const std::size_t last = std::min(first + kRun, c.voyages);
            for (std::size_t v = first; v < last; ++v) sail(c, v, vessels);
        }
    };
    const std::int64_t start = now_ns();
    if (threads == 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (std::size_t k = 0; k < threads; ++k) pool.emplace_back(work);
        for (auto& thread : pool) thread.join();
    }
    return now_ns() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) fail("usage: voyage_core DIR results|batch|single|count ...");
    Case c;
    c.read(argv[1]);
    const std::string mode = argv[2];
    if (mode == "results" && argc == 4) {
        std::vector<Summary> summaries(c.voyages);
        sail_all(c, &summaries);
        std::ofstream out(argv[3], std::ios::binary);
        for (const Summary& s : summaries) {
            const double row[8] = {static_cast<double>(s.status), static_cast<double>(s.samples), s.arrival,
                                   s.hours,  s.distance_nm, s.mean_change, s.max_wave_height,
                                   static_cast<double>(s.max_wind_scale)};
            out.write(reinterpret_cast<const char*>(row), sizeof row);
        }
        return out ? 0 : 2;
    }
    if (mode == "batch" && argc >= 5) {
        const int rounds = std::atoi(argv[3]);
        std::printf("samples %zu\n", sail_all(c, nullptr));
        for (int r = 0; r < rounds; ++r) {
            for (int a = 4; a < argc; ++a) {
                const auto threads = static_cast<std::size_t>(std::atoi(argv[a]));
                std::printf("batch %zu %lld\n", threads, static_cast<long long>(batch_ns(c, threads)));
            }
        }
        return 0;
    }
    if (mode == "single" && argc == 6) {
        const auto v = static_cast<std::size_t>(std::atoll(argv[3]));
        const int repeats = std::atoi(argv[4]);
        const int rounds = std::atoi(argv[5]);
        if (v >= c.voyages) fail("no such voyage");
        // A fresh cache per call, as a routing search's one-voyage calls get
        // on a thread of their own: the vessel's table is built every time.
        hullvex::model::VesselCache warm;
        std::printf("samples %zu\n", sail(c, v, warm).samples);
        for (int r = 0; r < rounds; ++r) {
            const std::int64_t start = now_ns();
            for (int i = 0; i < repeats; ++i) {
                hullvex::model::VesselCache vessels;
                sail(c, v, vessels);
            }
            std::printf("single_fresh %lld\n", static_cast<long long>((now_ns() - start) / repeats));
            const std::int64_t again = now_ns();
            for (int i = 0; i < repeats; ++i) sail(c, v, warm);
            std::printf("single_cached %lld\n", static_cast<long long>((now_ns() - again) / repeats));
        }
        return 0;
    }
    if (mode == "libm" && argc == 4) {
        // What the C library's calls cost on this machine today, on
        // arguments of the method's ranges: the scale the voyage's figures
        // are read against (they move with the machine's load).
        const int rounds = std::atoi(argv[3]);
        constexpr int kCalls = 1 << 20;
        volatile double sink = 0.0;
        for (int r = 0; r < rounds; ++r) {
            double acc = 0.0;
            std::int64_t start = now_ns();
            for (int i = 0; i < kCalls; ++i) {
                double sine, cosine;
                ::sincos(-1.5 + 3.0 * i / kCalls, &sine, &cosine);
                acc += sine + cosine;
            }
            std::printf("libm sincos %g\n", static_cast<double>(now_ns() - start) / kCalls);
            start = now_ns();
            for (int i = 0; i < kCalls; ++i) acc += std::atan2(-1.0 + 2.0 * i / kCalls, 0.7 - 1.4 * (i & 1));
            std::printf("libm atan2 %g\n", static_cast<double>(now_ns() - start) / kCalls);
            start = now_ns();
            for (int i = 0; i < kCalls; ++i) acc += std::fmod(-100.0 + 500.0 * i / kCalls, 360.0);
            std::printf("libm fmod %g\n", static_cast<double>(now_ns() - start) / kCalls);
            sink = acc;
        }
        static_cast<void>(sink);
        return 0;
    }
#ifdef VOYAGE_COUNT_LIBM
    if (mode == "count") {
        counts = {};
        const std::size_t samples = sail_all(c, nullptr);
        std::printf("samples %zu\n", samples);
        const std::pair<const char*, std::uint64_t> named[] = {
            {"sin", counts.sin},   {"cos", counts.cos},     {"sincos", counts.sincos}, {"tan", counts.tan},
            {"asin", counts.asin}, {"acos", counts.acos},   {"atan", counts.atan},     {"atan2", counts.atan2},
            {"fmod", counts.fmod}, {"exp", counts.exp},     {"log", counts.log},       {"pow", counts.pow},
            {"hypot", counts.hypot}};
        for (const auto& [name, count] : named) {
            std::printf("calls %s %llu\n", name, static_cast<unsigned long long>(count));
        }
        return 0;
    }
#endif
    fail("unknown mode or wrong arguments: " + mode);
}
