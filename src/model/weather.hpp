// The steps of the weather speed-change estimate, each its own function so
// that every intermediate quantity can be checked on its own, and the lean
// form of the same steps that compute and the grid run per point.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "model/rounding.hpp"

namespace hullvex::model {

// Beaufort numbers 0..12 are valid; one unsigned comparison covers both ends.
inline constexpr std::size_t kBeaufortNumbers = 13;
bool beaufort_in_range(std::int32_t wind_scale) noexcept;

// Wind-direction coefficient: half the sector value, never below 0,
// rounded to five decimals. NaN angles take the last sector.
double wind_direction_coefficient(double wind_beta, std::int32_t wind_scale) noexcept;

// BN up to 6; BN - (BN - 6) x 0.9 from 7 on.
double effective_beaufort(std::int32_t wind_scale) noexcept;

// pow(bn_eff, 6.5) / (pow(displacement, 2/3) x 2.7) + k x bn_eff.
double form_coefficient(double bn_eff, double displacement, bool laden) noexcept;

// Wind estimate in knots: a percentage of the speed, converted with the
// literal 1.943844 of the published method (six decimals, not 3600 / 1852).
inline double wind_estimate(double c_beta, double af, double c_form, double speed_ms) noexcept {
    return ((((c_beta * af) * c_form) / 100.0) * speed_ms) * -1.943844;
}

// Effective wave height, always within 0.2 ... 9 metres. Each test is
// written so that NaN takes the branch that absorbs it.
inline double effective_wave_height(double wave_height) noexcept {
    double h = wave_height < 3.0 ? 0.7 * wave_height : wave_height;
    if (!(h > 0.2)) h = 0.2;
    if (h > 6.0) h = h - (h - 6.0) * 0.9;
    if (!(h < 9.0)) h = 9.0;
    return h;
}

// Wave-direction coefficients by sector, for low (h_eff < 3) and high seas:
// up to 30, 60, 90, 120, 150 and 180 degrees, then beyond 180 (and NaN,
// which passes no limit) as a head sea.
inline constexpr std::array<double, 6> kWaveSectorLimits{30.0, 60.0, 90.0, 120.0, 150.0, 180.0};
inline constexpr std::array<double, 7> kLowSeaCoefficients{-0.7, -0.6, -0.4, 0.4, 0.6, 0.7, -0.7};
inline constexpr std::array<double, 7> kHighSeaCoefficients{-0.7, -0.6, -0.4, -0.3, -0.5, -0.6,
                                                            -0.7};
inline constexpr double kHighSeaHeight = 3.0;

// The number of sector limits the angle is not within: the sector's index,
// without a branch; NaN is within none and lands beyond the last.
template <std::size_t N>
inline std::size_t sector_index(double angle, const std::array<double, N>& limits) noexcept {
    std::size_t index = 0;
    for (double limit : limits) index += static_cast<std::size_t>(!(angle <= limit));
    return index;
}

// Wave-direction coefficient by angle sector, column chosen by h_eff < 3.
inline double wave_direction_coefficient(double wave_beta, double h_eff) noexcept {
    const std::size_t sector = sector_index(wave_beta, kWaveSectorLimits);
    return h_eff < kHighSeaHeight ? kLowSeaCoefficients[sector] : kHighSeaCoefficients[sector];
}

// Quadratic wave estimate in knots, rounded to four decimals.
inline double wave_estimate(double h_eff, double c_wave) noexcept {
    const double quadratic = (h_eff * 0.178) + ((h_eff * h_eff) * 0.102);
    return round_to_scale(quadratic * c_wave, 10000.0);
}

// Beyond 2 knots either way only a tenth of the excess remains; exactly 2
// and NaN pass unchanged.
inline double soft_limit(double dv_mix) noexcept {
    const double magnitude = std::fabs(dv_mix);
    if (!(magnitude > 2.0)) return dv_mix;
    const double sign = dv_mix < 0.0 ? -1.0 : 1.0;
    return sign * (((magnitude - 2.0) * 0.1) + 2.0);
}

// 0.7 waves + 0.3 wind, magnitudes beyond 2 knots softened to a tenth of the
// excess, rounded to hundredths.
inline double blend_estimates(double dv_wave, double dv_wind) noexcept {
    const double dv_mix = (dv_wave * 0.7) + (dv_wind * 0.3);
    return round_to_scale(soft_limit(dv_mix), 100.0);
}

// ------------------------------------------------------------ lean path

// Wind sectors: up to 30, 60 and 150 degrees, then beyond (and NaN).
inline constexpr std::array<double, 3> kWindSectorLimits{30.0, 60.0, 150.0};
inline constexpr std::size_t kWindSectors = kWindSectorLimits.size() + 1;

// Everything of the wind estimate that depends only on the Beaufort number
// (and the wind sector), made once when the library loads by the step
// functions above, so the table holds their bits.
struct BeaufortRow {
    std::array<double, kWindSectors> c_beta;
    double bn_eff;
    double power;  // pow(bn_eff, 6.5)
};
extern const std::array<BeaufortRow, kBeaufortNumbers> kBeaufortRows;

// What the wind estimate needs from the vessel.
struct VesselConstants {
    double speed_ms;
    double af;
    double form_divisor;  // pow(displacement, 2/3) x 2.7
    double k;             // 0.5 laden, 0.7 ballast
};

struct VesselRecord;
VesselConstants vessel_constants(const VesselRecord& record) noexcept;

// The whole estimate for one weather point, in the order of the steps above,
// with the Beaufort number already checked (beaufort < 13).
inline double weather_change(const VesselConstants& vessel, double wind_beta,
                             std::uint32_t beaufort, double wave_height,
                             double wave_beta) noexcept {
    const BeaufortRow& row = kBeaufortRows[beaufort];
    const double c_beta = row.c_beta[sector_index(wind_beta, kWindSectorLimits)];
    const double c_form = row.power / vessel.form_divisor + vessel.k * row.bn_eff;
    const double dv_wind = wind_estimate(c_beta, vessel.af, c_form, vessel.speed_ms);

    const double h_eff = effective_wave_height(wave_height);
    const double dv_wave = wave_estimate(h_eff, wave_direction_coefficient(wave_beta, h_eff));

    return blend_estimates(dv_wave, dv_wind);
}

}  // namespace hullvex::model
