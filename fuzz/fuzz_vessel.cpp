// libFuzzer target for the speed-loss model: construct, then any sequence of
// setup and compute calls on the record it made.
//
// The sanitizers catch memory and undefined-behaviour faults; on top of that
// every call is checked against the rules a caller relies on, and a broken
// rule aborts (a crash is what libFuzzer reports and minimises):
//   - construct either succeeds with a record that keeps its invariants or
//     stops with the message its particulars call for;
//   - setup never stops on a constructed record, writes only its five
//     fields, and setup(10, true) gives back the constructed record bit for
//     bit;
//   - compute stops exactly for Beaufort numbers outside 0..12, never
//     writes the record, repeats itself bit for bit, returns hundredths and
//     stays within the bound that the soft limit puts on the two estimates.
//
// Input layout: four particulars, then operations until the data runs out.
// Each number is one selector byte, either naming a value that sits on a
// branch of the model (zero of both signs, NaN, the infinities, table
// midpoints, Froude and wave-height thresholds) or followed by the eight
// raw bytes of a double, so that both the borders and the whole double
// range are reached quickly.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "model/hull_rules.hpp"
#include "model/stop.hpp"
#include "model/vessel.hpp"

namespace {

using hullvex::model::Stop;
using hullvex::model::VesselRecord;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr std::array<double, 40> kSpecialDoubles{
    0.0,    -0.0,   1.0,    -1.0,  kNaN,   kInf,    -kInf,
    std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    1e20,   1e300,  1e-10,  0.2,   0.28,   0.4,     2.9,
    2.9999999999999996,     3.0,   6.0,    7.0,     9.0,
    10.0,   14.0,   30.0,   30.000000000000004,     60.0,
    90.0,   120.0,  150.0,  180.0, 200.0,  12.0,    32.0,
    44160.0, 48000.0, 574.9999996, 76800.0, 60000.0,
};

constexpr std::array<std::int32_t, 8> kSpecialScales{
    -1, 13, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
    0,  6,  7,  12,
};

[[noreturn]] void broken(const char* rule) {
    std::fprintf(stderr, "fuzz_vessel: broken rule: %s\n", rule);
    std::abort();
}

void require(bool holds, const char* rule) {
    if (!holds) broken(rule);
}

double next_double(FuzzedDataProvider& data) {
    const std::uint8_t selector = data.ConsumeIntegral<std::uint8_t>();
    if (selector < 2 * kSpecialDoubles.size()) return kSpecialDoubles[selector % kSpecialDoubles.size()];
    std::uint64_t raw = 0;
    if (selector < 224) {
        raw = data.ConsumeIntegral<std::uint64_t>();
    } else {
        // A small ordinary number: most real inputs look like this.
        return static_cast<double>(data.ConsumeIntegralInRange<std::int32_t>(-100000, 100000)) / 16.0;
    }
    return std::bit_cast<double>(raw);
}

std::int32_t next_scale(FuzzedDataProvider& data) {
    const std::uint8_t selector = data.ConsumeIntegral<std::uint8_t>();
    if (selector < 128) return static_cast<std::int32_t>(selector % 13);
    if (selector < 192) return kSpecialScales[selector % kSpecialScales.size()];
    return data.ConsumeIntegral<std::int32_t>();
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_record(const VesselRecord& a, const VesselRecord& b) {
    return same_bits(a.displacement, b.displacement) && same_bits(a.length, b.length) &&
           same_bits(a.breadth, b.breadth) && same_bits(a.draught, b.draught) &&
           same_bits(a.cb, b.cb) && same_bits(a.speed_kts, b.speed_kts) &&
           same_bits(a.speed_ms, b.speed_ms) && same_bits(a.fr, b.fr) &&
           same_bits(a.af, b.af) && a.laden == b.laden;
}

bool same_particulars(const VesselRecord& a, const VesselRecord& b) {
    return same_bits(a.displacement, b.displacement) && same_bits(a.length, b.length) &&
           same_bits(a.breadth, b.breadth) && same_bits(a.draught, b.draught) &&
           same_bits(a.cb, b.cb);
}

bool is_table_value(double cb) {
    for (const auto& row : hullvex::model::kCoefficientTable) {
        if (same_bits(row.cb, cb)) return true;
    }
    return false;
}

bool message_is(const Stop& stop, const char* expected) {
    return std::strcmp(stop.message(), expected) == 0;
}

// Largest magnitude af can take: each row's quadratic over the Froude range,
// at both ends and at its vertex.
double max_abs_af() {
    double largest = 0.0;
    for (const auto& row : hullvex::model::kCoefficientTable) {
        for (const auto& r : {row.laden, row.ballast}) {
            for (double fr : {0.05, 0.35, -r.b / (2.0 * r.c)}) {
                if (fr < 0.05 || fr > 0.35) continue;
                largest = std::fmax(largest, std::fabs(r.a + r.b * fr + r.c * fr * fr));
            }
        }
    }
    return largest;
}

// What the soft limit leaves of the largest possible mix of the two
// estimates, with room for the final rounding and the rounding of the bound
// itself. The wave estimate peaks at h_eff 9 and |c_wave| 0.7; the wind
// estimate at c_beta 1, the largest af, BN 12 (bn_eff 6.6) and ballast
// (k 0.7).
double result_bound(const VesselRecord& record) {
    static const double af_limit = max_abs_af();
    const double wave = (9.0 * 0.178 + 81.0 * 0.102) * 0.7;
    const double form =
        std::pow(6.6, 6.5) / (std::pow(record.displacement, 2.0 / 3.0) * 2.7) + 0.7 * 6.6;
    const double wind = af_limit * form / 100.0 * std::fabs(record.speed_ms) * 1.943844;
    const double mix = (0.7 * wave + 0.3 * wind) * (1.0 + 1e-9);
    const double soft = mix > 2.0 ? (mix - 2.0) * 0.1 + 2.0 : mix;
    return soft + 0.005 + 1e-9;
}

void check_construct_stop(const Stop& stop, const std::array<double, 4>& particulars) {
    bool not_positive = false;
    for (double p : particulars) not_positive = not_positive || p <= 0.0;
    if (not_positive) {
        require(message_is(stop, hullvex::model::kParticularNotPositive),
                "a particular <= 0 stops with the positive-particular message");
        return;
    }
    require(message_is(stop, hullvex::model::kInvalidBlockCoefficient),
            "positive particulars stop only with the block-coefficient message");
    const double raw = hullvex::model::raw_block_coefficient(particulars[0], particulars[1],
                                                             particulars[2], particulars[3]);
    require(!std::isfinite(raw), "a finite raw block coefficient always snaps");
}

void check_constructed(const VesselRecord& record, const std::array<double, 4>& particulars) {
    require(same_bits(record.displacement, particulars[0]) && same_bits(record.length, particulars[1]) &&
                same_bits(record.breadth, particulars[2]) && same_bits(record.draught, particulars[3]),
            "construction keeps the particulars as given");
    for (double p : particulars) require(p > 0.0, "constructed particulars are positive");
    require(std::isfinite(record.displacement), "constructed displacement is finite");
    require(is_table_value(record.cb), "cb is one of the seven table values");
    require(same_bits(record.speed_kts, 10.0) && same_bits(record.speed_ms, 5.144444444444445) &&
                record.laden,
            "a new vessel sails at 10 knots, laden");
    require(record.fr >= 0.05 && record.fr <= 0.35, "fr lies within its clamp");
    require(std::isfinite(record.af), "af is finite");
}

void check_setup(const VesselRecord& before, const VesselRecord& after, double speed, bool laden) {
    require(same_particulars(before, after), "setup keeps the particulars and cb");
    require(same_bits(after.speed_kts, speed) && after.laden == laden, "setup stores speed and loading");
    require(same_bits(after.speed_ms, (speed * 1852.0) / 3600.0), "speed_ms is knots x 1852 / 3600");
    // The Froude quotient is NaN for a NaN speed, and also for an infinite
    // speed on an infinitely long ship (infinity over infinity); every other
    // speed lands within the clamp.
    const bool nan_quotient =
        std::isnan(after.speed_ms) ||
        (std::isinf(after.speed_ms) && std::isinf(hullvex::model::kStandardGravity * after.length));
    if (nan_quotient) {
        require(std::isnan(after.fr) && std::isnan(after.af), "a NaN Froude quotient makes fr and af NaN");
    } else {
        require(after.fr >= 0.05 && after.fr <= 0.35, "fr lies within its clamp");
        require(std::isfinite(after.af), "af is finite whenever fr is");
    }
}

void check_compute(const VesselRecord& record, FuzzedDataProvider& data) {
    const double wind_beta = next_double(data);
    const std::int32_t wind_scale = next_scale(data);
    const double wave_height = next_double(data);
    const double wave_beta = next_double(data);
    const VesselRecord before = record;
    const bool valid_scale = wind_scale >= 0 && wind_scale <= 12;

    double result = 0.0;
    try {
        result = hullvex::model::compute(record, wind_beta, wind_scale, wave_height, wave_beta);
    } catch (const Stop& stop) {
        require(!valid_scale, "compute stops only for a Beaufort number outside 0..12");
        require(message_is(stop, hullvex::model::kBeaufortOutOfRange), "the Beaufort stop has its message");
        require(same_record(before, record), "a stopped compute leaves the record as it was");
        return;
    }
    require(valid_scale, "a Beaufort number outside 0..12 stops compute");
    require(same_record(before, record), "compute never writes the record");
    const double again = hullvex::model::compute(record, wind_beta, wind_scale, wave_height, wave_beta);
    require(same_bits(result, again), "compute gives the same bits for the same inputs");

    // Up to 1e13 a double still holds hundredths exactly enough for
    // x * 100 to round back to the integer the result was made from.
    if (std::fabs(result) < 1e13) {
        require(same_bits(std::round(result * 100.0) / 100.0, result), "the result is in hundredths");
    }
    if (std::isfinite(record.speed_ms) && std::isfinite(record.af) && std::fabs(record.speed_ms) <= 1e6) {
        require(std::isfinite(result), "a finite record gives a finite result");
        require(std::fabs(result) <= result_bound(record), "the result stays within the soft-limit bound");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    std::array<double, 4> particulars{};
    for (double& p : particulars) p = next_double(data);

    VesselRecord record{};
    try {
        record = hullvex::model::construct(particulars[0], particulars[1], particulars[2], particulars[3]);
    } catch (const Stop& stop) {
        check_construct_stop(stop, particulars);
        return 0;
    }
    check_constructed(record, particulars);
    const VesselRecord constructed = record;

    while (data.remaining_bytes() > 0) {
        switch (data.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: {
                const double speed = next_double(data);
                const bool laden = data.ConsumeBool();
                const VesselRecord before = record;
                try {
                    hullvex::model::setup(record, speed, laden);
                } catch (const Stop&) {
                    broken("setup never stops on a constructed record");
                }
                check_setup(before, record, speed, laden);
                break;
            }
            case 1: {
                hullvex::model::setup(record, 10.0, true);
                require(same_record(record, constructed), "setup(10, true) restores the constructed record");
                break;
            }
            default:
                check_compute(record, data);
                break;
        }
    }
    return 0;
}
