// The lean per-point path: the rounding without a library call, the tables
// made at load, the per-vessel wind table and the vessel cache, each against
// the plain step functions it replaces. Python sees only final results; a
// table entry or a rounding that is off by one bit for some inputs could
// hide behind the two-decimal result there.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "expect_bits.hpp"
#include "model/vessel.hpp"
#include "model/vessel_cache.hpp"
#include "model/weather.hpp"

namespace hullvex::test {
namespace {

// std::round's own bits, not folded by the compiler.
double library_round(double x) {
    volatile double opaque = x;
    return std::round(opaque);
}

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Bit for bit, NaN included: a quiet NaN keeps its payload, a signalling one
// comes out quiet, exactly as the library returns it.
void expect_same_as_library(double x) {
    const double got = model::round_half_away(x);
    const double want = library_round(x);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
        << "x = " << describe(x) << "\n  got " << describe(got) << "\n want " << describe(want);
}

TEST(RoundHalfAway, HardValuesAgreeWithTheLibrary) {
    const std::vector<double> hard{
        0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
        std::nextafter(0.5, 1.0), std::nextafter(1.5, 1.0), 0.3, -0.3, 1e-320, -1e-320,
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
        4503599627370495.5, -4503599627370495.5,  // 2^52 - 0.5, the last half
        4503599627370496.0, 4503599627370497.0, 9007199254740993.0, 0x1p51 + 0.5,
        std::nextafter(0x1p52, 0.0), -std::nextafter(0x1p52, 0.0), 0x1p52, -0x1p52,
        1e300, -1e300, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        kInf, -kInf, kNaN, -kNaN,
        from_bits(0x7ff0000000000001),  // signalling NaN
        from_bits(0xfff4000000000123),  // negative signalling NaN with a payload
        from_bits(0x7ff8000000abcdef),  // quiet NaN with a payload
        -2.0000000000000004, 123456.5, -123456.5, 2.675 * 100.0, -0.0278 * 10000.0,
    };
    for (double x : hard) expect_same_as_library(x);
}

TEST(RoundHalfAway, HalvesAndTheirNeighboursUpToTwoToThe53) {
    for (int exponent = -2; exponent <= 53; ++exponent) {
        for (double base : {std::ldexp(1.0, exponent), std::ldexp(1.0, exponent) * 1.5}) {
            for (double x : {base + 0.5, base - 0.5, base, std::nextafter(base + 0.5, 0.0),
                             std::nextafter(base + 0.5, kInf)}) {
                expect_same_as_library(x);
                expect_same_as_library(-x);
            }
        }
    }
}

TEST(RoundHalfAway, RandomBitPatterns) {
    std::mt19937_64 random(20261218);
    for (int i = 0; i < 200000; ++i) {
        // Every exponent equally: most of the interesting ones are small.
        const std::uint64_t bits = random();
        expect_same_as_library(from_bits(bits));
        expect_same_as_library(from_bits((bits & 0x800fffffffffffff) | (static_cast<std::uint64_t>(1023 + i % 60) << 52)));
    }
}

TEST(BeaufortRows, HoldTheStepFunctionsBits) {
    const double angles[model::kWindSectors] = {0.0, 45.0, 100.0, 170.0};
    for (std::int32_t bn = 0; bn < 13; ++bn) {
        SCOPED_TRACE(bn);
        const model::BeaufortRow& row = model::kBeaufortRows[static_cast<std::size_t>(bn)];
        for (std::size_t sector = 0; sector < model::kWindSectors; ++sector) {
            EXPECT_SAME_BITS(row.c_beta[sector],
                             model::wind_direction_coefficient(angles[sector], bn));
        }
        EXPECT_SAME_BITS(row.bn_eff, model::effective_beaufort(bn));
        volatile double base = row.bn_eff;
        EXPECT_SAME_BITS(row.power, std::pow(base, 6.5));
    }
}

struct SectorCase {
    const char* name;
    double angle;
    std::size_t wind;
    std::size_t wave;
};

class SectorIndex : public ::testing::TestWithParam<SectorCase> {};

TEST_P(SectorIndex, BordersBelongToTheLowerSectorAndNaNGoesBeyond) {
    const SectorCase& c = GetParam();
    EXPECT_EQ(model::sector_index(c.angle, model::kWindSectorLimits), c.wind);
    EXPECT_EQ(model::sector_index(c.angle, model::kWaveSectorLimits), c.wave);
}

// The vector loop's choice of wave coefficient, against the lookup by
// sector index, on both sides of the high-sea height.
TEST_P(SectorIndex, WaveCoefficientByChoiceIsTheLookedUpOne) {
    const SectorCase& c = GetParam();
    for (double h_eff : {0.2, std::nextafter(3.0, 0.0), 3.0, 9.0}) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(model::wave_coefficient_by_choice(c.angle, h_eff)),
                  std::bit_cast<std::uint64_t>(model::wave_coefficient(c.wave, h_eff)))
            << h_eff;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectorIndex,
    ::testing::Values(SectorCase{"MinusInfinity", -kInf, 0, 0}, SectorCase{"Thirty", 30.0, 0, 0},
                      SectorCase{"AboveThirty", std::nextafter(30.0, kInf), 1, 1},
                      SectorCase{"Ninety", 90.0, 2, 2}, SectorCase{"Hundred", 100.0, 2, 3},
                      SectorCase{"HundredFifty", 150.0, 2, 4},
                      SectorCase{"AboveHundredFifty", std::nextafter(150.0, kInf), 3, 5},
                      SectorCase{"HundredEighty", 180.0, 3, 5},
                      SectorCase{"AboveHundredEighty", std::nextafter(180.0, kInf), 3, 6},
                      SectorCase{"Infinity", kInf, 3, 6}, SectorCase{"NaN", kNaN, 3, 6}),
    CaseName{});

// Every Beaufort number and sector of the table against the scalar compute,
// for vessels of each coefficient row, both loadings and extreme speeds.
TEST(WindTable, GivesComputesBitsForEveryBeaufortNumberAndSector) {
    const double angles[] = {0.0, 30.0, 45.0, 60.0, 100.0, 150.0, 170.0, kNaN, -kInf};
    const double heights[] = {0.0, 2.9, 3.0, 7.0, kNaN};
    for (double displacement : {44160.0, 50000.0, 55680.0, 60000.0, 70000.0, 1e20}) {
        for (double speed : {10.0, 14.0, 0.0, -3.0, 1e6, kInf, kNaN}) {
            for (bool laden : {true, false}) {
                model::VesselRecord record = model::construct(displacement, 200, 32, 12);
                model::setup(record, speed, laden);
                const model::WindTable table(model::vessel_constants(record));
                for (std::uint32_t bn = 0; bn < 13; ++bn) {
                    for (double angle : angles) {
                        for (double height : heights) {
                            std::array<double, 1> value{table.wind_change(angle, bn)};
                            model::change_with_wind(value, {height}, {angle});
                            EXPECT_SAME_BITS(value[0],
                                             model::compute(record, angle,
                                                            static_cast<std::int32_t>(bn),
                                                            height, angle));
                        }
                    }
                }
            }
        }
    }
}

// The speed change of one element through the cache, as the grid forms it.
double through_cache(model::VesselCache& cache, const model::VesselInputs& inputs) {
    if (!cache.select(inputs)) return kNaN;
    std::array<double, 1> value{cache.wind_change(0.0, 6)};
    model::change_with_wind(value, {2.0}, {0.0});
    return value[0];
}

double scalar(const model::VesselInputs& inputs) {
    model::VesselRecord record =
        model::construct(inputs.displacement, inputs.length, inputs.breadth, inputs.draught);
    model::setup(record, inputs.speed_kts, inputs.laden);
    return model::compute(record, 0.0, 6, 2.0, 0.0);
}

// Each vessel once (computed directly) and then again (from its table),
// alternating with vessels that differ in one input's bits only.
TEST(VesselCache, RebuildsWhenAnyInputChangesItsBits) {
    const model::VesselInputs base{50000, 200, 32, 12, 10, true};
    std::vector<model::VesselInputs> vessels{base};
    for (double speed : {0.0, -0.0, 14.0}) {
        vessels.push_back(base);
        vessels.back().speed_kts = speed;
    }
    vessels.push_back(base);
    vessels.back().laden = false;
    vessels.push_back(base);
    vessels.back().displacement = 60000;

    model::VesselCache cache;
    for (const model::VesselInputs& inputs : vessels) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            EXPECT_SAME_BITS(through_cache(cache, inputs), scalar(inputs));
        }
    }
    model::VesselInputs refused = base;
    refused.draught = -0.0;
    EXPECT_FALSE(cache.select(refused));
    EXPECT_FALSE(cache.select(refused));  // a refusal is kept as well
    EXPECT_TRUE(cache.select_for_run(base));
    EXPECT_SAME_BITS(through_cache(cache, base), scalar(base));
}

TEST(BeaufortIndex, RefusesOutOfRangeValuesOfEveryWidth) {
    std::uint32_t index = 99;
    EXPECT_TRUE(model::beaufort_index(std::int64_t{12}, index));
    EXPECT_EQ(index, 12u);
    EXPECT_TRUE(model::beaufort_index(std::uint64_t{0}, index));
    EXPECT_EQ(index, 0u);
    for (std::int64_t value : {std::int64_t{13}, std::int64_t{-1}, std::int64_t{1} << 32,
                               (std::int64_t{1} << 32) + 5, std::numeric_limits<std::int64_t>::min()}) {
        EXPECT_FALSE(model::beaufort_index(value, index)) << value;
    }
    for (std::uint64_t value : {std::uint64_t{13}, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 5,
                                std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_FALSE(model::beaufort_index(value, index)) << value;
    }
}

}  // namespace
}  // namespace hullvex::test
