// The steps of the weather speed-change estimate, each its own function so
// that every intermediate quantity can be checked on its own, and the lean
// form of the same steps that compute and the grid run per point.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "model/rounding.hpp"

namespace hullvex::model {

// Beaufort numbers 0..12 are valid, in integers of any width; one unsigned
// comparison covers both ends, so a wide value is refused, never truncated
// into range.
inline constexpr std::size_t kBeaufortNumbers = 13;
template <std::integral Integer>
inline bool beaufort_in_range(Integer wind_scale) noexcept {
    return static_cast<std::make_unsigned_t<Integer>>(wind_scale) < kBeaufortNumbers;
}

// Wind-direction coefficient: half the sector value, never below 0,
// rounded to five decimals. NaN angles take the last sector.
double wind_direction_coefficient(double wind_beta, std::int32_t wind_scale) noexcept;

// BN up to 6; BN - (BN - 6) x 0.9 from 7 on.
double effective_beaufort(std::int32_t wind_scale) noexcept;

// The vessel's part of the form coefficient below: pow(displacement, 2/3) x 2.7.
inline double form_divisor(double displacement) noexcept {
    return std::pow(displacement, 2.0 / 3.0) * 2.7;
}

// k: 0.5 laden, 0.7 ballast.
inline double loading_constant(bool laden) noexcept { return laden ? 0.5 : 0.7; }

// pow(bn_eff, 6.5) / (pow(displacement, 2/3) x 2.7) + k x bn_eff.
double form_coefficient(double bn_eff, double displacement, bool laden) noexcept;

// Wind estimate in knots: a percentage of the speed, converted with the
// literal 1.943844 of the published method (six decimals, not 3600 / 1852).
inline double wind_estimate(double c_beta, double af, double c_form, double speed_ms) noexcept {
    return ((((c_beta * af) * c_form) / 100.0) * speed_ms) * -1.943844;
}

inline constexpr double kHighSeaHeight = 3.0;

// Whether the sea counts as low (h_eff < 3), read off the wave height
// itself: heights of 3 m and more keep an h_eff of 3 m and more, lower ones
// and NaN (whose h_eff is 0.2) stay below. Known this early, the choices
// that depend on it need not wait for h_eff.
inline bool low_sea(double wave_height) noexcept { return !(wave_height >= kHighSeaHeight); }

// Effective wave height, always within 0.2 ... 9 metres: below 3 m 0.7 x h,
// never below 0.2 m; above 6 m softened to h - (h - 6) x 0.9, never above
// 9 m. Each test is written so that NaN takes the choice that absorbs it
// (NaN gives 0.2). Both sides start from the height itself, so neither
// waits for the other: above 6 m no other rule applies.
inline double effective_wave_height(double wave_height) noexcept {
    const double h = wave_height;
    const double low = low_sea(h) ? 0.7 * h : h;
    const double floored = low > 0.2 ? low : 0.2;
    const double softened = h - (h - 6.0) * 0.9;
    const double capped = softened < 9.0 ? softened : 9.0;
    return h > 6.0 ? capped : floored;
}

// Wave-direction coefficients by sector, for low (h_eff < 3) and then high
// seas: up to 30, 60, 90, 120, 150 and 180 degrees, then beyond 180 (and
// NaN, which passes no limit) as a head sea.
inline constexpr std::array<double, 6> kWaveSectorLimits{30.0, 60.0, 90.0, 120.0, 150.0, 180.0};
inline constexpr std::size_t kWaveSectors = kWaveSectorLimits.size() + 1;
inline constexpr std::array<double, 2 * kWaveSectors> kWaveCoefficients{
    -0.7, -0.6, -0.4, 0.4,  0.6,  0.7,  -0.7,   // h_eff < 3
    -0.7, -0.6, -0.4, -0.3, -0.5, -0.6, -0.7};  // h_eff >= 3

// The number of sector limits the angle is not within: the sector's index,
// without a branch; NaN is within none and lands beyond the last.
template <std::size_t N>
inline std::size_t sector_index(double angle, const std::array<double, N>& limits) noexcept {
    std::size_t index = 0;
    for (double limit : limits) index += static_cast<std::size_t>(!(angle <= limit));
    return index;
}

// The same index, found by stopping at the first limit the angle is within:
// fewer instructions for one point at a time, where the jumps cost little
// (for grids of points, sector_index does without them).
template <std::size_t N>
inline std::size_t first_sector_within(double angle,
                                       const std::array<double, N>& limits) noexcept {
    std::size_t index = 0;
    while (index < N && !(angle <= limits[index])) ++index;
    return index;
}

// The coefficient of a wave sector, column chosen by h_eff < 3 (h_eff is
// never NaN).
inline double wave_coefficient(std::size_t sector, double h_eff) noexcept {
    const std::size_t column = static_cast<std::size_t>(!(h_eff < kHighSeaHeight)) * kWaveSectors;
    return kWaveCoefficients[column + sector];
}

// The same coefficient by one choice per sector limit instead of a table
// index: in a vector loop a choice is one instruction, a lookup a gather.
// The limits rise, so the last one the angle is beyond names its sector.
inline double wave_coefficient_by_choice(double wave_beta, bool low_sea) noexcept {
    double low = kWaveCoefficients[0];
    double high = kWaveCoefficients[kWaveSectors];
    for (std::size_t limit = 0; limit < kWaveSectorLimits.size(); ++limit) {
        const bool beyond = !(wave_beta <= kWaveSectorLimits[limit]);
        low = beyond ? kWaveCoefficients[limit + 1] : low;
        high = beyond ? kWaveCoefficients[kWaveSectors + limit + 1] : high;
    }
    return low_sea ? low : high;
}

// Wave-direction coefficient by angle sector and height.
inline double wave_direction_coefficient(double wave_beta, double h_eff) noexcept {
    return wave_coefficient(sector_index(wave_beta, kWaveSectorLimits), h_eff);
}

// Quadratic wave estimate in knots, rounded to four decimals.
template <Rounding round = round_half_away>
inline double wave_estimate(double h_eff, double c_wave) noexcept {
    const double quadratic = (h_eff * 0.178) + ((h_eff * h_eff) * 0.102);
    return round_to_scale<round>(quadratic * c_wave, 10000.0);
}

// Beyond 2 knots either way only a tenth of the excess remains; exactly 2
// and NaN pass unchanged. Below -2 this is (dv_mix + 2) x 0.1 - 2, the
// exact negative of the softened magnitude (negation commutes with
// rounding), so one formula with the bound's sign serves both sides.
inline double soft_limit(double dv_mix) noexcept {
    const double bound = std::copysign(2.0, dv_mix);
    const double softened = ((dv_mix - bound) * 0.1) + bound;
    return std::fabs(dv_mix) > 2.0 ? softened : dv_mix;
}

// The weights of the two estimates in the blend.
inline constexpr double kWaveShare = 0.7;
inline constexpr double kWindShare = 0.3;

// The blend's last steps, once dv_mix = dv_wave x 0.7 + dv_wind x 0.3 is
// known.
template <Rounding round = round_half_away>
inline double blend_mix(double dv_mix) noexcept {
    return round_to_scale<round>(soft_limit(dv_mix), 100.0);
}

// 0.7 waves + 0.3 wind, magnitudes beyond 2 knots softened to a tenth of the
// excess, rounded to hundredths.
template <Rounding round = round_half_away>
inline double blend_estimates(double dv_wave, double dv_wind) noexcept {
    return blend_mix<round>((dv_wave * kWaveShare) + (dv_wind * kWindShare));
}

// dv_wave x 0.7, the wave side of the blend: it needs nothing of the vessel.
// Every step is a choice of values rather than a jump, so that a loop of
// points runs on vector registers.
template <Rounding round = round_half_away>
inline double weighted_wave_change(double wave_height, double wave_beta) noexcept {
    const double h_eff = effective_wave_height(wave_height);
    const double c_wave = wave_coefficient_by_choice(wave_beta, low_sea(wave_height));
    return wave_estimate<round>(h_eff, c_wave) * kWaveShare;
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

// The wave estimate and the blend, once the wind estimate is known, for a
// block of points, one step at a time across the block: the points are
// independent, so each step's short loop keeps many of them in flight at
// once (and may run on vector registers), where one point after the other
// would wait on the latency of each step. `values` brings dv_wind and takes
// the results.
template <std::size_t N>
inline void change_with_wind(std::array<double, N>& values, const std::array<double, N>& wave_height,
                             const std::array<double, N>& wave_beta) noexcept {
    std::array<double, N> h_eff;
    for (std::size_t i = 0; i < N; ++i) h_eff[i] = effective_wave_height(wave_height[i]);
    std::array<double, N> c_wave;
    for (std::size_t i = 0; i < N; ++i) c_wave[i] = wave_direction_coefficient(wave_beta[i], h_eff[i]);
    std::array<double, N> dv_wave;
    for (std::size_t i = 0; i < N; ++i) dv_wave[i] = wave_estimate(h_eff[i], c_wave[i]);
    for (std::size_t i = 0; i < N; ++i) values[i] = blend_estimates(dv_wave[i], values[i]);
}

// The wind estimate for a checked Beaufort number (beaufort < 13) and a
// wind sector, in the order of the steps above.
inline double wind_change(const VesselConstants& vessel, std::uint32_t beaufort,
                          std::size_t sector) noexcept {
    const BeaufortRow& row = kBeaufortRows[beaufort];
    const double c_form = row.power / vessel.form_divisor + vessel.k * row.bn_eff;
    return wind_estimate(row.c_beta[sector], vessel.af, c_form, vessel.speed_ms);
}

// The wind estimate of one vessel for every Beaufort number and wind
// sector: for many points of the same vessel, the wind side of each is a
// lookup.
class WindTable {
public:
    WindTable() noexcept = default;
    explicit WindTable(const VesselConstants& vessel) noexcept {
        for (std::uint32_t beaufort = 0; beaufort < kBeaufortNumbers; ++beaufort) {
            for (std::size_t sector = 0; sector < kWindSectors; ++sector) {
                const double dv_wind = model::wind_change(vessel, beaufort, sector);
                change_[beaufort * kWindSectors + sector] = dv_wind;
                wind_share_[beaufort * kWindSectors + sector] = dv_wind * kWindShare;
            }
        }
    }

    // dv_wind for a checked Beaufort number (beaufort < 13).
    double wind_change(double wind_beta, std::uint32_t beaufort) const noexcept {
        return wind_change_in_sector(sector_index(wind_beta, kWindSectorLimits), beaufort);
    }

    // The same for a wind sector already known (sector < kWindSectors).
    double wind_change_in_sector(std::size_t sector, std::uint32_t beaufort) const noexcept {
        return change_[beaufort * kWindSectors + sector];
    }

    // dv_wind x 0.3, the wind side of the blend, for a checked Beaufort
    // number (beaufort < 13).
    double wind_share(double wind_beta, std::size_t beaufort) const noexcept {
        return wind_share_[beaufort * kWindSectors + sector_index(wind_beta, kWindSectorLimits)];
    }

    // The whole estimate for up to kPassPoints weather points of this
    // vessel, one side of the blend at a time across all of them. The steps
    // of one point wait on each other (two divisions among them), and a
    // processor keeps only a few whole points in flight; each pass keeps
    // many. Beaufort numbers of any integer type: a point whose number is
    // outside 0..12 gives NaN, after the same steps as every other point
    // (with row 0), so that all points take one path. Angles and heights of
    // any floating type, each converted to double (exactly, from float) and
    // read once. Reads `count` values from each input, writes `count`
    // results, and gives whether any point was refused.
    static constexpr std::size_t kPassPoints = 256;
    template <Rounding round = round_half_away, std::floating_point Real, std::integral Beaufort>
    bool weather_changes(std::size_t count, const Real* wind_beta, const Beaufort* wind_scale,
                         const Real* wave_height, const Real* wave_beta,
                         double* result) const noexcept {
        using Scale = std::make_unsigned_t<Beaufort>;
        std::array<double, kPassPoints> dv_mix;
        for (std::size_t i = 0; i < count; ++i) {
            dv_mix[i] = weighted_wave_change<round>(static_cast<double>(wave_height[i]),
                                                    static_cast<double>(wave_beta[i]));
        }
        // Each Beaufort number is read once, and its refusal kept for the
        // blend: the ufunc runs without the interpreter lock, so another
        // thread may rewrite the array meanwhile, and a number checked once
        // and read again could index beyond the table, or a point priced on
        // one row be refused on the next read. Kept in the Beaufort number's
        // own width, so that every value of the loop has the same number of
        // lanes.
        std::array<Scale, kPassPoints> refused;
        for (std::size_t i = 0; i < count; ++i) {
            const Beaufort number = wind_scale[i];
            refused[i] = !beaufort_in_range(number);
            const std::size_t beaufort = refused[i] ? 0 : static_cast<Scale>(number);
            dv_mix[i] += wind_share(static_cast<double>(wind_beta[i]), beaufort);
        }
        Scale refusals = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double value = blend_mix<round>(dv_mix[i]);
            result[i] = refused[i] ? std::numeric_limits<double>::quiet_NaN() : value;
            refusals |= refused[i];
        }
        return refusals != 0;
    }

private:
    std::array<double, kBeaufortNumbers * kWindSectors> change_{};
    // The same estimates weighted for the blend (dv_wind x 0.3).
    std::array<double, kBeaufortNumbers * kWindSectors> wind_share_{};
};

}  // namespace hullvex::model
