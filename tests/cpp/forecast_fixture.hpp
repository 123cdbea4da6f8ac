// A forecast group for the voyage core's tests, its fields owned.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "voyage/core/forecast.hpp"

namespace hullvex::test {

// A group on its own grid with owned float64 fields, [time][lat][lon]
// contiguous unless a test lays them out otherwise.
struct TestGroup {
    std::vector<double> times;
    voyage::Axis latitude;
    voyage::Axis longitude;
    std::vector<double> first;
    std::vector<double> second;

    TestGroup(std::vector<double> t, voyage::Axis lat, voyage::Axis lon) : times(std::move(t)), latitude(lat), longitude(lon) {
        first.assign(size(), 0.0);
        second.assign(size(), 0.0);
    }
    std::size_t size() const { return times.size() * latitude.count * longitude.count; }
    std::size_t index(std::size_t k, std::size_t i, std::size_t j) const {
        return (k * latitude.count + i) * longitude.count + j;
    }
    // a(k, i, j) and b(k, i, j), the indices as doubles.
    void fill(const std::function<double(double, double, double)>& a,
              const std::function<double(double, double, double)>& b) {
        for (std::size_t k = 0; k < times.size(); ++k)
            for (std::size_t i = 0; i < latitude.count; ++i)
                for (std::size_t j = 0; j < longitude.count; ++j) {
                    const double dk = static_cast<double>(k), di = static_cast<double>(i),
                                 dj = static_cast<double>(j);
                    first[index(k, i, j)] = a(dk, di, dj);
                    second[index(k, i, j)] = b(dk, di, dj);
                }
    }
    voyage::Field field(const std::vector<double>& values) const {
        const auto d = static_cast<std::ptrdiff_t>(sizeof(double));
        const auto nx = static_cast<std::ptrdiff_t>(longitude.count);
        const auto ny = static_cast<std::ptrdiff_t>(latitude.count);
        return {reinterpret_cast<const unsigned char*>(values.data()), voyage::ValueType::float64,
                ny * nx * d, nx * d, d};
    }
    voyage::Group view() const {
        return {{times.data(), times.size()}, latitude, longitude, field(first), field(second)};
    }
};

}  // namespace hullvex::test
