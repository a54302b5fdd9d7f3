#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ecape/ecape.hpp"

namespace ecape {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

template <class Value, std::size_t N>
std::optional<Value> lookup(const std::array<std::pair<std::string_view, Value>, N>& table, std::string_view token) {
    for (const auto& [name, value] : table) {
        if (name == token) return value;
    }
    return std::nullopt;
}

}  // namespace

std::string normalized_option_token(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == ' ' || c == '-') {
            c = '_';
        }
    }
    return out;
}

std::expected<CapeType, OptionParseError> CapeType::parse_normalized(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, CapeType::Value>, 12> kTokens{{
        {"sb", SurfaceBased},
        {"surface", SurfaceBased},
        {"surfacebased", SurfaceBased},
        {"surface_based", SurfaceBased},
        {"mu", MostUnstable},
        {"mostunstable", MostUnstable},
        {"most_unstable", MostUnstable},
        {"ml", MixedLayer},
        {"mixedlayer", MixedLayer},
        {"mixed_layer", MixedLayer},
        {"user", UserDefined},
        {"user_defined", UserDefined},
    }};
    if (auto v = lookup(kTokens, normalized_option_token(text))) return CapeType(*v);
    return std::unexpected(OptionParseError{"cape_type", std::string(text)});
}

std::expected<StormMotionType, OptionParseError> StormMotionType::parse_normalized(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, StormMotionType::Value>, 17> kTokens{{
        {"rm", RightMoving},
        {"right", RightMoving},
        {"bunkers_rm", RightMoving},
        {"right_moving", RightMoving},
        {"bunkers_right", RightMoving},
        {"lm", LeftMoving},
        {"left", LeftMoving},
        {"bunkers_lm", LeftMoving},
        {"left_moving", LeftMoving},
        {"bunkers_left", LeftMoving},
        {"mw", MeanWind},
        {"mean", MeanWind},
        {"meanwind", MeanWind},
        {"mean_wind", MeanWind},
        {"user", UserDefined},
        {"custom", UserDefined},
        {"user_defined", UserDefined},
    }};
    if (auto v = lookup(kTokens, normalized_option_token(text))) return StormMotionType(*v);
    return std::unexpected(OptionParseError{"storm_motion_type", std::string(text)});
}

}  // namespace ecape
