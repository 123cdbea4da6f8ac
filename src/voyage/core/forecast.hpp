// A forecast as the voyage core reads it: per group of fields (wind, waves,
// current) its times, its evenly spaced grid and its fields in place, with
// any strides, float32 or float64. The values are data: nothing read from
// a field ever becomes an index, and every index is bounded by the grid's
// counts alone (docs/voyages.md, "The forecast's grids").
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "model/conversions.hpp"

namespace hullvex::voyage {

enum class ValueType : std::uint8_t { float32, float64 };

// A field [time, latitude, longitude]: its element [0, 0, 0] (of the
// voyage's member) and the byte strides of its three dimensions, whose
// extents are the group's counts.
struct Field {
    const unsigned char* data;
    ValueType type;
    std::ptrdiff_t time_stride;
    std::ptrdiff_t latitude_stride;
    std::ptrdiff_t longitude_stride;

    // One read of the element, whatever its alignment: another thread may
    // be rewriting the array, so a value is read once and used as read.
    double at(std::size_t k, std::size_t i, std::size_t j) const noexcept {
        const unsigned char* element =
            data + static_cast<std::ptrdiff_t>(k) * time_stride +
            static_cast<std::ptrdiff_t>(i) * latitude_stride +
            static_cast<std::ptrdiff_t>(j) * longitude_stride;
        if (type == ValueType::float32) {
            float value;
            std::memcpy(&value, element, sizeof value);
            return value;
        }
        double value;
        std::memcpy(&value, element, sizeof value);
        return value;
    }
};

// An evenly spaced axis: an index comes from the first coordinate and the
// step alone, never from the stored values. count >= 2; a longitude axis
// that covers 360 degrees wraps.
struct Axis {
    double first;
    double step;
    std::size_t count;
    bool wraps;
};

// Where a coordinate falls on an axis: the two neighbouring indices and the
// fraction of the way from the lower to the upper one.
struct Span {
    std::size_t lower;
    std::size_t upper;
    double fraction;
};

// x within 0 ... count - 1 (checked by the caller, so finite) on an axis
// that does not wrap.
inline Span interior_span(double x, std::size_t count) noexcept {
    std::size_t lower = static_cast<std::size_t>(x);
    if (lower > count - 2) lower = count - 2;
    return {lower, lower + 1, x - static_cast<double>(lower)};
}

// False where the latitude (NaN included) is outside the axis.
inline bool latitude_span(const Axis& axis, double latitude, Span& span) noexcept {
    const double x = (latitude - axis.first) / axis.step;
    if (!(x >= 0.0 && x <= static_cast<double>(axis.count - 1))) return false;
    span = interior_span(x, axis.count);
    return true;
}

// The longitude taken modulo 360 into the axis's range, measured from its
// first coordinate in its direction. False where it is outside the axis
// (never on one that wraps, except for NaN).
inline bool longitude_span(const Axis& axis, double longitude, Span& span) noexcept {
    const double direction = axis.step > 0.0 ? 1.0 : -1.0;
    double r = model::reduce_to_turn(direction * (longitude - axis.first));
    if (r < 0.0) r = r + 360.0;
    const double x = r / std::fabs(axis.step);
    if (!axis.wraps) {
        if (!(x >= 0.0 && x <= static_cast<double>(axis.count - 1))) return false;
        span = interior_span(x, axis.count);
        return true;
    }
    // 0 <= r <= 360, so x is at most a hair beyond count.
    if (!(x >= 0.0 && x <= static_cast<double>(axis.count) + 1.0)) return false;
    std::size_t lower = static_cast<std::size_t>(x);
    if (lower > axis.count - 1) lower = axis.count - 1;
    const double fraction = x - static_cast<double>(lower);
    span = {lower, lower + 1 == axis.count ? 0 : lower + 1, fraction < 1.0 ? fraction : 1.0};
    return true;
}

// A group's strictly increasing times, seconds from the call's epoch.
struct Times {
    const double* values;
    std::size_t count;  // >= 2
};

// One product: its times, its grid, and its two fields (u and v, or the wave
// height and the wave direction).
struct Group {
    Times times;
    Axis latitude;
    Axis longitude;
    Field first;
    Field second;
};

// The eight corners of a sample, in the order of the method: time, then
// latitude, then longitude, lower before upper.
inline constexpr std::size_t kCorners = 8;

struct Cell {
    std::size_t time;  // bracket k: the corners lie at k and k + 1
    Span latitude;
    Span longitude;
    double tau;

    std::size_t time_of(std::size_t corner) const noexcept { return time + (corner >> 2); }
    std::size_t latitude_of(std::size_t corner) const noexcept {
        return (corner & 2) ? latitude.upper : latitude.lower;
    }
    std::size_t longitude_of(std::size_t corner) const noexcept {
        return (corner & 1) ? longitude.upper : longitude.lower;
    }
    std::array<double, kCorners> weights() const noexcept {
        const double wt[2] = {1.0 - tau, tau};
        const double wy[2] = {1.0 - latitude.fraction, latitude.fraction};
        const double wx[2] = {1.0 - longitude.fraction, longitude.fraction};
        std::array<double, kCorners> w;
        for (std::size_t c = 0; c < kCorners; ++c) w[c] = (wt[c >> 2] * wy[(c >> 1) & 1]) * wx[c & 1];
        return w;
    }
    bool same_corners(const Cell& other) const noexcept {
        return time == other.time && latitude.lower == other.latitude.lower &&
               longitude.lower == other.longitude.lower;
    }
};

// The bracket of a time within the group's times, from the previous one (a
// voyage's clock moves forward, so this walks a step or two at most):
// the largest k <= count - 2 with times[k] <= t. The time must be within
// the group's first and last times.
inline std::size_t time_bracket(const Times& times, double t, std::size_t from) noexcept {
    std::size_t k = from < times.count - 1 ? from : times.count - 2;
    while (k > 0 && times.values[k] > t) --k;
    while (k + 2 < times.count && times.values[k + 1] <= t) ++k;
    return k;
}

// The corner values of a cell for one field or a vector's two, and which
// corners have data (no component NaN).
template <std::size_t Components>
struct CornerValues {
    std::array<std::array<double, Components>, kCorners> values{};
    std::array<bool, kCorners> valid{};

    void read(const Cell& cell, const std::array<const Field*, Components>& fields) noexcept {
        for (std::size_t c = 0; c < kCorners; ++c) {
            bool has_data = true;
            for (std::size_t f = 0; f < Components; ++f) {
                values[c][f] = fields[f]->at(cell.time_of(c), cell.latitude_of(c), cell.longitude_of(c));
                has_data = has_data && !std::isnan(values[c][f]);
            }
            valid[c] = has_data;
        }
    }

    // The mean over the corners that have data and weight, the weights
    // rescaled to sum to one; false where it has no data.
    bool mean(const std::array<double, kCorners>& weights, std::array<double, Components>& value) const noexcept {
        double total = 0.0;
        std::array<double, Components> sums{};
        for (std::size_t c = 0; c < kCorners; ++c) {
            const double w = weights[c];
            if (w == 0.0 || !valid[c]) continue;
            total = total + w;
            for (std::size_t f = 0; f < Components; ++f) sums[f] = sums[f] + w * values[c][f];
        }
        if (total == 0.0) return false;
        bool data = true;
        for (std::size_t f = 0; f < Components; ++f) {
            value[f] = sums[f] / total;
            data = data && !std::isnan(value[f]);
        }
        return data;
    }
};

// A vector field's interpolated components (or a scalar's, with
// `second` unused); false where it has no data.
template <std::size_t Components>
inline bool interpolate(const Cell& cell, const std::array<double, kCorners>& weights,
                        const std::array<const Field*, Components>& fields,
                        std::array<double, Components>& value) noexcept {
    CornerValues<Components> corners;
    corners.read(cell, fields);
    return corners.mean(weights, value);
}

}  // namespace hullvex::voyage
