// The steps of the weather speed-change estimate, each its own function so
// that every intermediate quantity can be checked on its own.
#pragma once

#include <cstdint>

namespace hullvex::model {

// Beaufort numbers 0..12 are valid; one unsigned comparison covers both ends.
bool beaufort_in_range(std::int32_t wind_scale) noexcept;

// Wind-direction coefficient: half the sector value, never below 0,
// rounded to five decimals. NaN angles take the last sector.
double wind_direction_coefficient(double wind_beta, std::int32_t wind_scale) noexcept;

// BN up to 6; BN - (BN - 6) x 0.9 from 7 on.
double effective_beaufort(std::int32_t wind_scale) noexcept;

// pow(bn_eff, 6.5) / (pow(displacement, 2/3) x 2.7) + k x bn_eff.
double form_coefficient(double bn_eff, double displacement, bool laden) noexcept;

// Wind estimate in knots (percentage of speed, converted with 1.943844).
double wind_estimate(double c_beta, double af, double c_form, double speed_ms) noexcept;

// Effective wave height, always within 0.2 ... 9 metres.
double effective_wave_height(double wave_height) noexcept;

// Wave-direction coefficient by angle sector, column chosen by h_eff < 3.
double wave_direction_coefficient(double wave_beta, double h_eff) noexcept;

// Quadratic wave estimate in knots, rounded to four decimals.
double wave_estimate(double h_eff, double c_wave) noexcept;

// 0.7 waves + 0.3 wind, magnitudes beyond 2 knots softened to a tenth of the
// excess, rounded to hundredths.
double blend_estimates(double dv_wave, double dv_wind) noexcept;

}  // namespace hullvex::model
