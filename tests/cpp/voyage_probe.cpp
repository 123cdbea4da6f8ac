// Sails one voyage described on standard input and prints its summary, the
// times at its waypoints and its samples, every double as its exact hexadecimal form, so that
// tests/python/test_voyage_reference.py can hold the core to the bits of
// the plain-Python reference until a binding exists. Not part of any build
// the package ships; the test compiles it with the project's flags.
//
// Input, whitespace-separated (doubles in any form strtod reads, NaN and
// hexadecimal included):
//   groups (2 or 3), then per group:
//     time count, times; latitude first, step, count; longitude first, step,
//     count, wraps (0/1); value type (32 or 64); the first field's values,
//     then the second's, [time][latitude][longitude] in order
//   waypoint rows, then latitude longitude per row
//   departure, speed, displacement, length, breadth, draught, laden (0/1), step

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "model/vessel_cache.hpp"
#include "voyage/core/voyage.hpp"

namespace {

double read_double() {
    std::string word;
    if (!(std::cin >> word)) {
        std::fprintf(stderr, "voyage_probe: input ends early\n");
        std::exit(2);
    }
    return std::strtod(word.c_str(), nullptr);
}

std::size_t read_count() { return static_cast<std::size_t>(read_double()); }

struct OwnedGroup {
    std::vector<double> times;
    std::vector<double> wide[2];
    std::vector<float> narrow[2];
    hullvex::voyage::Group group{};

    void read() {
        using hullvex::voyage::ValueType;
        times.resize(read_count());
        for (double& t : times) t = read_double();
        group.latitude = {read_double(), read_double(), read_count(), false};
        group.longitude = {read_double(), read_double(), read_count(), false};
        group.longitude.wraps = read_count() != 0;
        const bool single = read_count() == 32;
        const std::size_t nx = group.longitude.count, ny = group.latitude.count;
        const std::size_t size = times.size() * ny * nx;
        hullvex::voyage::Field* fields[2] = {&group.first, &group.second};
        for (int f = 0; f < 2; ++f) {
            const std::ptrdiff_t item = single ? sizeof(float) : sizeof(double);
            if (single) {
                narrow[f].resize(size);
                for (float& v : narrow[f]) v = static_cast<float>(read_double());
            } else {
                wide[f].resize(size);
                for (double& v : wide[f]) v = read_double();
            }
            const auto* data = single ? reinterpret_cast<const unsigned char*>(narrow[f].data())
                                      : reinterpret_cast<const unsigned char*>(wide[f].data());
            *fields[f] = {data, single ? ValueType::float32 : ValueType::float64,
                          static_cast<std::ptrdiff_t>(ny * nx) * item, static_cast<std::ptrdiff_t>(nx) * item,
                          item};
        }
        group.times = {times.data(), times.size()};
    }
};

void print(const char* name, double value) { std::printf("%s %a\n", name, value); }

}  // namespace

int main() {
    const std::size_t group_count = read_count();
    OwnedGroup groups[3];
    for (std::size_t g = 0; g < group_count; ++g) groups[g].read();
    std::vector<double> waypoints(2 * read_count());
    for (double& w : waypoints) w = read_double();
    hullvex::voyage::Voyage voyage{};
    voyage.route = {reinterpret_cast<const unsigned char*>(waypoints.data()), waypoints.size() / 2,
                    2 * sizeof(double), sizeof(double)};
    voyage.departure = read_double();
    voyage.vessel.speed_kts = read_double();
    voyage.vessel.displacement = read_double();
    voyage.vessel.length = read_double();
    voyage.vessel.breadth = read_double();
    voyage.vessel.draught = read_double();
    voyage.vessel.laden = read_count() != 0;
    voyage.step_seconds = read_double();
    const hullvex::voyage::Forecast forecast{groups[0].group, groups[1].group, groups[2].group, group_count == 3};

    hullvex::model::VesselCache vessels;
    std::vector<hullvex::voyage::SampleRow> rows(100000);
    std::vector<double> waypoint_times(voyage.route.rows);
    const hullvex::voyage::Summary summary = hullvex::voyage::sail(forecast, voyage, vessels, rows.data(), rows.size(),
                                                                   nullptr, nullptr, waypoint_times.data());
    std::printf("status %d\nmax_wind_scale %d\nsamples %zu\n", static_cast<int>(summary.status),
                static_cast<int>(summary.max_wind_scale), summary.samples);
    print("arrival", summary.arrival);
    print("hours", summary.hours);
    print("distance_nm", summary.distance_nm);
    print("mean_change", summary.mean_change);
    print("max_wave_height", summary.max_wave_height);
    for (const double time : waypoint_times) print("waypoint", time);
    for (std::size_t r = 0; r < summary.samples && r < rows.size(); ++r) {
        const auto& row = rows[r];
        std::printf("row %a %a %a %a %a %d %a %a %a %a %a\n", row.time, row.latitude, row.longitude, row.course,
                    row.wind_speed, static_cast<int>(row.wind_scale), row.wind_beta, row.wave_height, row.wave_beta,
                    row.speed_change, row.speed_over_ground);
    }
    return 0;
}
