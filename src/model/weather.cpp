#include "model/weather.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "model/rounding.hpp"

namespace hullvex::model {
namespace {

// Sector value c = constant - (b - centre)^2 x spread, one formula per wind
// sector of kWindSectorLimits, the last for angles beyond them and NaN.
// Head winds have spread 0: 2 - 0 is exactly 2.
struct WindFormula {
    double constant;
    double centre;
    double spread;
};

constexpr std::array<WindFormula, kWindSectors> kWindFormulas{{
    {2.0, 0.0, 0.0},
    {1.7, 4.0, 0.03},
    {0.9, 6.0, 0.06},
    {0.4, 8.0, 0.03},
}};

constexpr double kBeaufortExponent = 6.5;

double sector_value(const WindFormula& formula, double b) noexcept {
    const double d = b - formula.centre;
    const double s = d * d;
    const double t = s * formula.spread;
    return formula.constant - t;
}

// The powers must be the run-time library's own, bit for bit what a pow
// call in compute would return, so the base is read through a volatile:
// that keeps the compiler from folding the calls at build time with its own,
// differently rounded, arithmetic.
double runtime_pow(double base, double exponent) noexcept {
    volatile double opaque = base;
    return std::pow(opaque, exponent);
}

// One row per Beaufort number, each value from the step functions; an angle
// inside each sector (its limit; NaN for the last) picks the sector.
std::array<BeaufortRow, kBeaufortNumbers> beaufort_rows() noexcept {
    constexpr std::array<double, kWindSectors> kSectorAngles{
        kWindSectorLimits[0], kWindSectorLimits[1], kWindSectorLimits[2], __builtin_nan("")};
    std::array<BeaufortRow, kBeaufortNumbers> rows{};
    for (std::size_t bn = 0; bn < rows.size(); ++bn) {
        const auto scale = static_cast<std::int32_t>(bn);
        BeaufortRow& row = rows[bn];
        for (std::size_t sector = 0; sector < kWindSectors; ++sector) {
            row.c_beta[sector] = wind_direction_coefficient(kSectorAngles[sector], scale);
        }
        row.bn_eff = effective_beaufort(scale);
        row.power = runtime_pow(row.bn_eff, kBeaufortExponent);
    }
    return rows;
}

}  // namespace

const std::array<BeaufortRow, kBeaufortNumbers> kBeaufortRows = beaufort_rows();

double wind_direction_coefficient(double wind_beta, std::int32_t wind_scale) noexcept {
    const WindFormula& formula = kWindFormulas[sector_index(wind_beta, kWindSectorLimits)];
    double c = sector_value(formula, static_cast<double>(wind_scale));
    if (c < 0.0) c = 0.0;
    return round_to_scale(c * 0.5, 100000.0);
}

double effective_beaufort(std::int32_t wind_scale) noexcept {
    const double b = static_cast<double>(wind_scale);
    if (wind_scale <= 6) return b;
    return b - static_cast<double>(wind_scale - 6) * 0.9;
}

double form_coefficient(double bn_eff, double displacement, bool laden) noexcept {
    const double p = std::pow(bn_eff, kBeaufortExponent);
    return p / form_divisor(displacement) + loading_constant(laden) * bn_eff;
}

}  // namespace hullvex::model
