// Helpers shared by the model tests.
//
// The model's results are defined to the last bit, so expected doubles are
// written as decimal literals (the compiler turns each into the nearest
// double, the value the published figures mean) and compared by bit pattern:
// 0.0 and -0.0 differ, and a last-bit difference is a failure. Nothing fixes
// which NaN a computation produces (x86 gives a negative quiet NaN for
// inf - inf, a propagated one elsewhere), so an expected NaN accepts any NaN.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "model/stop.hpp"
#include "model/vessel.hpp"

namespace hullvex::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Test-name generator for parameterised cases that carry a `name` field.
// (A lambda parameter named `info` would shadow the one inside gtest's macro.)
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param_info) const {
        return std::string(param_info.param.name);
    }
};

namespace {
// Cases print as their name, so the names that ctest lists read
// "... # GetParam() = Knots14Laden" instead of a hex dump. The case structs
// live in each test file's unnamed namespace, which is this one, so argument-
// dependent lookup finds it.
template <class Case>
    requires requires(const Case& c, std::ostream& os) { os << c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}
}  // namespace

inline std::string describe(double x) {
    char text[80];
    std::snprintf(text, sizeof text, "%.17g (bits 0x%016llx)", x,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
    return text;
}

inline ::testing::AssertionResult SameBits(const char* actual_expr, const char* expected_expr,
                                           double actual, double expected) {
    const bool same = std::isnan(expected)
                          ? std::isnan(actual)
                          : std::bit_cast<std::uint64_t>(actual) ==
                                std::bit_cast<std::uint64_t>(expected);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual_expr << "\n    is       " << describe(actual) << "\n    expected "
           << describe(expected) << "  [" << expected_expr << "]";
}

// For the quantities known to six decimals only (dv_wind, dv_mix).
inline ::testing::AssertionResult WithinHalfMicro(const char* actual_expr,
                                                  const char* expected_expr, double actual,
                                                  double expected) {
    if (std::fabs(actual - expected) <= 5e-7) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual_expr << "\n    is       " << describe(actual) << "\n    expected "
           << describe(expected) << " +- 5e-7  [" << expected_expr << "]";
}

// Runs f and succeeds only if it throws model::Stop with exactly `message`.
template <class F>
::testing::AssertionResult StopsWith(F&& f, std::string_view message) {
    try {
        f();
    } catch (const model::Stop& stop) {
        if (std::string_view(stop.message()) == message) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "stopped with \"" << stop.message() << "\", expected \"" << message << "\"";
    } catch (...) {
        return ::testing::AssertionFailure() << "threw something other than model::Stop";
    }
    return ::testing::AssertionFailure() << "did not stop, expected \"" << message << "\"";
}

}  // namespace hullvex::test

#define EXPECT_SAME_BITS(actual, expected) \
    EXPECT_PRED_FORMAT2(::hullvex::test::SameBits, actual, expected)
#define EXPECT_WITHIN_HALF_MICRO(actual, expected) \
    EXPECT_PRED_FORMAT2(::hullvex::test::WithinHalfMicro, actual, expected)
#define EXPECT_STOP(statement, message) \
    EXPECT_TRUE(::hullvex::test::StopsWith([&] { (void)(statement); }, message))

namespace hullvex::test {

// Every field of a record, bit for bit (laden as a boolean). Field by field
// rather than memcmp: the padding behind `laden` is not part of the record.
inline void expect_record(const model::VesselRecord& actual,
                          const model::VesselRecord& expected) {
    EXPECT_SAME_BITS(actual.displacement, expected.displacement);
    EXPECT_SAME_BITS(actual.length, expected.length);
    EXPECT_SAME_BITS(actual.breadth, expected.breadth);
    EXPECT_SAME_BITS(actual.draught, expected.draught);
    EXPECT_SAME_BITS(actual.cb, expected.cb);
    EXPECT_SAME_BITS(actual.speed_kts, expected.speed_kts);
    EXPECT_SAME_BITS(actual.speed_ms, expected.speed_ms);
    EXPECT_SAME_BITS(actual.fr, expected.fr);
    EXPECT_SAME_BITS(actual.af, expected.af);
    EXPECT_EQ(actual.laden, expected.laden);
}

}  // namespace hullvex::test
