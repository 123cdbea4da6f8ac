// The conversions' claims that Python sees only through final results: the
// reduction that skips the library below a full turn is fmod's own bits,
// the steps after the one rounding of relative_direction are exact, and the
// Beaufort table is in order.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "expect_bits.hpp"
#include "model/conversions.hpp"

namespace hullvex::test {
namespace {

// The library's fmod, not folded by the compiler.
double library_fmod(double x, double y) {
    volatile double opaque = x;
    return std::fmod(opaque, y);
}

std::vector<double> angles() {
    std::vector<double> values{0.0,    -0.0,   359.0,  -359.0, 360.0, -360.0, 720.0, -720.0, 1e-320,
                               -1e-320, 1e300, -1e300, kInf,   -kInf, kNaN,
                               std::nextafter(360.0, 0.0), -std::nextafter(360.0, 0.0),
                               std::nextafter(360.0, 1e9), std::numeric_limits<double>::max()};
    std::mt19937_64 random(19);
    std::uniform_real_distribution<double> turns(-1080.0, 1080.0);
    for (int i = 0; i < 20000; ++i) values.push_back(turns(random));
    std::uniform_int_distribution<std::uint64_t> any_bits;
    for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<double>(any_bits(random)));
    return values;
}

TEST(ReduceToTurn, IsFmodBitForBit) {
    for (double angle : angles()) {
        const double want = library_fmod(angle, 360.0);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(model::reduce_to_turn(angle))) << describe(angle);
        } else {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(model::reduce_to_turn(angle)),
                      std::bit_cast<std::uint64_t>(want))
                << describe(angle);
        }
    }
}

// The two forms the method could take after the subtraction: the
// difference reduced into [0, 360) and folded, and its magnitude folded.
// Where the first's d + 360 is exact they agree; the second never rounds.
TEST(RelativeDirection, IsTheFoldOfTheOneRoundedDifference) {
    const std::vector<double> values = angles();
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const double course = values[i];
        const double from = values[i + 1];
        const double got = model::relative_direction(course, from);
        if (!std::isfinite(course) || !std::isfinite(from)) {
            EXPECT_TRUE(std::isnan(got));
            continue;
        }
        ASSERT_TRUE(got >= 0.0 && got <= 180.0 && !std::signbit(got)) << describe(got);
        const double difference = std::fmod(course, 360.0) - std::fmod(from, 360.0);
        double d = std::fmod(difference, 360.0);
        if (d < 0.0 && d + 360.0 - 360.0 == d) d += 360.0;
        if (d >= 0.0) {
            EXPECT_SAME_BITS(got, d > 180.0 ? 360.0 - d : std::fabs(d));
        }
    }
}

TEST(BeaufortNumber, BoundsRiseAndEachIsReachedAtItself) {
    for (std::size_t i = 0; i < model::kBeaufortLowerBounds.size(); ++i) {
        const double bound = model::kBeaufortLowerBounds[i];
        if (i > 0) {
            EXPECT_LT(model::kBeaufortLowerBounds[i - 1], bound);
        }
        EXPECT_EQ(model::beaufort_number(bound), static_cast<std::int8_t>(i + 1));
        EXPECT_EQ(model::beaufort_number(std::nextafter(bound, 0.0)), static_cast<std::int8_t>(i));
    }
    EXPECT_EQ(model::beaufort_number(kNaN), model::kNoBeaufortNumber);
    EXPECT_EQ(model::beaufort_number(-kInf), model::kNoBeaufortNumber);
    EXPECT_EQ(model::beaufort_number(kInf), 12);
}

}  // namespace
}  // namespace hullvex::test
