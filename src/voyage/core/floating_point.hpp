// The floating-point environment a voyage runs in: round to nearest, no
// traps, and the caller's environment (rounding mode and status flags)
// exactly as it was afterwards.
#pragma once

#include <cfenv>

namespace hullvex::voyage {

class NearestRounding {
public:
    NearestRounding() noexcept {
        feholdexcept(&saved_);
        fesetround(FE_TONEAREST);
    }
    ~NearestRounding() { fesetenv(&saved_); }
    NearestRounding(const NearestRounding&) = delete;
    NearestRounding& operator=(const NearestRounding&) = delete;

private:
    std::fenv_t saved_;
};

}  // namespace hullvex::voyage
