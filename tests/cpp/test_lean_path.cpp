// The lean per-point path: the rounding without a library call, the tables
// made at load, the per-vessel wind table and the vessel cache, each against
// the plain step functions it replaces. Python sees only final results; a
// table entry or a rounding that is off by one bit for some inputs could
// hide behind the two-decimal result there.

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <random>
#include <utility>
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
// comes out quiet, exactly as the library returns it. Both forms of the
// rounding: the one without a library call, and the one by truncation that
// the grid's vector loop uses (here std::trunc is the library's, there one
// instruction; both truncate exactly).
void expect_same_as_library(double x) {
    const double want = library_round(x);
    using Named = std::pair<const char*, model::Rounding>;
    for (const auto& [name, round] : {Named{"round_half_away", model::round_half_away},
                                      Named{"round_half_away_by_truncation",
                                            model::round_half_away_by_truncation}}) {
        const double got = round(x);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
            << name << ": x = " << describe(x) << "\n  got " << describe(got) << "\n want "
            << describe(want);
    }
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

// The caller's rounding mode (set with fesetround) for one scope.
class ScopedRoundingMode {
public:
    explicit ScopedRoundingMode(int mode) : before_(std::fegetround()) {
        EXPECT_EQ(std::fesetround(mode), 0);
    }
    ~ScopedRoundingMode() { std::fesetround(before_); }
    ScopedRoundingMode(const ScopedRoundingMode&) = delete;
    ScopedRoundingMode& operator=(const ScopedRoundingMode&) = delete;

private:
    int before_;
};

struct ModeCase {
    const char* name;
    int mode;
};

class RoundingModes : public ::testing::TestWithParam<ModeCase> {};

// The model's arithmetic runs in the caller's rounding mode, the rounding
// too: round_half_away must give std::round's bits in every mode (its sum
// with 2^52 lands on an integer either side, and the step back is exact).
// The grid's vector passes take it wherever the mode is not to nearest; by
// truncation, the exact half of n + 1/2 must round up in the addition, which
// only to-nearest does, so those passes use that form only there.
TEST_P(RoundingModes, RoundHalfAwayGivesTheLibrarysBits) {
    const ScopedRoundingMode scoped(GetParam().mode);
    for (int exponent = -3; exponent <= 53; ++exponent) {
        for (double base : {std::ldexp(1.0, exponent), std::ldexp(1.0, exponent) * 1.5}) {
            for (double x : {base + 0.5, base - 0.5, base, std::nextafter(base + 0.5, 0.0),
                             std::nextafter(base + 0.5, kInf), base + 0.25}) {
                for (double signed_x : {x, -x}) {
                    volatile double opaque = signed_x;
                    const double got = model::round_half_away(opaque);
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(got),
                              std::bit_cast<std::uint64_t>(library_round(signed_x)))
                        << GetParam().name << ": x = " << describe(signed_x);
                }
            }
        }
    }
    for (double x : {0.0, -0.0, 0.49999999999999994, -0.49999999999999994, 4.5, -4.5,
                     4503599627370495.5, -4503599627370495.5, kInf, -kInf}) {
        volatile double opaque = x;
        EXPECT_SAME_BITS(model::round_half_away(opaque), library_round(x)) << GetParam().name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, RoundingModes,
    ::testing::Values(ModeCase{"ToNearest", FE_TONEAREST}, ModeCase{"Downward", FE_DOWNWARD},
                      ModeCase{"Upward", FE_UPWARD}, ModeCase{"TowardZero", FE_TOWARDZERO}),
    CaseName{});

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

// The vector loop's choice of wave coefficient, its column read off the
// wave height, against the lookup by sector index with h_eff, on both sides
// of the high-sea height.
TEST_P(SectorIndex, WaveCoefficientByChoiceIsTheLookedUpOne) {
    const SectorCase& c = GetParam();
    for (double height : {-kInf, 0.0, 0.2, std::nextafter(3.0, 0.0), 3.0, 5.0, 6.0,
                          std::nextafter(6.0, kInf), 9.0, 40.0, kInf, kNaN, -kNaN}) {
        const double h_eff = model::effective_wave_height(height);
        EXPECT_EQ(model::low_sea(height), h_eff < model::kHighSeaHeight) << height;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(
                      model::wave_coefficient_by_choice(c.angle, model::low_sea(height))),
                  std::bit_cast<std::uint64_t>(model::wave_coefficient(c.wave, h_eff)))
            << height;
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

// The table's passes over whole blocks and a short last one, with either
// rounding, each point's wave angle equal to its wind angle.
void expect_passes_give(const model::WindTable& table, const std::vector<double>& angle,
                        const std::vector<std::uint32_t>& beaufort,
                        const std::vector<double>& wave_height,
                        const std::vector<double>& expected) {
    constexpr std::size_t kBlock = model::WindTable::kPassPoints;
    std::vector<double> got(expected.size()), by_truncation(expected.size());
    for (std::size_t start = 0; start < got.size(); start += kBlock) {
        const std::size_t count = std::min(kBlock, got.size() - start);
        EXPECT_FALSE(table.weather_changes(count, &angle[start], &beaufort[start],
                                           &wave_height[start], &angle[start], &got[start]));
        EXPECT_FALSE(table.weather_changes<model::round_half_away_by_truncation>(
            count, &angle[start], &beaufort[start], &wave_height[start], &angle[start],
            &by_truncation[start]));
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_SAME_BITS(got[i], expected[i]);
        EXPECT_SAME_BITS(by_truncation[i], expected[i]);
    }
}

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
                std::vector<double> wind_beta, wave_height, expected;
                std::vector<std::uint32_t> beaufort;
                for (std::uint32_t bn = 0; bn < 13; ++bn) {
                    for (double angle : angles) {
                        for (double height : heights) {
                            const double want = model::compute(
                                record, angle, static_cast<std::int32_t>(bn), height, angle);
                            std::array<double, 1> value{table.wind_change(angle, bn)};
                            model::change_with_wind(value, {height}, {angle});
                            EXPECT_SAME_BITS(value[0], want);
                            wind_beta.push_back(angle);
                            beaufort.push_back(bn);
                            wave_height.push_back(height);
                            expected.push_back(want);
                        }
                    }
                }
                // The same points through the passes, in blocks and a short
                // last one, with the wind and wave angles equal as above.
                expect_passes_give(table, wind_beta, beaufort, wave_height, expected);
            }
        }
    }
}

// A Beaufort number outside 0..12, of any width, makes its point NaN and
// the block refused; its neighbours are computed all the same.
TEST(WindTable, PassesRefuseBeaufortNumbersOutsideTheScale) {
    model::VesselRecord record = model::construct(50000, 200, 32, 12);
    const model::WindTable table(model::vessel_constants(record));
    const std::int64_t scales[] = {5, -1, 13, std::int64_t{1} << 40, 12,
                                   std::numeric_limits<std::int64_t>::min()};
    const double angle[] = {45, 45, 45, 45, 45, 45};
    const double height[] = {2.5, 2.5, 2.5, 2.5, 2.5, 2.5};
    double got[6];
    EXPECT_TRUE(table.weather_changes(6, angle, scales, height, angle, got));
    EXPECT_SAME_BITS(got[0], model::compute(record, 45, 5, 2.5, 45));
    EXPECT_SAME_BITS(got[4], model::compute(record, 45, 12, 2.5, 45));
    for (std::size_t i : {1, 2, 3, 5}) EXPECT_TRUE(std::isnan(got[i])) << i;
    EXPECT_FALSE(table.weather_changes(1, angle, scales, height, angle, got));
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
