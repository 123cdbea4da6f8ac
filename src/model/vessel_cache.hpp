// The vessel side of a grid of weather points: every element brings its own
// particulars, speed and loading, but in practice long runs of elements
// share them (a broadcast vessel). The values derived from them are worked
// out again only when an element's vessel inputs differ from the previous
// element's.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>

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
    // Makes these inputs' vessel the current one; false where building it
    // would stop (particulars that make no vessel). A vessel met twice in a
    // row gets its wind table; one that changes every element is not worth
    // the table's 52 estimates and computes its single one directly.
    bool select(const VesselInputs& inputs) noexcept {
        if (!(filled_ && same_bits(inputs, inputs_))) [[unlikely]] {
            rebuild(inputs);
        } else if (valid_ && !tabled_) [[unlikely]] {
            build_table();
        }
        return valid_;
    }

    // The same for a vessel that every element of a run shares.
    bool select_for_run(const VesselInputs& inputs) noexcept {
        if (select(inputs) && !tabled_) build_table();
        return valid_;
    }

    // dv_wind of the current (valid) vessel for a checked Beaufort number.
    double wind_change(double wind_beta, std::uint32_t beaufort) const noexcept {
        return wind_change_in_sector(sector_index(wind_beta, kWindSectorLimits), beaufort);
    }

    // The same for a wind sector already known (sector < kWindSectors).
    double wind_change_in_sector(std::size_t sector, std::uint32_t beaufort) const noexcept {
        if (tabled_) [[likely]] return table_.wind_change_in_sector(sector, beaufort);
        return model::wind_change(constants_, beaufort, sector);
    }

    // The current vessel's wind table; filled once select_for_run has
    // accepted the vessel.
    const WindTable& table() const noexcept { return table_; }

private:
    [[gnu::noinline]] void rebuild(const VesselInputs& inputs) noexcept {
        inputs_ = inputs;
        filled_ = true;
        tabled_ = false;
        VesselRecord record{};
        valid_ = try_construct(inputs.displacement, inputs.length, inputs.breadth,
                               inputs.draught, record) == ConstructionFault::none;
        if (!valid_) return;
        setup_constructed(record, inputs.speed_kts, inputs.laden);
        constants_ = vessel_constants(record);
    }

    [[gnu::noinline]] void build_table() noexcept {
        table_ = WindTable(constants_);
        tabled_ = true;
    }

    VesselInputs inputs_{};
    VesselConstants constants_{};
    WindTable table_{};
    bool filled_ = false;
    bool valid_ = false;
    bool tabled_ = false;
};

// The Beaufort number as a table index, for integers of any width; false
// for a number outside 0..12.
template <std::integral Integer>
inline bool beaufort_index(Integer wind_scale, std::uint32_t& index) noexcept {
    if (!beaufort_in_range(wind_scale)) return false;
    index = static_cast<std::uint32_t>(wind_scale);
    return true;
}

}  // namespace hullvex::model
