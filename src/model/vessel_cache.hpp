// The vessel side of a grid of weather points: every element brings its own
// particulars, speed and loading, but in practice long runs of elements
// share them (a broadcast vessel). The values derived from them are worked
// out again only when an element's vessel inputs differ from the previous
// element's.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "model/vessel.hpp"
#include "model/weather.hpp"

namespace hullvex::model {

// What NavCalc(displacement, length, breadth, draught) and
// setup(speed_kts, laden) take.
struct VesselInputs {
    double displacement;
    double length;
    double breadth;
    double draught;
    double speed_kts;
    bool laden;
};

// Equal means the same bits: -0.0 is not 0.0, and a NaN equals only a NaN
// with the same payload. Either way a mismatch only costs a rebuild.
inline bool same_bits(const VesselInputs& a, const VesselInputs& b) noexcept {
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    return bits(a.displacement) == bits(b.displacement) && bits(a.length) == bits(b.length) &&
           bits(a.breadth) == bits(b.breadth) && bits(a.draught) == bits(b.draught) &&
           bits(a.speed_kts) == bits(b.speed_kts) && a.laden == b.laden;
}

class VesselCache {
public:
    // The wind table of the vessel these inputs build, or null where
    // building it would stop (particulars that make no vessel).
    const WindTable* wind_for(const VesselInputs& inputs) noexcept {
        if (!(filled_ && same_bits(inputs, inputs_))) [[unlikely]] rebuild(inputs);
        return valid_ ? &wind_ : nullptr;
    }

private:
    [[gnu::noinline]] void rebuild(const VesselInputs& inputs) noexcept {
        inputs_ = inputs;
        filled_ = true;
        VesselRecord record{};
        valid_ = try_construct(inputs.displacement, inputs.length, inputs.breadth,
                               inputs.draught, record) == ConstructionFault::none;
        if (!valid_) return;
        setup_constructed(record, inputs.speed_kts, inputs.laden);
        wind_ = WindTable(vessel_constants(record));
    }

    VesselInputs inputs_{};
    WindTable wind_{};
    bool filled_ = false;
    bool valid_ = false;
};

// The Beaufort number as a table index, for integers of any width: a value
// outside 0..12 is refused whatever its width, never truncated into range.
template <std::integral Integer>
inline bool beaufort_index(Integer wind_scale, std::uint32_t& index) noexcept {
    if (static_cast<std::make_unsigned_t<Integer>>(wind_scale) >= kBeaufortNumbers) return false;
    index = static_cast<std::uint32_t>(wind_scale);
    return true;
}

}  // namespace hullvex::model
