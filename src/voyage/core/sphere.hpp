// Great-circle legs on the sphere of docs/voyages.md: what is constant
// along a leg worked out once, positions always from the leg's start.
#pragma once

#include <cmath>
#include <limits>
#include <numbers>

#include "model/conversions.hpp"

namespace hullvex::voyage {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
using model::kDegreesPerRadian;
// The mean radius of the Earth ellipsoid, 6371.0088 km, in nautical miles.
inline constexpr double kEarthRadiusNm = 6371008.8 / 1852.0;

struct SinCos {
    double sin;
    double cos;
};

// One library call for both: sincos gives the bits of sin and of cos.
inline SinCos sin_cos(double angle) noexcept {
    SinCos result;
    ::sincos(angle, &result.sin, &result.cos);
    return result;
}

struct Vector {
    double x;
    double y;
    double z;
};

inline Vector cross(const Vector& a, const Vector& b) noexcept {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline double dot(const Vector& a, const Vector& b) noexcept {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline Vector unit_vector(double latitude, double longitude) noexcept {
    const SinCos phi = sin_cos(latitude * kRadiansPerDegree);
    const SinCos lambda = sin_cos(longitude * kRadiansPerDegree);
    return {phi.cos * lambda.cos, phi.cos * lambda.sin, phi.sin};
}

// Where the ship is and which way the great circle runs there: latitude and
// longitude in degrees, the course as a unit vector (east, north).
struct Position {
    double latitude;
    double longitude;
    double course_east;
    double course_north;
};

class Leg {
public:
    Leg() noexcept = default;
    Leg(const Vector& start, const Vector& end) noexcept : start_(start) {
        const Vector normal = cross(start, end);
        const double n = std::sqrt(dot(normal, normal));
        length_nm_ = std::atan2(n, dot(start, end)) * kEarthRadiusNm;
        // Only antipodal or equal ends have no plane; the caller refuses the
        // first and skips the second (its length is 0), and neither reads this.
        has_plane_ = n > 0.0;
        const Vector along = cross(normal, start);
        towards_ = has_plane_ ? Vector{along.x / n, along.y / n, along.z / n}
                              : Vector{kNaN, kNaN, kNaN};
    }

    double length_nm() const noexcept { return length_nm_; }

    // Ends apart that span no plane: their cross product rounds to zero, as
    // for antipodal ends and for ends within a rounding of antipodal. at()
    // would give NaN; the caller refuses such a leg before any voyage.
    bool antipodal() const noexcept { return length_nm_ > 0.0 && !has_plane_; }

    Position at(double distance_nm) const noexcept {
        const SinCos sigma = sin_cos(distance_nm / kEarthRadiusNm);
        const Vector p{sigma.cos * start_.x + sigma.sin * towards_.x,
                       sigma.cos * start_.y + sigma.sin * towards_.y,
                       sigma.cos * start_.z + sigma.sin * towards_.z};
        const Vector t{sigma.cos * towards_.x - sigma.sin * start_.x,
                       sigma.cos * towards_.y - sigma.sin * start_.y,
                       sigma.cos * towards_.z - sigma.sin * start_.z};
        Position position;
        position.latitude = std::atan2(p.z, std::sqrt(p.x * p.x + p.y * p.y)) * kDegreesPerRadian;
        position.longitude = std::atan2(p.y, p.x) * kDegreesPerRadian;
        const double east = p.x * t.y - p.y * t.x;
        const double north = t.z;
        const double norm = std::sqrt(east * east + north * north);
        // Exactly at a pole every direction is south (or north): take north.
        const bool defined = norm > 0.0;
        position.course_east = defined ? east / norm : 0.0;
        position.course_north = defined ? north / norm : 1.0;
        return position;
    }

private:
    Vector start_{};
    Vector towards_{};
    double length_nm_ = 0.0;
    bool has_plane_ = false;
};

// The course in degrees clockwise from north, 0 <= course < 360.
inline double course_degrees(const Position& position) noexcept {
    const double course = std::atan2(position.course_east, position.course_north) * kDegreesPerRadian;
    return course < 0.0 ? course + 360.0 : course;
}

}  // namespace hullvex::voyage
