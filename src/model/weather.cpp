#include "model/weather.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "model/rounding.hpp"
#include "model/stop.hpp"
#include "model/vessel.hpp"

namespace hullvex::model {
namespace {

// Sector value c = constant - (b - centre)^2 x spread for wind angles up to
// the limit. Angles beyond the last limit, and NaN, which passes no limit,
// take kWindBeyond. Head winds have spread 0: 2 - 0 is exactly 2.
struct WindSector {
    double limit;
    double constant;
    double centre;
    double spread;
};

constexpr std::array<WindSector, 3> kWindSectors{{
    {30.0, 2.0, 0.0, 0.0},
    {60.0, 1.7, 4.0, 0.03},
    {150.0, 0.9, 6.0, 0.06},
}};
constexpr WindSector kWindBeyond{0.0, 0.4, 8.0, 0.03};

// Wave-direction coefficient up to each limit, for low (h_eff < 3) and high
// seas. Beyond 180 degrees, and NaN, count as head seas.
struct WaveSector {
    double limit;
    double low;
    double high;
};

constexpr std::array<WaveSector, 6> kWaveSectors{{
    {30.0, -0.7, -0.7},
    {60.0, -0.6, -0.6},
    {90.0, -0.4, -0.4},
    {120.0, 0.4, -0.3},
    {150.0, 0.6, -0.5},
    {180.0, 0.7, -0.6},
}};
constexpr double kWaveBeyond = -0.7;
constexpr double kHighSeaHeight = 3.0;

// The literal conversion used by the published method: six decimals, not
// 3600 / 1852.
constexpr double kMetresPerSecondToKnots = 1.943844;
constexpr double kDisplacementExponent = 2.0 / 3.0;
constexpr double kBeaufortExponent = 6.5;

const WindSector& wind_sector(double wind_beta) noexcept {
    for (const WindSector& sector : kWindSectors) {
        if (wind_beta <= sector.limit) return sector;
    }
    return kWindBeyond;
}

double sector_value(const WindSector& sector, double b) noexcept {
    const double d = b - sector.centre;
    const double s = d * d;
    const double t = s * sector.spread;
    return sector.constant - t;
}

// pow(bn_eff, 6.5) for each of the thirteen valid Beaufort numbers, made
// once when the library loads. The powers must be the run-time library's own,
// bit for bit what a pow call in compute would return, so the base is read
// through a volatile: that keeps the compiler from folding the calls at build
// time with its own, differently rounded, arithmetic.
std::array<double, 13> beaufort_powers() noexcept {
    std::array<double, 13> powers{};
    for (std::int32_t bn = 0; bn < static_cast<std::int32_t>(powers.size()); ++bn) {
        volatile double base = effective_beaufort(bn);
        powers[static_cast<std::size_t>(bn)] = std::pow(base, kBeaufortExponent);
    }
    return powers;
}

const std::array<double, 13> kBeaufortPowers = beaufort_powers();

// Step 5 once p = pow(bn_eff, 6.5) is known.
double form_from_power(double p, double bn_eff, double displacement, bool laden) noexcept {
    const double q = std::pow(displacement, kDisplacementExponent) * 2.7;
    const double k = laden ? 0.5 : 0.7;
    return p / q + k * bn_eff;
}

double soft_limit(double dv_mix) noexcept {
    const double magnitude = std::fabs(dv_mix);
    if (!(magnitude > 2.0)) return dv_mix;
    const double sign = dv_mix < 0.0 ? -1.0 : 1.0;
    return sign * (((magnitude - 2.0) * 0.1) + 2.0);
}

}  // namespace

bool beaufort_in_range(std::int32_t wind_scale) noexcept {
    return static_cast<std::uint32_t>(wind_scale) < 13u;
}

double wind_direction_coefficient(double wind_beta, std::int32_t wind_scale) noexcept {
    double c = sector_value(wind_sector(wind_beta), static_cast<double>(wind_scale));
    if (c < 0.0) c = 0.0;
    return round_to_scale(c * 0.5, 100000.0);
}

double effective_beaufort(std::int32_t wind_scale) noexcept {
    const double b = static_cast<double>(wind_scale);
    if (wind_scale <= 6) return b;
    return b - static_cast<double>(wind_scale - 6) * 0.9;
}

double form_coefficient(double bn_eff, double displacement, bool laden) noexcept {
    return form_from_power(std::pow(bn_eff, kBeaufortExponent), bn_eff, displacement, laden);
}

double wind_estimate(double c_beta, double af, double c_form, double speed_ms) noexcept {
    return ((((c_beta * af) * c_form) / 100.0) * speed_ms) * -kMetresPerSecondToKnots;
}

double effective_wave_height(double wave_height) noexcept {
    double h = wave_height < 3.0 ? 0.7 * wave_height : wave_height;
    if (!(h > 0.2)) h = 0.2;
    if (h > 6.0) h = h - (h - 6.0) * 0.9;
    if (!(h < 9.0)) h = 9.0;
    return h;
}

double wave_direction_coefficient(double wave_beta, double h_eff) noexcept {
    const bool low_sea = h_eff < kHighSeaHeight;
    for (const WaveSector& sector : kWaveSectors) {
        if (wave_beta <= sector.limit) return low_sea ? sector.low : sector.high;
    }
    return kWaveBeyond;
}

double wave_estimate(double h_eff, double c_wave) noexcept {
    const double quadratic = (h_eff * 0.178) + ((h_eff * h_eff) * 0.102);
    return round_to_scale(quadratic * c_wave, 10000.0);
}

double blend_estimates(double dv_wave, double dv_wind) noexcept {
    const double dv_mix = (dv_wave * 0.7) + (dv_wind * 0.3);
    return round_to_scale(soft_limit(dv_mix), 100.0);
}

double compute(const VesselRecord& record, double wind_beta, std::int32_t wind_scale,
               double wave_height, double wave_beta) {
    if (!beaufort_in_range(wind_scale)) throw Stop(kBeaufortOutOfRange);

    const double c_beta = wind_direction_coefficient(wind_beta, wind_scale);
    const double bn_eff = effective_beaufort(wind_scale);
    // The checked Beaufort number indexes the powers: one pow call fewer.
    const double c_form =
        form_from_power(kBeaufortPowers[static_cast<std::size_t>(wind_scale)], bn_eff,
                        record.displacement, record.laden);
    const double dv_wind = wind_estimate(c_beta, record.af, c_form, record.speed_ms);

    const double h_eff = effective_wave_height(wave_height);
    const double c_wave = wave_direction_coefficient(wave_beta, h_eff);
    const double dv_wave = wave_estimate(h_eff, c_wave);

    return blend_estimates(dv_wave, dv_wind);
}

}  // namespace hullvex::model
