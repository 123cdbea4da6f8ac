// The vessel record and the operations on it. Plain numbers in, plain
// numbers out: nothing here knows about the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/hull_rules.hpp"
#include "model/stop.hpp"
#include "model/weather.hpp"

namespace hullvex::model {

struct VesselRecord {
    double displacement;
    double length;
    double breadth;
    double draught;
    double cb;
    double speed_kts;
    double speed_ms;
    double fr;
    double af;
    bool laden;
};

inline constexpr double kDefaultSpeedKts = 10.0;
// 10 kn x 1852 / 3600, the same double that setup(10, ...) produces.
inline constexpr double kDefaultSpeedMs = 5.144444444444445;

// Why four particulars make no vessel.
enum class ConstructionFault : std::uint8_t {
    none,
    particular_not_positive,  // "参数必须大于0"
    invalid_block_coefficient,  // "无效的方形系数"
};

// Construction for callers that turn a refusal into a value instead of a
// stop (a grid, where one bad element must not end the others): fills
// `record` completely when it returns none, and leaves it alone otherwise.
ConstructionFault try_construct(double displacement, double length, double breadth,
                                double draught, VesselRecord& record) noexcept;

// Builds a complete record from the four particulars, or throws Stop with
// "参数必须大于0" or "无效的方形系数".
VesselRecord construct(double displacement, double length, double breadth, double draught);

// The four fields setup writes before its coefficient lookup.
inline void store_speed(VesselRecord& record, double speed_kts, bool laden) noexcept {
    record.speed_kts = speed_kts;
    record.laden = laden;
    record.speed_ms = knots_to_metres_per_second(speed_kts);
    record.fr = froude_number(record.speed_ms, record.length);
}

// Rewrites speed_kts, laden, speed_ms, fr and af. Throws Stop with
// "无效的方形系数" only if cb is not one of the table values, which a
// constructed record never allows. Defined here, a few operations long, so
// that the binding's setup inlines it.
//
// Speeds are not validated: zero, negative and infinite speeds land on a
// Froude clamp, NaN propagates. The fields are written in this order so that
// a failed lookup leaves af, and only af, as it was.
inline void setup(VesselRecord& record, double speed_kts, bool laden) {
    store_speed(record, speed_kts, laden);
    record.af = speed_reduction(coefficient_row(record.cb, laden), record.fr);
}

// setup on a record that construction made, whose cb always has a row: the
// lookup cannot fail, so nothing is thrown.
inline void setup_constructed(VesselRecord& record, double speed_kts, bool laden) noexcept {
    store_speed(record, speed_kts, laden);
    record.af = speed_reduction(*find_coefficient_row(record.cb, laden), record.fr);
}

// What the wind estimate needs from the record. The displacement's power
// comes first: the fields read after it need not wait across the pow call
// (the compiler must read them where the source does, as the call could
// write memory).
inline VesselConstants vessel_constants(const VesselRecord& record) noexcept {
    const double divisor = form_divisor(record.displacement);
    return VesselConstants{
        .speed_ms = record.speed_ms,
        .af = record.af,
        .form_divisor = divisor,
        .k = loading_constant(record.laden),
    };
}

// Speed change in knots, rounded to hundredths; negative is a loss. Throws
// Stop with "蒲福风级必须在 0~12" for a Beaufort number outside 0..12.
// Defined here so that the binding inlines it, leaving the library's pow
// the one call of the model's work.
inline double compute(const VesselRecord& record, double wind_beta, std::int32_t wind_scale,
                      double wave_height, double wave_beta) {
    if (!beaufort_in_range(wind_scale)) [[unlikely]] throw Stop(kBeaufortOutOfRange);
    // One point: the sectors by their first limit, and the wave side before
    // the displacement's power, so that fewer values wait across that call.
    const double h_eff = effective_wave_height(wave_height);
    const double dv_wave =
        wave_estimate(h_eff, wave_coefficient(first_sector_within(wave_beta, kWaveSectorLimits), h_eff));
    const std::size_t wind_sector = first_sector_within(wind_beta, kWindSectorLimits);
    const double dv_wind = wind_change(vessel_constants(record),
                                       static_cast<std::uint32_t>(wind_scale), wind_sector);
    return blend_estimates(dv_wave, dv_wind);
}

}  // namespace hullvex::model
