// The model's sector of a relative direction that comes as a vector, most
// often without the atan2 that would turn it into degrees.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "model/weather.hpp"
#include "voyage/core/sphere.hpp"

namespace hullvex::voyage {

// A relative direction as the vector whose angle it is: `across` the
// component across the course (never negative, so the angle is 0 ... 180),
// `along` the component from ahead.
struct Relative {
    double across;
    double along;
};

// 0 from ahead ... 180 from astern.
inline double relative_degrees(const Relative& r) noexcept {
    return std::atan2(r.across, r.along) * kDegreesPerRadian;
}

// The sector that the model finds for relative_degrees(r) among `limits`
// (degrees within 0 ... 180, increasing). Each limit's sector boundary is a
// direction; the vector lies beyond it exactly where the cross product with
// it is positive. Where every cross product is clear of zero by 2^-30 of the
// vector's size (about 1e-9 rad, while the computed angle is within a few
// ulps of the true one), those signs decide, as the angle would; near a
// limit, at zero, and for non-finite or extreme values, the angle itself
// decides. Both ways give the same sector.
template <std::size_t N>
class SectorFinder {
public:
    explicit SectorFinder(const std::array<double, N>& limits) noexcept : limits_(limits) {
        for (std::size_t i = 0; i < N; ++i) boundaries_[i] = sin_cos(limits[i] * kRadiansPerDegree);
    }

    std::size_t operator()(const Relative& r) const noexcept {
        const double size = r.across + std::fabs(r.along);
        if (size > kSmallestSize && size < kLargestSize) {  // false for NaN
            const double margin = size * kMargin;
            std::size_t beyond = 0;
            std::size_t clear = 0;
            for (std::size_t i = 0; i < N; ++i) {
                const double side = r.across * boundaries_[i].cos - r.along * boundaries_[i].sin;
                beyond += static_cast<std::size_t>(side > margin);
                clear += static_cast<std::size_t>(side > margin || side < -margin);
            }
            if (clear == N) return beyond;
        }
        return model::sector_index(relative_degrees(r), limits_);
    }

private:
    // Within these sizes no product of the test underflows or overflows.
    static constexpr double kSmallestSize = 0x1p-500;
    static constexpr double kLargestSize = 0x1p500;
    static constexpr double kMargin = 0x1p-30;

    std::array<double, N> limits_;
    std::array<SinCos, N> boundaries_{};
};

}  // namespace hullvex::voyage
