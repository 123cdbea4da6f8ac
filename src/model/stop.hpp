// A model operation that meets a violated input rule ends with a Stop: a
// fixed message text and the place in the source where it happened. Nothing
// after the throw runs; only the binding's entry wrapper catches it.
#pragma once

#include <source_location>

namespace hullvex::model {

class Stop {
public:
    explicit Stop(const char* message,
                  std::source_location where = std::source_location::current()) noexcept
        : message_(message), where_(where) {}

    // The message is always a string literal, so a Stop owns no memory and
    // throwing one cannot fail for lack of it.
    const char* message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    const char* message_;
    std::source_location where_;
};

inline constexpr const char kParticularNotPositive[] = "参数必须大于0";
inline constexpr const char kInvalidBlockCoefficient[] = "无效的方形系数";
inline constexpr const char kBeaufortOutOfRange[] = "蒲福风级必须在 0~12";

}  // namespace hullvex::model
